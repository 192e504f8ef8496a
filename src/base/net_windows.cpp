// Winsock sockets behind the interface of net.h. Handles are kept as ints
// (a SOCKET's value fits in 32 bits); waits use WSAPoll.
#include "base/net.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "base/sys.h"
#include "base/sys_windows.h"

namespace velmora {

namespace {

// Gives Winsock's non-blocking sockets calls that wait up to a deadline or until a context ends.
// Transfers are tried first, and a retryable code leads to WaitReady and another try. newSocket
// makes the sockets for dialling and listening, while accepted ones are set up by TcpConn's
// constructor. An Fd keeps the handle as an int, negative for none, and sock casts it back for
// each call. WSAGetLastError has to be read straight after a failure, and StartSockets has to run
// before the first lookup or socket.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

// Non-blocking, and not handed down to programs we start.
bool prepare(SOCKET s) {
  u_long on = 1;
  // This failure counts because a blocking socket would sit inside recv or send, where neither the
  // deadline nor the context could end it.
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
  // The result is ignored since the socket works either way. An inherited handle would keep the
  // connection open in a child process after we close ours.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

Fd newSocket(int family, int type, int protocol) {
  sys::StartSockets();
  SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) return Fd();
  if (!prepare(s)) {
    int code = WSAGetLastError();
    ::closesocket(s);
    // closesocket can replace the last error, and callers read it after getting the invalid Fd, so
    // the code of the real failure is put back.
    WSASetLastError(code);
    return Fd();
  }
  return Fd(static_cast<int>(s));
}

}  // namespace

// Storing the new value, -1 by default, makes a repeated close harmless. Windows can reuse handle
// values, so closing a stale one could hit an unrelated socket.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::closesocket(sock(fd_));
  fd_ = fd;
}

Status WaitReady(int fd, short events, std::optional<TimePoint> deadline, const Context* ctx) {
  if (ctx) {
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  // kWaitRead and kWaitWrite have Linux values, which differ from Winsock's, so each bit is
  // translated. Events of 0x5 ask for both POLLRDNORM and POLLWRNORM.
  short want = 0;
  if (events & kWaitRead) want |= POLLRDNORM;
  if (events & kWaitWrite) want |= POLLWRNORM;
  for (;;) {
    if (ctx && ctx->Done()) return ctx->Err();
    int timeoutMs = -1;
    if (deadline) {
      // With 2.4 ms left the timeout becomes 3 ms. Waits beyond 1 << 30 ms are cut to that and
      // continued by the next pass of the loop.
      auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) {
        if (ctx && ctx->Done()) return ctx->Err();
        return Error::Timeout();
      }
      // Round up so we never wake a hair before the deadline and spin.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<milliseconds>(left).count(), 1 << 30));
    }
    int wake = ctx ? ctx->WakeFd() : -1;
    // Without a wake descriptor only the first entry is passed to WSAPoll, so the INVALID_SOCKET
    // placeholder is never polled.
    WSAPOLLFD fds[2] = {{sock(fd), want, 0}, {wake >= 0 ? sock(wake) : INVALID_SOCKET, POLLRDNORM, 0}};
    int n = ::WSAPoll(fds, wake >= 0 ? 2 : 1, timeoutMs);
    if (n == SOCKET_ERROR) {
      int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      return Error::FromErrno("poll", code);
    }
    if (n == 0) continue;  // re-check the deadline at the top
    // The wake socket is looked at first, so a cancel wins over data that arrived at the same
    // moment.
    if (wake >= 0 && (fds[1].revents & POLLRDNORM)) return ctx->Err();
    // Any flag counts, including error and hang-up ones that weren't asked for. The caller's next
    // socket call then reports the actual cause.
    if (fds[0].revents) return Status::Ok();
  }
}

TcpConn::TcpConn(Fd fd) : fd_(std::move(fd)) {
  // Dialled sockets have been through prepare in newSocket, and repeating it changes nothing;
  // accepted ones get it here.
  prepare(sock(fd_.get()));
  BOOL one = TRUE;
  setsockopt(sock(fd_.get()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
             sizeof one);
}

Expected<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    long n = sys::SocketRecv(fd_.get(), buf.data(), buf.size(), false);
    if (n > 0) return static_cast<size_t>(n);
    // Zero is how a stream socket reports that the peer finished sending. A zero-length receive
    // could look the same, so buf must not be empty.
    if (n == 0) return kErrEOF;
    int code = WSAGetLastError();
    if (!sys::SocketRetryable(code)) return Error::FromErrno("read tcp", code);
    if (auto st = WaitReady(fd_.get(), kWaitRead, readDeadline_, ctx_); !st) return st.error();
  }
}

Expected<size_t> TcpConn::Peek(std::span<uint8_t> buf) {
  for (;;) {
    // The last argument leaves the bytes in the queue, so a following Read sees them again. Peek
    // uses the read deadline too.
    long n = sys::SocketRecv(fd_.get(), buf.data(), buf.size(), true);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEOF;
    int code = WSAGetLastError();
    if (!sys::SocketRetryable(code)) return Error::FromErrno("read tcp", code);
    if (auto st = WaitReady(fd_.get(), kWaitRead, readDeadline_, ctx_); !st) return st.error();
  }
}

// Repeats WriteSome on what remains: 1000 bytes may go as 600 and then 400. An empty buf returns 0
// at once. After an error, part of buf may already be on its way.
Expected<size_t> TcpConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = WriteSome(buf.subspan(done));
    if (!n.ok()) return n.error();
    done += *n;
  }
  return done;
}

Expected<size_t> TcpConn::WriteSome(std::span<const uint8_t> buf) {
  for (;;) {
    long n = sys::SocketSend(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // A send that took nothing sets no error, so WSAEWOULDBLOCK stands in for it and both cases
    // share the wait below.
    int code = n < 0 ? WSAGetLastError() : WSAEWOULDBLOCK;
    if (!sys::SocketRetryable(code)) return Error::FromErrno("write tcp", code);
    if (auto st = WaitReady(fd_.get(), kWaitWrite, writeDeadline_, ctx_); !st) return st.error();
  }
}

// Windows has no limit on unsent bytes alone (its send buffer also holds the
// bytes in flight, so shrinking it would cap the rate): writes complete when
// queued, and senders count delivery from the peer's acknowledgements.
void TcpConn::LimitUnsent(int) {}

Status TcpConn::CloseWrite() {
  // Only the sending side is shut down and the handle stays open, so replies can still be read
  // until Close.
  if (::shutdown(sock(fd_.get()), SD_SEND) != 0) {
    return Error::FromErrno("shutdown", WSAGetLastError());
  }
  return Status::Ok();
}

int TcpConn::LocalPort() const {
  sockaddr_storage ss{};
  // getsockname reads len as the room available and overwrites it with the length used, so it must
  // be set before the call.
  int len = sizeof ss;
  if (getsockname(sock(fd_.get()), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string TcpConn::PeerAddr() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  // "?" stays in place when the query fails or the family is neither of the two. An IPv4 peer
  // accepted on a "::" listener has an AF_INET6 address and prints in the IPv4-mapped form.
  char buf[INET6_ADDRSTRLEN] = "?";
  if (getpeername(sock(fd_.get()), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return buf;
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

void TcpConn::Abort() {
  // Linger switched on with zero seconds makes closesocket drop unsent data and reset the
  // connection, so it has to be set before the handle is closed.
  linger lg{1, 0};
  setsockopt(sock(fd_.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  fd_.reset();
}

namespace {

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The new socket belongs to the local Fd until the connection stands, so each early return closes
// it and leaves *out alone.
Status connectOne(const Context& ctx, const addrinfo* ai, TimePoint deadline, Fd* out) {
  Fd fd = newSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (!fd.valid()) return Error::FromErrno("socket", WSAGetLastError());
  if (::connect(sock(fd.get()), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    int code = WSAGetLastError();
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that is under way; other codes
    // end this address at once.
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return Error::FromErrno("connect", code);
    if (auto st = WaitReady(fd.get(), kWaitWrite, deadline, &ctx); !st) return st.error();
    int soerr = 0;
    int len = sizeof soerr;
    // WaitReady also returns Ok when the attempt failed, since error flags count as ready there.
    // SO_ERROR tells the two apart: 0 for connected, otherwise the reason.
    getsockopt(sock(fd.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr != 0) return Error::FromErrno("connect", soerr);
  }
  *out = std::move(fd);
  return Status::Ok();
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The system resolver's addresses for host:port; errors read "<where>: lookup ...".
Expected<AddrList> lookup(const std::string& where, const std::string& host, int port,
                          int socktype) {
  // getaddrinfo needs Winsock running, and on the dial path it is called before newSocket.
  sys::StartSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(stripBrackets(host).c_str(), portText.c_str(), &hints, &res);
  // On Windows getaddrinfo returns Winsock error codes, so rc can go to FromErrno directly.
  if (rc != 0) return Error::Wrap(where, Error::FromErrno("lookup " + host, rc));
  return AddrList(res, freeaddrinfo);
}

}  // namespace

Expected<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const std::string& host, int port,
                                           Duration timeout) {
  const std::string where = "dial tcp " + JoinHostPort(host, port);
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());
  // One deadline covers the lookup and all the addresses, so a slow first address leaves less time
  // for the second.
  TimePoint deadline = Clock::now() + timeout;
  auto addrs = lookup(where, host, port, SOCK_STREAM);
  if (!addrs.ok()) return addrs.error();

  std::optional<Error> last;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd;
    Status st = connectOne(ctx, ai, deadline, &fd);
    if (st) return std::make_unique<TcpConn>(std::move(fd));
    last = st.error();
    // A timeout or cancel spends the whole budget; don't try further addresses.
    if (IsTimeout(st.error()) || st.error().Is(kErrCanceled)) break;
  }
  // The error of the last address tried is the one reported; "no address" is used only when the
  // list held none.
  return Error::Wrap(where, last ? *last : Error::New("no address"));
}

Expected<size_t> UdpConn::Send(std::span<const uint8_t> b) {
  for (;;) {
    long n = sys::SocketSend(fd_.get(), b.data(), b.size());
    if (n >= 0) return static_cast<size_t>(n);
    int code = WSAGetLastError();
    if (sys::SocketRetryable(code)) {
      // The socket buffer is full: wait for room rather than drop our own datagram.
      if (auto st = WaitReady(fd_.get(), kWaitWrite, Clock::now() + seconds(1), ctx_); !st) {
        return st.error();
      }
      continue;
    }
    return Error::FromErrno("write udp", code);
  }
}

namespace {

// One datagram without waiting: its length (cut to buf), or -1 with the code.
long recvDatagram(int fd, std::span<uint8_t> buf, int* code) {
  // An empty datagram gives 0 and counts as received. A 2000-byte datagram read into a 1500-byte
  // buf fails with WSAEMSGSIZE, but its first 1500 bytes are in place, so 1500 is returned and the
  // rest is lost.
  long n = sys::SocketRecv(fd, buf.data(), buf.size(), false);
  if (n >= 0) return n;
  *code = WSAGetLastError();
  // A datagram longer than buf arrives truncated, reported as this error.
  if (*code == WSAEMSGSIZE) return static_cast<long>(buf.size());
  return -1;
}

}  // namespace

Expected<size_t> UdpConn::Recv(std::span<uint8_t> buf) {
  for (;;) {
    int code = 0;
    long n = recvDatagram(fd_.get(), buf, &code);
    if (n >= 0) return static_cast<size_t>(n);
    if (!sys::SocketRetryable(code)) return Error::FromErrno("read udp", code);
    if (auto st = WaitReady(fd_.get(), kWaitRead, readDeadline_, ctx_); !st) return st.error();
  }
}

// Winsock has no kernel receive stamps on UDP: arrival is read when the
// datagram is taken, which RecvBatch does as soon as the socket turns readable.
void UdpConn::EnableTimestamps() {}

void UdpConn::SetRecvBuffer(int bytes) {
  setsockopt(sock(fd_.get()), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
}

Expected<size_t> UdpConn::RecvBatch(std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                                    std::span<int64_t> wallNanos) {
  // The smallest span sets the limit, so no index runs past any of them: 100 buffers with 32
  // lengths give at most 32 datagrams. The spans must not be empty, or nothing could be received.
  const size_t n = std::min({bufs.size(), lens.size(), wallNanos.size(), size_t{64}});
  for (;;) {
    size_t got = 0;
    int code = 0;
    // Takes what is already queued without waiting, each datagram stamped as it is taken. The loop
    // ends at the first failure, which usually just means the queue is empty.
    while (got < n) {
      long r = recvDatagram(fd_.get(), bufs[got], &code);
      if (r < 0) break;
      lens[got] = static_cast<size_t>(r);
      wallNanos[got] = UnixNanos();
      ++got;
    }
    // Datagrams already taken are returned even if an error ended the loop; a lasting error shows
    // up on the next call.
    if (got > 0) return got;
    if (!sys::SocketRetryable(code)) return Error::FromErrno("read udp", code);
    if (auto st = WaitReady(fd_.get(), kWaitRead, readDeadline_, ctx_); !st) return st.error();
  }
}

Expected<std::unique_ptr<UdpConn>> DialUdp(const Context& ctx, const std::string& host, int port) {
  const std::string where = "dial udp " + JoinHostPort(host, port);
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());
  auto addrs = lookup(where, host, port, SOCK_DGRAM);
  if (!addrs.ok()) return addrs.error();
  // UDP connect only fixes the peer address, so there is no failed handshake that would call for
  // trying the second one.
  const addrinfo* res = addrs->get();
  Fd fd = newSocket(res->ai_family, SOCK_DGRAM, 0);
  if (!fd.valid()) return Error::Wrap(where, Error::FromErrno("socket", WSAGetLastError()));
  if (::connect(sock(fd.get()), res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
    return Error::Wrap(where, Error::FromErrno("connect", WSAGetLastError()));
  }
  return std::make_unique<UdpConn>(std::move(fd));
}

Expected<TcpListener> TcpListener::Listen(const std::string& addr, int port, int backlog) {
  sys::StartSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  std::string host = stripBrackets(addr);
  // A null name together with AI_PASSIVE gives the wildcard addresses, so an empty addr listens on
  // all interfaces.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return Error::FromErrno("listen " + JoinHostPort(addr, port), rc);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // The first address that takes the socket.
  Fd fd;
  Error last = Error::New("listen tcp " + JoinHostPort(addr, port) + ": no address");
  // A socket that fails a step is closed by its Fd at continue, and last keeps the reason in case
  // no address works.
  for (const addrinfo* a = res; a != nullptr && !fd.valid(); a = a->ai_next) {
    Fd s = newSocket(a->ai_family, SOCK_STREAM, 0);
    if (!s.valid()) {
      last = Error::FromErrno("socket", WSAGetLastError());
      continue;
    }
    // Windows' SO_REUSEADDR would let another program take over the port;
    // exclusive use is the safe counterpart.
    BOOL one = TRUE;
    setsockopt(sock(s.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
    if (a->ai_family == AF_INET6) {
      DWORD zero = 0;  // "::" serves IPv4 too
      // Windows limits IPv6 sockets to IPv6 by default, and the setting can be changed only before
      // bind.
      setsockopt(sock(s.get()), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                 sizeof zero);
    }
    if (::bind(sock(s.get()), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      last = Error::FromErrno("listen tcp " + JoinHostPort(addr, port) + ": bind", WSAGetLastError());
      continue;
    }
    if (::listen(sock(s.get()), backlog) != 0) {
      last = Error::FromErrno("listen", WSAGetLastError());
      continue;
    }
    fd = std::move(s);
  }
  if (!fd.valid()) return last;
  sockaddr_storage ss{};
  int len = sizeof ss;
  // Port 0 lets the system pick a port at bind, so the real number must be read back from the
  // socket.
  getsockname(sock(fd.get()), reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return TcpListener(std::move(fd), bound);
}

Expected<std::unique_ptr<TcpConn>> TcpListener::AcceptNow() {
  for (;;) {
    SOCKET c = ::accept(sock(fd_.get()), nullptr, nullptr);
    if (c != INVALID_SOCKET) return std::make_unique<TcpConn>(Fd(static_cast<int>(c)));
    int code = WSAGetLastError();
    // WSAECONNRESET means a peer gave up before it was accepted, so the next one is tried. An
    // empty queue gives WSAEWOULDBLOCK, which is returned as an error instead of being waited out.
    if (code == WSAEINTR || code == WSAECONNRESET) continue;
    return Error::FromErrno("accept", code);
  }
}

}  // namespace velmora
