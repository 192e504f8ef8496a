// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/append.h"
#include "platform/win32_error.h"
#include "platform/win32_write.h"

namespace velmora::platform {

// The file's permissions come from its folder's access list; mode has no part
// here. FILE_APPEND_DATA alone makes every write land at the end.
Status AppendFileSynced(const std::string& path, std::string_view bytes, mode_t) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FromWin32("open " + path, GetLastError());
  if (Win32Step failed = WriteAllAndFlush(h, bytes); failed.step) {
    CloseHandle(h);
    return FromWin32(std::string(failed.step) + " " + path, failed.code);
  }
  if (!CloseHandle(h)) return FromWin32("close " + path, GetLastError());
  return Status::Ok();
}

}  // namespace velmora::platform
