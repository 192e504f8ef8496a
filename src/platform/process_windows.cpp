// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "base/sys_windows.h"
#include "platform/process.h"

namespace velmora::platform {

namespace {

// The length of the longest prefix of s[0, n) that does not end inside a
// UTF-8 sequence: at most the last three bytes are held back.
size_t wholeSequences(const char* s, size_t n) {
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

// A stream buffer that writes UTF-8 text to a console window through the
// console's wide-character call: a console shows it right whatever its code
// page, where bytes would be read in that code page.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE h) : h_(h) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type c) override {
    if (!flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return flush() ? 0 : -1; }

 private:
  bool flush() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    const size_t whole = wholeSequences(pbase(), n);
    bool ok = true;
    if (whole > 0) {
      const std::wstring w = sys::Widen(std::string_view(pbase(), whole));
      size_t off = 0;
      while (off < w.size()) {
        DWORD wrote = 0;
        if (!WriteConsoleW(h_, w.data() + off, static_cast<DWORD>(w.size() - off), &wrote,
                           nullptr) ||
            wrote == 0) {
          ok = false;
          break;
        }
        off += wrote;
      }
    }
    // A sequence cut at the end of the buffer waits for its other bytes.
    const size_t rest = n - whole;
    std::memmove(buf_, pbase() + whole, rest);
    setp(buf_, buf_ + sizeof buf_);
    pbump(static_cast<int>(rest));
    return ok;
  }

  HANDLE h_;
  char buf_[4096];
};

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void PrepareProcess() {
  // Text is UTF-8 throughout. A console gets it as UTF-16 through the stream
  // buffers below; a pipe or a file gets the UTF-8 bytes. The code page is
  // for anything else that writes to the console.
  SetConsoleOutputCP(CP_UTF8);
  static HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (isConsole(out)) {
    static ConsoleBuf outBuf(out);
    std::cout.flush();
    std::cout.rdbuf(&outBuf);
  }
  if (isConsole(err)) {
    static ConsoleBuf errBuf(err);
    std::cerr.rdbuf(&errBuf);
  }
}

void BinaryStdio() {
  std::fflush(stdout);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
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
