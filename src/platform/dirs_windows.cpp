// The configuration folder, files and small system services on Windows: the
// roaming application-data folder, MoveFileEx, CreateProcess and the shell.
// Paths are UTF-8 inside and UTF-16 at the system; '/' and '\' both separate.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <cerrno>

#include "base/sys_windows.h"
#include "platform/dirs.h"

namespace velmora::platform {

Expected<std::string> ConfigDir() {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) CoTaskMemFree(path);
    return Error::New("the roaming application-data folder cannot be found");
  }
  std::string dir = sys::Narrow(path);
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
    std::wstring w = sys::Widen(part);
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) {
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return sys::FromWin32("mkdir " + part, e);
  }
  return Status::Ok();
}

// The file's permissions come from its folder's access list (a user's own
// folders are theirs alone); mode is a Unix notion with no part here.
Status WriteFileSynced(const std::string& path, std::string_view bytes, mode_t, Create how) {
  const std::wstring wpath = sys::Widen(path);
  const bool exclusive = how == Create::Exclusive;
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr,
                         exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return sys::FromWin32((exclusive ? "create " : "open ") + path, GetLastError());
  }
  auto fail = [&](const char* step, DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wpath.c_str());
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
  const BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", GetLastError());
  return Status::Ok();
}

Status ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view bytes,
                      mode_t mode, Create how) {
  if (auto st = WriteFileSynced(tmp, bytes, mode, how); !st) return st;
  const std::wstring wtmp = sys::Widen(tmp);
  if (!MoveFileExW(wtmp.c_str(), sys::Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(wtmp.c_str());
    return sys::FromWin32("rename " + tmp + " " + path, e);
  }
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return ReplaceFileVia(path + ".tmp", path, bytes, mode);
}

Expected<std::string> ReadFile(const std::string& path, size_t max) {
  HANDLE h = CreateFileW(sys::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // Callers tell a missing file by its errno, as on every other system.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      return Error::FromErrno("open " + path, ENOENT);
    }
    return sys::FromWin32("open " + path, e);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return sys::FromWin32("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max) {
      CloseHandle(h);
      return Error::New("read " + path + ": file too large");
    }
  }
  CloseHandle(h);
  return out;
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(sys::Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      return sys::FromWin32("remove " + path, e);
    }
  }
  return Status::Ok();
}

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return sys::Narrow(std::wstring_view(buf, n));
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

// Windows always has its desktop for a browser.
bool HaveDisplay() { return true; }

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("spawn: no program");
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    sys::AppendQuoted(line, sys::Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles of ours go to the child: it cannot write into a stdio
  // protocol stream of ours.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return sys::FromWin32("spawn " + argv[0], GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::Ok();
}

// The shell opens the user's default browser; only web addresses go to it,
// since it would as readily start a program or open a file.
Status OpenInBrowser(const std::string& url) {
  std::string lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  bool plain = true;
  for (unsigned char c : url) plain = plain && c > 0x20 && c != 0x7f;
  if (!web || !plain) return Error::New("open: not a plain web address: " + url);
  HINSTANCE r = ShellExecuteW(nullptr, L"open", sys::Widen(url).c_str(), nullptr, nullptr,
                              SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(r) <= 32) {
    return Error::New("open " + url + ": the shell refused (" +
                      std::to_string(reinterpret_cast<INT_PTR>(r)) + ")");
  }
  return Status::Ok();
}

}  // namespace velmora::platform
