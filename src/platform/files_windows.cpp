// Files on Windows: CreateFile, FlushFileBuffers and MoveFileEx. Paths are
// UTF-8 inside and UTF-16 at the system.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/win32_error.h"
#include "platform/win32_write.h"

namespace velmora::platform {

Win32Step WriteAllAndFlush(void* handle, std::string_view bytes) {
  HANDLE h = static_cast<HANDLE>(handle);
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) return {"write", GetLastError()};
    off += n;
  }
  if (!FlushFileBuffers(h)) return {"sync", GetLastError()};
  return {};
}

// The file's permissions come from its folder's access list (a user's own
// folders are theirs alone); mode is a Unix notion with no part here.
Status WriteFileSynced(const std::string& path, std::string_view bytes, mode_t, Create how) {
  const std::wstring wpath = Widen(path);
  const bool exclusive = how == Create::Exclusive;
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr,
                         exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return FromWin32((exclusive ? "create " : "open ") + path, GetLastError());
  }
  auto fail = [&](const char* step, DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wpath.c_str());
    return Status(FromWin32(std::string(step) + " " + path, code));
  };
  if (Win32Step failed = WriteAllAndFlush(h, bytes); failed.step) {
    return fail(failed.step, failed.code);
  }
  const BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", GetLastError());
  return Status::Ok();
}

Status ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view bytes,
                      mode_t mode, Create how) {
  if (auto st = WriteFileSynced(tmp, bytes, mode, how); !st) return st;
  const std::wstring wtmp = Widen(tmp);
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(wtmp.c_str());
    return FromWin32("rename " + tmp + " " + path, e);
  }
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return ReplaceFileVia(path + ".tmp", path, bytes, mode);
}

Expected<std::string> ReadFile(const std::string& path, size_t max) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // Callers tell a missing file by its errno, as on every other system.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      return Error::FromErrno("open " + path, ENOENT);
    }
    return FromWin32("open " + path, e);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return FromWin32("read " + path, e);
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
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      return FromWin32("remove " + path, e);
    }
  }
  return Status::Ok();
}

// A running .exe cannot be deleted or overwritten, but it can be renamed: it
// moves to ".old", the new file takes its name, and the next start deletes
// ".old".
Status SwapInProgram(const std::string& program, const std::string& fresh, bool mayAdd) {
  const std::wstring wprogram = Widen(program);
  const std::wstring wold = Widen(program + ".old");
  const std::wstring wfresh = Widen(fresh);
  DeleteFileW(wold.c_str());
  // The running program can be renamed though not deleted: it steps aside as
  // ".old". A file the update adds has nothing to step aside.
  const bool none = mayAdd && GetFileAttributesW(wprogram.c_str()) == INVALID_FILE_ATTRIBUTES &&
                    GetLastError() == ERROR_FILE_NOT_FOUND;
  if (!none && !MoveFileExW(wprogram.c_str(), wold.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD code = GetLastError();
    DeleteFileW(wfresh.c_str());
    return FromWin32("rename", code);
  }
  if (!MoveFileExW(wfresh.c_str(), wprogram.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    if (!none) MoveFileExW(wold.c_str(), wprogram.c_str(), MOVEFILE_REPLACE_EXISTING);
    DeleteFileW(wfresh.c_str());
    return FromWin32("rename", code);
  }
  return Status::Ok();
}

Status RestoreProgram(const std::string& program) {
  const std::wstring wprogram = Widen(program);
  const std::wstring wold = Widen(program + ".old");
  if (GetFileAttributesW(wold.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // The update added this file: taking it away restores the folder.
    if (!DeleteFileW(wprogram.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return FromWin32("remove " + program, GetLastError());
    }
    return Status::Ok();
  }
  if (!MoveFileExW(wold.c_str(), wprogram.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FromWin32("rename " + program + ".old " + program, GetLastError());
  }
  return Status::Ok();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::wstring pattern = Widen(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      names.push_back(Narrow(fd.cFileName));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

}  // namespace velmora::platform
