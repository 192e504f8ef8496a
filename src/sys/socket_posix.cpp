/*
 * Carries out the socket calls on Linux, most of them as one system call each. A failed call
 * leaves its code in errno, so the caller has to read LastSocketError before anything else
 * overwrites it; the predicates then sort that code. Sockets opened or accepted here are
 * non-blocking: when a call would block, the caller can wait in WaitSocket and repeat it. Datagram
 * batches come through recvmmsg, with arrival times taken from control messages.
 */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sys/socket_api.h"
#include "sys/socket_calls.h"

namespace velmora::sys {

// WaitSocket hands its events to poll unchanged, so the constants must equal poll's own bits.
static_assert(kWaitRead == POLLIN && kWaitWrite == POLLOUT);

int LastSocketError() { return errno; }

bool SocketRetryable(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

bool SocketInterrupted(int code) { return code == EINTR; }

// Once the socket turns writable, PendingError tells how the connect ended.
bool ConnectPending(int code) { return code == EINPROGRESS; }

bool AcceptRetryable(int code) { return code == EINTR || code == ECONNABORTED; }

int OpenSocket(int family, int type, int protocol) {
  // Setting both flags at creation leaves no moment in which another thread's fork and exec could
  // pass the descriptor on.
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void CloseSocket(int fd) { ::close(fd); }

void PrepareSocket(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

long SocketSend(int fd, const void* data, size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL);
}

// No MSG_DONTWAIT here: not waiting depends on fd being non-blocking. Peeked bytes stay queued and
// the next receive returns them again.
long SocketRecv(int fd, void* data, size_t len, bool peek) {
  return ::recv(fd, data, len, peek ? MSG_PEEK : 0);
}

long SocketDiscard(int fd, void* scratch, size_t len) {
  // On a TCP socket MSG_TRUNC consumes the bytes instead of copying them.
  return ::recv(fd, scratch, len, MSG_TRUNC);
}

long RecvDatagram(int fd, void* data, size_t len) {
  // MSG_TRUNC reports a longer datagram's whole length.
  ssize_t n = ::recv(fd, data, len, MSG_TRUNC);
  // Must come before the cast below, where -1 would become a huge size and be cut to len. A
  // 1500-byte datagram read into 1200 bytes returns 1200.
  if (n < 0) return -1;
  return static_cast<long>(std::min(static_cast<size_t>(n), len));
}

long RecvDatagrams(int fd, std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                   std::span<int64_t> wallNanos) {
  constexpr size_t kMax = 64;
  // The shortest span sets the batch, capped by the stack arrays: 100 buffers still yield at most
  // 64 datagrams in one call.
  const size_t n = std::min({bufs.size(), lens.size(), wallNanos.size(), kMax});
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(timespec))];
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
  }
  int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got <= 0) return got;
  // One clock reading serves the whole batch as the fallback for datagrams that carry no kernel
  // stamp.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int i = 0; i < got; ++i) {
    lens[i] = std::min<size_t>(msgs[i].msg_len, bufs[i].size());
    wallNanos[i] = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // Widened before multiplying: 2 s and 5 ns give 2000000005.
        wallNanos[i] = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
      }
    }
  }
  return got;
}

bool Connect(int fd, const sockaddr* addr, size_t len) {
  return ::connect(fd, addr, static_cast<socklen_t>(len)) == 0;
}

int PendingError(int fd) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Reading SO_ERROR also clears it, so a second call would report 0 for the same failed connect.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  return soerr;
}

bool Bind(int fd, const sockaddr* addr, size_t len) {
  return ::bind(fd, addr, static_cast<socklen_t>(len)) == 0;
}

bool Listen(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

// On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
// for here.
int Accept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

bool ShutdownSend(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }

bool LocalAddress(int fd, sockaddr_storage* out) {
  socklen_t len = sizeof *out;
  return getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) == 0;
}

bool PeerAddress(int fd, sockaddr_storage* out) {
  socklen_t len = sizeof *out;
  return getpeername(fd, reinterpret_cast<sockaddr*>(out), &len) == 0;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void LimitUnsent(int fd, int bytes) {
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

void ResetOnClose(int fd) {
  // Linger on with zero seconds: close drops unsent data and resets the connection.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void ReuseListenAddress(int fd) {
  int one = 1;
  // Has to be set before Bind to have effect; it lets the bind succeed while old connections on
  // the port are in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void ServeBothFamilies(int fd) {
  int zero = 0;  // whatever the system default
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
}

void SetRecvBuffer(int fd, int bytes) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void EnableTimestamps(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

int WaitSocket(int fd, short events, int wake, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int n = ::poll(fds, wake >= 0 ? 2 : 1, timeoutMs);
  if (n <= 0) return n;
  // Tested first, so the wake wins when both are ready.
  if (wake >= 0 && (fds[1].revents & POLLIN)) return 2;
  // Errors and hang-ups count as ready too, and the next call on fd then reports them.
  return fds[0].revents ? 1 : 0;
}

int Resolve(const char* host, const char* port, const addrinfo* hints, addrinfo** out) {
  return ::getaddrinfo(host, port, hints, out);
}

int ResolveErrorCode(int rc, std::string* text) {
  // The real cause is in errno, so this has to run right after Resolve; text is left untouched in
  // this case.
  if (rc == EAI_SYSTEM) return errno;
  *text = gai_strerror(rc);
  return 0;
}

}  // namespace velmora::sys
