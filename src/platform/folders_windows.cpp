// Folders on Windows: the roaming application-data folder; '/' and '\\' both
// separate.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "platform/folders.h"
#include "platform/win32_error.h"

namespace velmora::platform {

Expected<std::string> ConfigDir() {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) CoTaskMemFree(path);
    return Error::New("the roaming application-data folder cannot be found");
  }
  std::string dir = Narrow(path);
  CoTaskMemFree(path);
  return dir;
}

Status MakeDirs(const std::string& path, mode_t) {
  if (path.empty()) return Error::New("mkdir: empty path");
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string part = path.substr(0, i);
    if (part.size() == 2 && part[1] == ':') continue;  // a drive
    if (part.find_first_not_of("/\\") == std::string::npos) continue;
    std::wstring w = Widen(part);
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) {
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return FromWin32("mkdir " + part, e);
  }
  return Status::Ok();
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  // Keeps the separator for roots: "C:\x" gives "C:\", because "C:" alone would mean the current
  // folder on that drive.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string PathIn(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

// The folder's access list comes from the user's own folders it sits in;
// mode is a Unix notion with no part here.
Status SetFolderMode(const std::string&, mode_t) { return Status::Ok(); }

}  // namespace velmora::platform
