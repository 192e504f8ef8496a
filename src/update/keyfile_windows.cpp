// The release signer's private key file: created new, never over an existing
// one; it inherits the folder's access list (a user's own folders are theirs).
#include <windows.h>

#include "base/sys_windows.h"
#include "update/sign.h"

namespace velmora::update {

Status WriteKeyFile(const std::string& path, const std::string& privatePem) {
  const std::wstring wpath = sys::Widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys::FromWin32("create " + path, GetLastError());
  DWORD n = 0;
  bool ok = WriteFile(h, privatePem.data(), static_cast<DWORD>(privatePem.size()), &n, nullptr) &&
            n == privatePem.size() && FlushFileBuffers(h);
  DWORD code = GetLastError();
  if (!CloseHandle(h) && ok) {
    ok = false;
    code = GetLastError();
  }
  if (!ok) {
    DeleteFileW(wpath.c_str());
    return sys::FromWin32("write " + path, code);
  }
  return Status::Ok();
}

}  // namespace velmora::update
