#include "base/sys.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmora::sys {

std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return strerror_r(code, buf, sizeof buf);
}

// ETIMEDOUT and EAGAIN are the kernel's own way of saying "timed out".
bool IsTimeoutCode(int code) { return code == ETIMEDOUT || code == EAGAIN; }

int LastSocketError() { return errno; }

bool SocketRetryable(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
}

long SocketSend(int fd, const void* data, size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL);
}

long SocketRecv(int fd, void* data, size_t len, bool peek) {
  return ::recv(fd, data, len, peek ? MSG_PEEK : 0);
}

int OpenWake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWake(int wake) {
  uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
}

void CloseWake(int wake) { close(wake); }

}  // namespace velmora::sys
