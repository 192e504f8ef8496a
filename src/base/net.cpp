// Sockets with deadlines, written once over the per-system socket calls of
// sys/socket_calls.h.
#include "base/net.h"

#include <algorithm>

#include "sys/socket_api.h"
#include "sys/socket_calls.h"

namespace velmora {

// Runs non-blocking sockets behind calls that seem to block: each operation tries the system call
// first, and when the socket has nothing to give or no room it waits in WaitReady and tries again.
// TCP reads, peeks and discards share one receive loop, while dialling and listening share one
// resolver helper that turns a host and port into an address list. Deadlines are absolute times,
// so repeated waits within one call do not extend them. Sockets live in Fd objects throughout, so
// an early error return closes a half-opened one. The assertion holds the public wait flags equal
// to the system layer's, since WaitReady hands them on unconverted.
static_assert(int{kWaitRead} == int{sys::kWaitRead} && int{kWaitWrite} == int{sys::kWaitWrite});

// Closes the held descriptor before storing the new one, so passing the descriptor already held
// would store a closed number. With -1 the object ends up empty and its destructor closes nothing.
void Fd::reset(int fd) {
  if (fd_ >= 0) sys::CloseSocket(fd_);
  fd_ = fd;
}

// The wait ends at the earlier of the caller's deadline and the context's own; with neither it has
// no time limit. Ok means the socket polled ready, not that the next call will succeed, so callers
// loop back and retry it.
Status WaitReady(int fd, short events, std::optional<TimePoint> deadline, const Context* ctx) {
  if (ctx) {
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  for (;;) {
    if (ctx && ctx->Done()) return ctx->Err();
    // -1 means no time limit. With a deadline, the wait is capped at 1 << 30 ms (about 12 days) to
    // fit an int; a longer one is waited out over several rounds of the loop.
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) {
        // The context may have ended since the check above, often because this deadline was its
        // own; its error then takes precedence over a plain timeout.
        if (ctx && ctx->Done()) return ctx->Err();
        return Error::Timeout();
      }
      // Round up so we never wake a hair before the deadline and spin.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<milliseconds>(left).count(), 1 << 30));
    }
    int n = sys::WaitSocket(fd, events, ctx ? ctx->WakeFd() : -1, timeoutMs);
    if (n < 0) {
      int code = sys::LastSocketError();
      // Going round again recomputes the time left from the absolute deadline, so interruptions do
      // not lengthen the wait.
      if (sys::SocketInterrupted(code)) continue;
      return Error::FromErrno("poll", code);
    }
    // Result 2 stands for the wake descriptor, which is passed only when there is a context, so
    // ctx is not null here.
    if (n == 2) return ctx->Err();
    if (n == 1) return Status::Ok();
    // Nothing yet: re-check the deadline at the top.
  }
}

Status ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n.ok()) {
      // An end of stream after some bytes is a cut-off message: 3 of 8 bytes and then EOF gives
      // kErrUnexpectedEOF, while EOF before the first byte stays kErrEOF. An empty buf returns Ok
      // without reading.
      if (got > 0 && n.error().Is(kErrEOF)) return kErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Status::Ok();
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Dialled and accepted connections both pass through here, so they get the same socket options.
// The calls use fd_ because the parameter is empty once moved from.
TcpConn::TcpConn(Fd fd) : fd_(std::move(fd)) {
  sys::PrepareSocket(fd_.get());
  sys::SetNoDelay(fd_.get());
}

namespace {

// Picks the system call in receive: kPeek leaves the bytes queued, so the next read sees them
// again, while the other two consume them.
enum class Take { kRead, kPeek, kDiscard };

// One stream receive, waiting for data until the deadline.
Expected<size_t> receive(int fd, std::span<uint8_t> buf, Take take,
                         std::optional<TimePoint> deadline, const Context* ctx) {
  // The receive comes before any wait, so data already queued is returned even if the deadline has
  // passed or the context is cancelled. A result of 0 is taken as the peer's end of stream, so buf
  // must not be empty.
  for (;;) {
    long n = take == Take::kDiscard
                 ? sys::SocketDiscard(fd, buf.data(), buf.size())
                 : sys::SocketRecv(fd, buf.data(), buf.size(), take == Take::kPeek);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEOF;
    int code = sys::LastSocketError();
    if (sys::SocketInterrupted(code)) continue;
    if (!sys::SocketRetryable(code)) return Error::FromErrno("read tcp", code);
    if (auto st = WaitReady(fd, kWaitRead, deadline, ctx); !st) return st.error();
  }
}

}  // namespace

Expected<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  return receive(fd_.get(), buf, Take::kRead, readDeadline_, ctx_);
}

Expected<size_t> TcpConn::Peek(std::span<uint8_t> buf) {
  return receive(fd_.get(), buf, Take::kPeek, readDeadline_, ctx_);
}

Expected<size_t> TcpConn::Discard(std::span<uint8_t> scratch) {
  return receive(fd_.get(), scratch, Take::kDiscard, readDeadline_, ctx_);
}

// Repeats WriteSome until buf is used up, all under the one write deadline. A failure part-way
// returns just the error, not the count already sent; a caller who needs that count uses WriteSome
// directly.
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
    if (n < 0) {
      int code = sys::LastSocketError();
      if (sys::SocketInterrupted(code)) continue;
      if (!sys::SocketRetryable(code)) return Error::FromErrno("write tcp", code);
    }
    // Reached when the socket has no room, or when a send took 0 bytes; both wait for writability
    // and try again.
    if (auto st = WaitReady(fd_.get(), kWaitWrite, writeDeadline_, ctx_); !st) return st.error();
  }
}

void TcpConn::LimitUnsent(int bytes) { sys::LimitUnsent(fd_.get(), bytes); }

Status TcpConn::CloseWrite() {
  if (!sys::ShutdownSend(fd_.get())) return Error::FromErrno("shutdown", sys::LastSocketError());
  return Status::Ok();
}

namespace {

// Ports are stored in network byte order, so 443 lies in memory as the bytes 0x01 0xBB and ntohs
// turns it back. Families other than IPv4 and IPv6 give 0.
int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

}  // namespace

int TcpConn::LocalPort() const {
  sockaddr_storage ss{};
  if (!sys::LocalAddress(fd_.get(), &ss)) return 0;
  return portOf(ss);
}

std::string TcpConn::PeerAddr() const {
  sockaddr_storage ss{};
  // Sized for the longest IPv6 text, which also fits IPv4. The "?" stays when the address can't be
  // read or has another family.
  char buf[INET6_ADDRSTRLEN] = "?";
  if (!sys::PeerAddress(fd_.get(), &ss)) return buf;
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The reset option must be set before the close, because it changes what closing does. The object
// holds no descriptor afterwards.
void TcpConn::Abort() {
  sys::ResetOnClose(fd_.get());
  fd_.reset();
}

namespace {

// The resolver wants a bare address, so "[::1]" becomes "::1"; a bracket on one side only is left
// alone.
std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Status connectOne(const Context& ctx, const addrinfo* ai, TimePoint deadline, Fd* out) {
  Fd fd(sys::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!fd.valid()) return Error::FromErrno("socket", sys::LastSocketError());
  if (!sys::Connect(fd.get(), ai->ai_addr, ai->ai_addrlen)) {
    int code = sys::LastSocketError();
    if (!sys::ConnectPending(code)) return Error::FromErrno("connect", code);
    if (auto st = WaitReady(fd.get(), kWaitWrite, deadline, &ctx); !st) return st.error();
    // Writable means the pending connect has finished, not that it succeeded; a refusal, for
    // instance, shows up only in the socket's pending error.
    if (int soerr = sys::PendingError(fd.get()); soerr != 0) {
      return Error::FromErrno("connect", soerr);
    }
  }
  *out = std::move(fd);
  return Status::Ok();
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The system resolver's addresses for host:port (an empty host with
// AI_PASSIVE: any). Errors read "<where>: <what>: <cause>", or "<where>:
// <cause>" when what is empty, and keep the system's code where it has one.
Expected<AddrList> resolve(const std::string& where, const std::string& what,
                           const std::string& host, int port, const addrinfo& hints) {
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  const std::string name = stripBrackets(host);
  // A null name together with AI_PASSIVE asks for the wildcard address. Without that flag an empty
  // name goes to the resolver as it is.
  const bool any = name.empty() && (hints.ai_flags & AI_PASSIVE);
  int rc = sys::Resolve(any ? nullptr : name.c_str(), portText.c_str(), &hints, &res);
  if (rc == 0) return AddrList(res, freeaddrinfo);
  std::string text;
  int code = sys::ResolveErrorCode(rc, &text);
  if (what.empty()) {
    if (code != 0) return Error::FromErrno(where, code);
    return Error::New(where + ": " + text);
  }
  if (code != 0) return Error::Wrap(where, Error::FromErrno(what, code));
  return Error::New(where + ": " + what + ": " + text);
}

// The addresses to dial host:port at; errors read "<where>: lookup <host>: ...".
Expected<AddrList> lookup(const std::string& where, const std::string& host, int port,
                          int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // AI_ADDRCONFIG leaves out address families this machine has no address configured for.
  hints.ai_flags = AI_ADDRCONFIG;
  return resolve(where, "lookup " + host, host, port, hints);
}

}  // namespace

Expected<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const std::string& host, int port,
                                           Duration timeout) {
  const std::string where = "dial tcp " + JoinHostPort(host, port);
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());
  // Fixed before the lookup, so time spent resolving counts against the timeout, and all addresses
  // share what is left. With a 5 s timeout and a 2 s lookup, 3 s remain for every attempt
  // together.
  TimePoint deadline = Clock::now() + timeout;
  auto addrs = lookup(where, host, port, SOCK_STREAM);
  if (!addrs.ok()) return addrs.error();

  std::optional<Error> last;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd;
    Status st = connectOne(ctx, ai, deadline, &fd);
    // The new connection carries neither this deadline nor ctx; the caller sets those with
    // SetDeadline and BindContext.
    if (st) return std::make_unique<TcpConn>(std::move(fd));
    last = st.error();
    // A timeout or cancel spends the whole budget; don't try further addresses.
    if (IsTimeout(st.error()) || st.error().Is(kErrCanceled)) break;
  }
  return Error::Wrap(where, last ? *last : Error::New("no address"));
}

Expected<size_t> UdpConn::Send(std::span<const uint8_t> b) {
  for (;;) {
    long n = sys::SocketSend(fd_.get(), b.data(), b.size());
    // Zero counts as success here, unlike in TCP, because an empty datagram is valid.
    if (n >= 0) return static_cast<size_t>(n);
    int code = sys::LastSocketError();
    if (sys::SocketInterrupted(code)) continue;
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

Expected<size_t> UdpConn::Recv(std::span<uint8_t> buf) {
  for (;;) {
    long n = sys::RecvDatagram(fd_.get(), buf.data(), buf.size());
    // A length of 0 is an empty datagram, not an end of stream.
    if (n >= 0) return static_cast<size_t>(n);
    int code = sys::LastSocketError();
    if (sys::SocketInterrupted(code)) continue;
    if (!sys::SocketRetryable(code)) return Error::FromErrno("read udp", code);
    if (auto st = WaitReady(fd_.get(), kWaitRead, readDeadline_, ctx_); !st) return st.error();
  }
}

void UdpConn::SetRecvBuffer(int bytes) { sys::SetRecvBuffer(fd_.get(), bytes); }

void UdpConn::EnableTimestamps() { sys::EnableTimestamps(fd_.get()); }

Expected<size_t> UdpConn::RecvBatch(std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                                    std::span<int64_t> wallNanos) {
  for (;;) {
    long got = sys::RecvDatagrams(fd_.get(), bufs, lens, wallNanos);
    if (got > 0) return static_cast<size_t>(got);
    // The error code is read only after a failure; a result of 0 means nothing has arrived yet and
    // goes on to the wait.
    int code = got < 0 ? sys::LastSocketError() : 0;
    if (got < 0 && sys::SocketInterrupted(code)) continue;
    if (got < 0 && !sys::SocketRetryable(code)) return Error::FromErrno("read udp", code);
    if (auto st = WaitReady(fd_.get(), kWaitRead, readDeadline_, ctx_); !st) return st.error();
  }
}

Expected<std::unique_ptr<UdpConn>> DialUdp(const Context& ctx, const std::string& host, int port) {
  const std::string where = "dial udp " + JoinHostPort(host, port);
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());
  auto addrs = lookup(where, host, port, SOCK_DGRAM);
  if (!addrs.ok()) return addrs.error();
  // Uses the first address alone. Connecting a UDP socket just fixes the peer and sends nothing,
  // so success does not show that anyone is listening there.
  const addrinfo* res = addrs->get();
  Fd fd(sys::OpenSocket(res->ai_family, SOCK_DGRAM, 0));
  if (!fd.valid()) return Error::Wrap(where, Error::FromErrno("socket", sys::LastSocketError()));
  if (!sys::Connect(fd.get(), res->ai_addr, res->ai_addrlen)) {
    return Error::Wrap(where, Error::FromErrno("connect", sys::LastSocketError()));
  }
  return std::make_unique<UdpConn>(std::move(fd));
}

Expected<TcpListener> TcpListener::Listen(const std::string& addr, int port, int backlog) {
  const std::string where = JoinHostPort(addr, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  auto addrs = resolve("listen " + where, "", addr, port, hints);
  if (!addrs.ok()) return addrs.error();

  // The first address that takes the socket.
  Fd fd;
  Error last = Error::New("listen tcp " + where + ": no address");
  for (const addrinfo* a = addrs->get(); a != nullptr && !fd.valid(); a = a->ai_next) {
    Fd s(sys::OpenSocket(a->ai_family, SOCK_STREAM, 0));
    if (!s.valid()) {
      last = Error::FromErrno("socket", sys::LastSocketError());
      continue;
    }
    // These options must be set before Bind, which is when they take effect. A socket that fails
    // any step is closed as s goes out of scope, and the next address is tried.
    sys::ReuseListenAddress(s.get());
    if (a->ai_family == AF_INET6) sys::ServeBothFamilies(s.get());  // "::" serves IPv4 too
    if (!sys::Bind(s.get(), a->ai_addr, a->ai_addrlen)) {
      last = Error::FromErrno("listen tcp " + where + ": bind", sys::LastSocketError());
      continue;
    }
    if (!sys::Listen(s.get(), backlog)) {
      last = Error::FromErrno("listen", sys::LastSocketError());
      continue;
    }
    fd = std::move(s);
  }
  if (!fd.valid()) return last;
  // Reads back the bound port, which matters when port 0 let the system choose. If that fails, the
  // zeroed ss makes portOf return 0.
  sockaddr_storage ss{};
  sys::LocalAddress(fd.get(), &ss);
  return TcpListener(std::move(fd), portOf(ss));
}

// Does not wait: conditions that AcceptRetryable accepts are retried at once, and any other error
// goes back to the caller.
Expected<std::unique_ptr<TcpConn>> TcpListener::AcceptNow() {
  for (;;) {
    int c = sys::Accept(fd_.get());
    if (c >= 0) return std::make_unique<TcpConn>(Fd(c));
    int code = sys::LastSocketError();
    if (sys::AcceptRetryable(code)) continue;
    return Error::FromErrno("accept", code);
  }
}

}  // namespace velmora
