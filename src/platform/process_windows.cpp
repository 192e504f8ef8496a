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
#include <vector>

#include "platform/console_text.h"
#include "platform/process.h"
#include "platform/win32_error.h"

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
// page, where bytes would be read in that code page. A console that does not
// take escape codes gets none: "ESC[K" erases the rest of the line through
// the console's own calls, other sequences are left out.
class ConsoleBuf : public std::streambuf {
 public:
  ConsoleBuf(HANDLE h, bool escapes) : h_(h), escapes_(escapes) { setp(buf_, buf_ + sizeof buf_); }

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
  bool write(std::string_view text) {
    const std::wstring w = Widen(text);
    size_t off = 0;
    while (off < w.size()) {
      DWORD wrote = 0;
      if (!WriteConsoleW(h_, w.data() + off, static_cast<DWORD>(w.size() - off), &wrote, nullptr) ||
          wrote == 0) {
        return false;
      }
      off += wrote;
    }
    return true;
  }

  // From the cursor to the end of its line, without moving the cursor.
  void eraseLine() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h_, &info)) return;
    const SHORT width = info.dwSize.X;
    if (info.dwCursorPosition.X >= width) return;
    DWORD done = 0;
    FillConsoleOutputCharacterW(h_, L' ', static_cast<DWORD>(width - info.dwCursorPosition.X),
                                info.dwCursorPosition, &done);
    FillConsoleOutputAttribute(h_, info.wAttributes,
                               static_cast<DWORD>(width - info.dwCursorPosition.X),
                               info.dwCursorPosition, &done);
  }

  bool flush() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    size_t whole = wholeSequences(pbase(), n);
    bool ok = true;
    if (escapes_) {
      ok = whole == 0 || write(std::string_view(pbase(), whole));
    } else {
      std::vector<ConsolePiece> pieces;
      whole = PlainConsolePieces(std::string_view(pbase(), whole), pieces);
      for (const auto& p : pieces) {
        if (!p.text.empty() && !write(p.text)) ok = false;
        if (p.eraseLine) eraseLine();
      }
    }
    // A sequence cut at the end of the buffer waits for its other bytes.
    const size_t rest = n - whole;
    if (rest == sizeof buf_) {
      // Never a whole sequence in a full buffer: not text to keep.
      setp(buf_, buf_ + sizeof buf_);
      return ok;
    }
    std::memmove(buf_, pbase() + whole, rest);
    setp(buf_, buf_ + sizeof buf_);
    pbump(static_cast<int>(rest));
    return ok;
  }

  HANDLE h_;
  bool escapes_;
  char buf_[4096];
};

// A stream buffer for text a person reads that goes to a file or a pipe:
// UTF-8 turned into the console's code page (characters it lacks as "?")
// and handed on to the buffer it replaced.
class CodePageBuf : public std::streambuf {
 public:
  CodePageBuf(std::streambuf* next, UINT codePage) : next_(next), cp_(codePage) {
    setp(buf_, buf_ + sizeof buf_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return flush() && next_->pubsync() == 0 ? 0 : -1; }

 private:
  bool flush() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    const size_t whole = wholeSequences(pbase(), n);
    bool ok = true;
    if (whole > 0) {
      const std::wstring w = Widen(std::string_view(pbase(), whole));
      int len = WideCharToMultiByte(cp_, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
      std::string bytes(static_cast<size_t>(len > 0 ? len : 0), '\0');
      if (len > 0) {
        WideCharToMultiByte(cp_, 0, w.data(), static_cast<int>(w.size()), bytes.data(), len,
                            nullptr, nullptr);
      }
      ok = next_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) ==
           static_cast<std::streamsize>(bytes.size());
    }
    const size_t rest = n - whole;
    std::memmove(buf_, pbase() + whole, rest);
    setp(buf_, buf_ + sizeof buf_);
    pbump(static_cast<int>(rest));
    return ok;
  }

  std::streambuf* next_;
  UINT cp_;
  char buf_[4096];
};

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Turns on the console's escape-code processing; false where it has none.
bool takeEscapes(HANDLE h) {
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
         0;
}

// The console's output code page before this process set its own; 0 without
// a console.
UINT userCodePage = 0;

}  // namespace

void PrepareProcess() {
  // Text is UTF-8 throughout. A console gets it as UTF-16 through the stream
  // buffers below; a pipe or a file gets the UTF-8 bytes (see also
  // TextOutputInConsoleCodePage). The code page is for anything else that
  // writes to the console.
  userCodePage = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  static HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (isConsole(out)) {
    static ConsoleBuf outBuf(out, takeEscapes(out));
    std::cout.flush();
    std::cout.rdbuf(&outBuf);
  }
  if (isConsole(err)) {
    static ConsoleBuf errBuf(err, takeEscapes(err));
    std::cerr.rdbuf(&errBuf);
  }
}

void TextOutputInConsoleCodePage() {
  if (userCodePage == 0 || userCodePage == CP_UTF8) return;
  static HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && !isConsole(out)) {
    std::cout.flush();
    static CodePageBuf outBuf(std::cout.rdbuf(), userCodePage);
    std::cout.rdbuf(&outBuf);
  }
  if (err != nullptr && err != INVALID_HANDLE_VALUE && !isConsole(err)) {
    static CodePageBuf errBuf(std::cerr.rdbuf(), userCodePage);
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
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wargv[i]));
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
      return Narrow(buf);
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
    AppendQuoted(line, Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles of ours go to the child: it cannot write into a stdio
  // protocol stream of ours.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return FromWin32("spawn " + argv[0], GetLastError());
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
  const std::wstring wprogram = Widen(program);
  std::wstring line;
  AppendQuoted(line, wprogram);
  for (const auto& a : ownArguments()) {
    line += L' ';
    AppendQuoted(line, a);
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
  if (!ok) return FromWin32("start " + program, code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::Ok();
}

bool ProgramFolderIsTheInstallation() { return true; }

}  // namespace velmora::platform
