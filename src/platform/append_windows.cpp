// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>

#include "platform/append.h"
#include "platform/win32_error.h"

namespace velmora::platform {

// The file's permissions come from its folder's access list; mode has no part
// here. FILE_APPEND_DATA alone makes every write land at the end.
Status AppendFileSynced(const std::string& path, std::string_view bytes, mode_t) {
  HANDLE h = CreateFileW(sys::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys::FromWin32("open " + path, GetLastError());
  auto fail = [&](const char* step, DWORD code) {
    CloseHandle(h);
    return Status(sys::FromWin32(std::string(step) + " " + path, code));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) return fail("write", GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  if (!CloseHandle(h)) return sys::FromWin32("close " + path, GetLastError());
  return Status::Ok();
}

}  // namespace velmora::platform
