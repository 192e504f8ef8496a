// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "base/win32.h"
#include "platform/host.h"

namespace velmora::platform {

std::string HostName() {
  wchar_t buf[256] = {};
  // One less than the buffer holds; on success the call sets n to the name's length without its
  // terminator, which is the length the view below is built with.
  DWORD n = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

const char* OSName() { return "windows"; }

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "386";
#endif
}

}  // namespace velmora::platform
