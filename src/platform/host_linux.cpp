/*
 * Reports the host name at run time, and the system and processor names as fixed at compile time.
 */
#include <unistd.h>

#include "platform/host.h"

namespace velmora::platform {

std::string HostName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps a final terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

const char* OSName() { return "linux"; }

const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace velmora::platform
