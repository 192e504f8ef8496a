// TCP sockets with deadlines and cancellation.
//
// Every descriptor is owned by exactly one object and closed by its
// destructor. Sockets are non-blocking underneath; a blocking call waits in
// poll() (WSAPoll on Windows) on the socket, the deadline and the bound
// context's wake descriptor. Written once in net.cpp over the system's
// socket calls (sys/socket_calls.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What WaitReady waits for (the values of POLLIN and POLLOUT on Linux).
enum : short { kWaitRead = 0x1, kWaitWrite = 0x4 };

// Waits until fd is ready for `events` (kWaitRead/kWaitWrite), the deadline passes
// (Error::Timeout) or the context is cancelled (its Err()).
Status WaitReady(int fd, short events, std::optional<TimePoint> deadline, const Context* ctx);

class TcpConn;

// A byte stream: plain TCP or TLS over TCP. One thread uses it at a time (a
// TLS session cannot read and write at once); deadlines are set before the
// call they govern.
class Stream {
 public:
  virtual ~Stream() = default;
  // The TCP connection underneath (itself for plain TCP), for socket options
  // and kernel counters; null when there is none.
  virtual TcpConn* Tcp() { return nullptr; }
  // Reads at least one byte. kErrEOF when the peer finished sending.
  virtual Expected<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf or fails; returns the count written.
  virtual Expected<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Writes at least one byte of buf (waiting for room as needed) and returns
  // how many went; lets a sender count bytes as the socket takes them.
  virtual Expected<size_t> WriteSome(std::span<const uint8_t> buf) { return Write(buf); }
  // Ends our sending direction; the receiving one stays open.
  virtual Status CloseWrite() = 0;
  virtual void Close() = 0;

  void SetDeadline(std::optional<TimePoint> t) { readDeadline_ = writeDeadline_ = t; }
  void SetReadDeadline(std::optional<TimePoint> t) { readDeadline_ = t; }
  void SetWriteDeadline(std::optional<TimePoint> t) { writeDeadline_ = t; }
  // While bound, blocking calls end with ctx's error when it is cancelled.
  // The context must outlive the binding; pass null to unbind.
  void BindContext(const Context* ctx) { ctx_ = ctx; }

 protected:
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
  const Context* ctx_ = nullptr;
};

// Reads exactly buf.size() bytes: kErrEOF when nothing came, kErrUnexpectedEOF
// when the stream ended part-way.
Status ReadFull(Stream& s, std::span<uint8_t> buf);

class TcpConn final : public Stream {
 public:
  explicit TcpConn(Fd fd);
  ~TcpConn() override = default;

  Expected<size_t> Read(std::span<uint8_t> buf) override;
  Expected<size_t> Write(std::span<const uint8_t> buf) override;
  Expected<size_t> WriteSome(std::span<const uint8_t> buf) override;
  Status CloseWrite() override;
  void Close() override { fd_.reset(); }
  // Keeps at most `bytes` of unsent data in the kernel (TCP_NOTSENT_LOWAT),
  // so a write completes about when its bytes leave rather than when they
  // are queued.
  void LimitUnsent(int bytes);
  // Reads what is there without consuming it, waiting for at least one byte.
  Expected<size_t> Peek(std::span<uint8_t> buf);
  // As Read, for bytes nobody looks at: on Linux they are dropped in the
  // kernel without being copied out, and scratch is left untouched.
  Expected<size_t> Discard(std::span<uint8_t> scratch);

  TcpConn* Tcp() override { return this; }
  int fd() const { return fd_.get(); }
  // Local port of the connection (the destination port the peer dialled).
  int LocalPort() const;
  // The peer's address as text ("192.0.2.1", "2001:db8::1"); "?" when unknown.
  std::string PeerAddr() const;
  // Closes with an RST instead of a FIN (SO_LINGER 0).
  void Abort();

 private:
  Fd fd_;
};

// Opens a TCP connection to host:port within `timeout`, honouring ctx.
// Errors read "dial tcp <addr>: <cause>" and keep the OS error code.
Expected<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const std::string& host, int port,
                                           Duration timeout);

// host:port, with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(const std::string& host, int port);

// A connected UDP socket: only the peer's datagrams are received.
class UdpConn {
 public:
  explicit UdpConn(Fd fd) : fd_(std::move(fd)) {}
  // Sends one datagram.
  Expected<size_t> Send(std::span<const uint8_t> b);
  // Receives one datagram (truncated to buf), waiting until the read deadline.
  Expected<size_t> Recv(std::span<uint8_t> buf);
  void SetReadDeadline(std::optional<TimePoint> t) { readDeadline_ = t; }
  void BindContext(const Context* ctx) { ctx_ = ctx; }
  int fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

  // Receives up to bufs.size() datagrams in one call (waiting for the first
  // until the read deadline). lens[i] gets each length; wallNanos[i] the
  // kernel's arrival time (ns since 1970), once EnableTimestamps was called.
  Expected<size_t> RecvBatch(std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                             std::span<int64_t> wallNanos);
  void EnableTimestamps();
  // Asks for a receive queue of about `bytes`.
  void SetRecvBuffer(int bytes);

 private:
  Fd fd_;
  std::optional<TimePoint> readDeadline_;
  const Context* ctx_ = nullptr;
};

// A UDP socket connected to host:port (resolving the name, honouring ctx).
Expected<std::unique_ptr<UdpConn>> DialUdp(const Context& ctx, const std::string& host, int port);

class TcpListener {
 public:
  // Binds and listens on addr:port (port 0 picks a free one): the first of
  // the name's addresses that takes it; an IPv6 one ("::") also takes IPv4.
  static Expected<TcpListener> Listen(const std::string& addr, int port, int backlog = 256);
  TcpListener(TcpListener&&) = default;
  TcpListener& operator=(TcpListener&&) = default;

  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  // Accepts one connection without waiting; kErrWouldBlock-style timeout
  // error when none is pending.
  Expected<std::unique_ptr<TcpConn>> AcceptNow();

 private:
  TcpListener(Fd fd, int port) : fd_(std::move(fd)), port_(port) {}
  Fd fd_;
  int port_ = 0;
};

}  // namespace velmora
