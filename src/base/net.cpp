#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WaitReady(int fd, short events, std::optional<TimePoint> deadline, const Context* ctx) {
  if (ctx) {
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  for (;;) {
    if (ctx && ctx->Done()) return ctx->Err();
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) {
        if (ctx && ctx->Done()) return ctx->Err();
        return Error::Timeout();
      }
      // Round up so we never wake a hair before the deadline and spin.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {ctx ? ctx->WakeFd() : -1, POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    if (n == 0) continue;  // re-check the deadline at the top
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) return ctx->Err();
    if (fds[0].revents) return Status::Ok();
  }
}

Status ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n.ok()) {
      if (got > 0 && n.error().Is(kErrEOF)) return kErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Status::Ok();
}

TcpConn::TcpConn(Fd fd) : fd_(std::move(fd)) {
  int fl = fcntl(fd_.get(), F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Expected<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("read tcp", errno);
    if (auto st = WaitReady(fd_.get(), POLLIN, readDeadline_, ctx_); !st) return st.error();
  }
}

Expected<size_t> TcpConn::Peek(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_PEEK);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("read tcp", errno);
    if (auto st = WaitReady(fd_.get(), POLLIN, readDeadline_, ctx_); !st) return st.error();
  }
}

Expected<size_t> TcpConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::FromErrno("write tcp", errno);
    }
    if (auto st = WaitReady(fd_.get(), POLLOUT, writeDeadline_, ctx_); !st) return st.error();
  }
  return done;
}

Expected<size_t> TcpConn::WriteSome(std::span<const uint8_t> buf) {
  for (;;) {
    ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::FromErrno("write tcp", errno);
    }
    if (auto st = WaitReady(fd_.get(), POLLOUT, writeDeadline_, ctx_); !st) return st.error();
  }
}

void TcpConn::LimitUnsent(int bytes) {
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

Status TcpConn::CloseWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Error::FromErrno("shutdown", errno);
  return Status::Ok();
}

int TcpConn::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string TcpConn::PeerAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char buf[INET6_ADDRSTRLEN] = "?";
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return buf;
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

void TcpConn::Abort() {
  linger lg{1, 0};
  setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd_.reset();
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Status connectOne(const Context& ctx, const addrinfo* ai, TimePoint deadline, Fd* out) {
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error::FromErrno("connect", errno);
    if (auto st = WaitReady(fd.get(), POLLOUT, deadline, &ctx); !st) return st.error();
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Error::FromErrno("connect", soerr);
  }
  *out = std::move(fd);
  return Status::Ok();
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The system resolver's addresses for host:port; errors read "<where>: lookup ...".
Expected<AddrList> lookup(const std::string& where, const std::string& host, int port,
                          int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(stripBrackets(host).c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error::Wrap(where, Error::FromErrno("lookup " + host, errno));
    return Error::New(where + ": lookup " + host + ": " + gai_strerror(rc));
  }
  return AddrList(res, freeaddrinfo);
}

}  // namespace

Expected<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const std::string& host, int port,
                                           Duration timeout) {
  const std::string where = "dial tcp " + JoinHostPort(host, port);
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());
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
  return Error::Wrap(where, last ? *last : Error::New("no address"));
}

Expected<size_t> UdpConn::Send(std::span<const uint8_t> b) {
  for (;;) {
    ssize_t n = ::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket buffer is full: wait for room rather than drop our own datagram.
      if (auto st = WaitReady(fd_.get(), POLLOUT, Clock::now() + seconds(1), ctx_); !st) {
        return st.error();
      }
      continue;
    }
    return Error::FromErrno("write udp", errno);
  }
}

Expected<size_t> UdpConn::Recv(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n >= 0) return std::min(static_cast<size_t>(n), buf.size());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("read udp", errno);
    if (auto st = WaitReady(fd_.get(), POLLIN, readDeadline_, ctx_); !st) return st.error();
  }
}

void UdpConn::EnableTimestamps() {
  int one = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

Expected<size_t> UdpConn::RecvBatch(std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                                    std::span<int64_t> wallNanos) {
  constexpr size_t kMax = 64;
  const size_t n = std::min({bufs.size(), lens.size(), wallNanos.size(), kMax});
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int got = ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      int64_t now = UnixNanos();
      for (int i = 0; i < got; ++i) {
        lens[i] = std::min<size_t>(msgs[i].msg_len, bufs[i].size());
        wallNanos[i] = now;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            wallNanos[i] = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
          }
        }
      }
      return static_cast<size_t>(got);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("read udp", errno);
    if (auto st = WaitReady(fd_.get(), POLLIN, readDeadline_, ctx_); !st) return st.error();
  }
}

Expected<std::unique_ptr<UdpConn>> DialUdp(const Context& ctx, const std::string& host, int port) {
  const std::string where = "dial udp " + JoinHostPort(host, port);
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());
  auto addrs = lookup(where, host, port, SOCK_DGRAM);
  if (!addrs.ok()) return addrs.error();
  const addrinfo* res = addrs->get();
  Fd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::Wrap(where, Error::FromErrno("socket", errno));
  if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Error::Wrap(where, Error::FromErrno("connect", errno));
  }
  return std::make_unique<UdpConn>(std::move(fd));
}

Expected<TcpListener> TcpListener::Listen(const std::string& addr, int port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  std::string host = stripBrackets(addr);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return Error::New("listen " + JoinHostPort(addr, port) + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // The first address that takes the socket.
  Fd fd;
  Error last = Error::New("listen tcp " + JoinHostPort(addr, port) + ": no address");
  for (const addrinfo* a = res; a != nullptr && !fd.valid(); a = a->ai_next) {
    Fd s(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      last = Error::FromErrno("socket", errno);
      continue;
    }
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) {
      int zero = 0;  // "::" serves IPv4 too, whatever the system default
      setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = Error::FromErrno("listen tcp " + JoinHostPort(addr, port) + ": bind", errno);
      continue;
    }
    if (::listen(s.get(), backlog) != 0) {
      last = Error::FromErrno("listen", errno);
      continue;
    }
    fd = std::move(s);
  }
  if (!fd.valid()) return last;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return TcpListener(std::move(fd), bound);
}

Expected<std::unique_ptr<TcpConn>> TcpListener::AcceptNow() {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<TcpConn>(Fd(c));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Error::FromErrno("accept", errno);
  }
}

}  // namespace velmora
