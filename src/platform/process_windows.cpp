// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <io.h>

#include <cstdio>

#include "base/sys_windows.h"
#include "platform/process.h"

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

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace velmora::platform
