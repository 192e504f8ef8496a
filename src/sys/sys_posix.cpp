#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sys/sys.h"

namespace velmora::sys {

std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return strerror_r(code, buf, sizeof buf);
}

// ETIMEDOUT and EAGAIN are the kernel's own way of saying "timed out".
bool IsTimeoutCode(int code) { return code == ETIMEDOUT || code == EAGAIN; }

CodeClass ClassOfCode(int code) {
  switch (code) {
    case ECONNREFUSED:
      return CodeClass::kRefused;
    case ECONNRESET:
    case ECONNABORTED:
      return CodeClass::kReset;
    case ETIMEDOUT:
      return CodeClass::kTimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return CodeClass::kUnreachable;
    default:
      return CodeClass::kOther;
  }
}

int OpenWake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWake(int wake) {
  uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
}

void CloseWake(int wake) { close(wake); }

}  // namespace velmora::sys
