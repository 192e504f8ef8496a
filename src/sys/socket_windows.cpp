// Winsock behind the socket calls of socket_calls.h; waits use WSAPoll.
#include "sys/socket_calls.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>

#include "sys/win32.h"

namespace velmora::sys {

namespace {

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

int clampLen(size_t len) { return static_cast<int>(len > 1u << 30 ? 1u << 30 : len); }

// Non-blocking, and not handed down to programs we start.
bool prepare(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

int LastSocketError() { return WSAGetLastError(); }

bool SocketRetryable(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

bool SocketInterrupted(int code) { return code == WSAEINTR; }

bool ConnectPending(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

bool AcceptRetryable(int code) { return code == WSAEINTR || code == WSAECONNRESET; }

int OpenSocket(int family, int type, int protocol) {
  StartSockets();
  SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) return -1;
  if (!prepare(s)) {
    int code = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(code);
    return -1;
  }
  return static_cast<int>(s);
}

void CloseSocket(int fd) { ::closesocket(sock(fd)); }

void PrepareSocket(int fd) { prepare(sock(fd)); }

long SocketSend(int fd, const void* data, size_t len) {
  return ::send(sock(fd), static_cast<const char*>(data), clampLen(len), 0);
}

long SocketRecv(int fd, void* data, size_t len, bool peek) {
  return ::recv(sock(fd), static_cast<char*>(data), clampLen(len), peek ? MSG_PEEK : 0);
}

long SocketDiscard(int fd, void* scratch, size_t len) {
  return SocketRecv(fd, scratch, len, false);
}

long RecvDatagram(int fd, void* data, size_t len) {
  long n = SocketRecv(fd, data, len, false);
  if (n >= 0) return n;
  // A datagram longer than the buffer arrives truncated, reported as this error.
  if (WSAGetLastError() == WSAEMSGSIZE) return static_cast<long>(len);
  return -1;
}

// Winsock has no kernel receive stamps on UDP: arrival is read when the
// datagram is taken, which happens as soon as the socket turns readable.
long RecvDatagrams(int fd, std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                   std::span<int64_t> wallNanos) {
  const size_t n = std::min({bufs.size(), lens.size(), wallNanos.size(), size_t{64}});
  size_t got = 0;
  while (got < n) {
    long r = RecvDatagram(fd, bufs[got].data(), bufs[got].size());
    if (r < 0) break;
    lens[got] = static_cast<size_t>(r);
    wallNanos[got] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ++got;
  }
  return got > 0 ? static_cast<long>(got) : -1;
}

bool Connect(int fd, const sockaddr* addr, size_t len) {
  return ::connect(sock(fd), addr, static_cast<int>(len)) == 0;
}

int PendingError(int fd) {
  int soerr = 0;
  int len = sizeof soerr;
  getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
  return soerr;
}

bool Bind(int fd, const sockaddr* addr, size_t len) {
  return ::bind(sock(fd), addr, static_cast<int>(len)) == 0;
}

bool Listen(int fd, int backlog) { return ::listen(sock(fd), backlog) == 0; }

int Accept(int fd) {
  SOCKET c = ::accept(sock(fd), nullptr, nullptr);
  if (c == INVALID_SOCKET) return -1;
  prepare(c);
  return static_cast<int>(c);
}

bool ShutdownSend(int fd) { return ::shutdown(sock(fd), SD_SEND) == 0; }

bool LocalAddress(int fd, sockaddr_storage* out) {
  int len = sizeof *out;
  return getsockname(sock(fd), reinterpret_cast<sockaddr*>(out), &len) == 0;
}

bool PeerAddress(int fd, sockaddr_storage* out) {
  int len = sizeof *out;
  return getpeername(sock(fd), reinterpret_cast<sockaddr*>(out), &len) == 0;
}

void SetNoDelay(int fd) {
  BOOL one = TRUE;
  setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Windows has no limit on unsent bytes alone (its send buffer also holds the
// bytes in flight, so shrinking it would cap the rate): writes complete when
// queued, and senders count delivery from the peer's acknowledgements.
void LimitUnsent(int, int) {}

void ResetOnClose(int fd) {
  linger lg{1, 0};
  setsockopt(sock(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

// Windows' SO_REUSEADDR would let another program take over the port;
// exclusive use is the safe counterpart.
void ReuseListenAddress(int fd) {
  BOOL one = TRUE;
  setsockopt(sock(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
}

void ServeBothFamilies(int fd) {
  DWORD zero = 0;
  setsockopt(sock(fd), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
             sizeof zero);
}

void SetRecvBuffer(int fd, int bytes) {
  setsockopt(sock(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void EnableTimestamps(int) {}

int WaitSocket(int fd, short events, int wake, int timeoutMs) {
  short want = 0;
  if (events & kWaitRead) want |= POLLRDNORM;
  if (events & kWaitWrite) want |= POLLWRNORM;
  WSAPOLLFD fds[2] = {{sock(fd), want, 0},
                      {wake >= 0 ? sock(wake) : INVALID_SOCKET, POLLRDNORM, 0}};
  int n = ::WSAPoll(fds, wake >= 0 ? 2 : 1, timeoutMs);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  if (wake >= 0 && (fds[1].revents & POLLRDNORM)) return 2;
  return fds[0].revents ? 1 : 0;
}

int Resolve(const char* host, const char* port, const addrinfo* hints, addrinfo** out) {
  StartSockets();
  return ::getaddrinfo(host, port, hints, out);
}

int ResolveErrorCode(int rc, std::string*) { return rc; }

}  // namespace velmora::sys
