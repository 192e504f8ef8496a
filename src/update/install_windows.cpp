// Putting a new program file in place, restarting it and removing the
// leftovers of an earlier install (Windows). A running .exe cannot be deleted
// or overwritten, but it can be renamed: it moves to ".old", the new file
// takes its name, and the next start deletes ".old". File names go to the
// system as UTF-16.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>
#include <vector>

#include "base/sys_windows.h"
#include "platform/process.h"
#include "update/detail.h"
#include "update/update.h"

namespace velmora::update {

namespace detail {

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

Status WriteProgram(const std::string& path, std::string_view bytes) {
  const std::wstring wpath = sys::Widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys::FromWin32("open " + path, GetLastError());
  auto fail = [&](const char* what) {
    DWORD code = GetLastError();
    CloseHandle(h);
    DeleteFileW(wpath.c_str());
    return Status(sys::FromWin32(std::string(what) + " " + path, code));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) return fail("write");
    off += n;
  }
  // On disk before it is moved into place: a crash never leaves a
  // half-written program at the program path.
  if (!FlushFileBuffers(h)) return fail("flush");
  if (!CloseHandle(h)) {
    DWORD code = GetLastError();
    DeleteFileW(wpath.c_str());
    return sys::FromWin32("close " + path, code);
  }
  return Status::Ok();
}

}  // namespace detail

namespace {

// This process's arguments without the program name.
std::vector<std::wstring> ownArguments() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

}  // namespace

std::string ProgramPath() { return platform::RunningProgramFile(); }

Status Swap(const std::string& program, const std::string& fresh, bool mayAdd) {
  const std::wstring wprogram = sys::Widen(program);
  const std::wstring wold = sys::Widen(program + ".old");
  const std::wstring wfresh = sys::Widen(fresh);
  auto failed = [&](DWORD code) {
    Error e = sys::FromWin32("rename", code);
    return Status(Error::WithCause("update: 无法替换 " + program + ": " + e.text(), e));
  };
  DeleteFileW(wold.c_str());
  // The running program can be renamed though not deleted: it steps aside as
  // ".old" for the next start to remove. A file the release adds has nothing
  // to step aside.
  const bool none = mayAdd && GetFileAttributesW(wprogram.c_str()) == INVALID_FILE_ATTRIBUTES &&
                    GetLastError() == ERROR_FILE_NOT_FOUND;
  if (!none && !MoveFileExW(wprogram.c_str(), wold.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD code = GetLastError();
    DeleteFileW(wfresh.c_str());
    return failed(code);
  }
  if (!MoveFileExW(wfresh.c_str(), wprogram.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    if (!none) MoveFileExW(wold.c_str(), wprogram.c_str(), MOVEFILE_REPLACE_EXISTING);
    DeleteFileW(wfresh.c_str());
    return failed(code);
  }
  return Status::Ok();
}

Status Restore(const std::string& program) {
  const std::wstring wprogram = sys::Widen(program);
  const std::wstring wold = sys::Widen(program + ".old");
  if (GetFileAttributesW(wold.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // The update added this file: taking it away restores the folder.
    if (!DeleteFileW(wprogram.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return sys::FromWin32("remove " + program, GetLastError());
    }
    return Status::Ok();
  }
  if (!MoveFileExW(wold.c_str(), wprogram.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return sys::FromWin32("rename " + program + ".old " + program, GetLastError());
  }
  return Status::Ok();
}

// The installation is a folder of its own (the setup program's, or the
// unpacked zip): every file of the release goes there.
bool UpdatesWholeInstallation() { return true; }

std::string InFolder(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

Status Restart(const std::string& program) {
  const std::wstring wprogram = sys::Widen(program);
  std::wstring line;
  sys::AppendQuoted(line, wprogram);
  for (const auto& a : ownArguments()) {
    line += L' ';
    sys::AppendQuoted(line, a);
  }

  // The new program gets standard input, output and error, nothing else of
  // ours: only these three handles are passed down.
  std::vector<HANDLE> pass;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
    bool seen = false;
    for (HANDLE p : pass) seen = seen || p == h;
    if (!seen) pass.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<char> attrs;
  DWORD flags = 0;
  if (!pass.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) &&
        UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  pass.data(), pass.size() * sizeof(HANDLE), nullptr, nullptr)) {
      flags |= EXTENDED_STARTUPINFO_PRESENT;
      si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      si.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    } else {
      si.lpAttributeList = nullptr;
    }
  }
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, si.lpAttributeList != nullptr,
                     flags, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD code = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return sys::FromWin32("start " + program, code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::Ok();
}

namespace {

bool endsWithNoCase(const std::wstring& s, const wchar_t* end) {
  const size_t n = wcslen(end);
  return s.size() >= n && _wcsicmp(s.c_str() + s.size() - n, end) == 0;
}

}  // namespace

void Cleanup(const std::string& programArg) {
  const std::string program = programArg.empty() ? ProgramPath() : programArg;
  DeleteFileW(sys::Widen(program + ".old").c_str());
  DeleteFileW(sys::Widen(program + ".new").c_str());
  // What an update of the whole installation left beside the other programs
  // and libraries. Only those: the folder may be one the user chose and keeps
  // other files in.
  const std::wstring dir = sys::Widen(InFolder(detail::DirOf(program), ""));
  for (const wchar_t* pattern : {L"*.old", L"*.new"}) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      std::wstring stem(fd.cFileName);
      stem.resize(stem.size() - 4);
      if (endsWithNoCase(stem, L".exe") || endsWithNoCase(stem, L".dll")) {
        DeleteFileW((dir + fd.cFileName).c_str());
      }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
}

}  // namespace velmora::update
