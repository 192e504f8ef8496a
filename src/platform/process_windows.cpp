// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <io.h>

#include <cstdio>
#include <vector>

#include "platform/process.h"
#include "platform/win32_error.h"

namespace velmora::platform {

void PrepareProcess() {
  // Text is UTF-8 throughout; the console shows it as such.
  SetConsoleOutputCP(CP_UTF8);
}

// The command line as the system keeps it (UTF-16): argv holds it in the
// local code page, which cannot carry every name.
std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(sys::Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

std::string RunningProgramFile() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return sys::Narrow(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: a longer path
  }
}

std::string ProgramPath() { return RunningProgramFile(); }

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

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

Status StartWithOwnArguments(const std::string& program) {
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

}  // namespace velmora::platform
