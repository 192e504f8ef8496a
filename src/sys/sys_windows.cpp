#include "sys/sys.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <mutex>

#include "sys/win32.h"

namespace velmora::sys {

void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

namespace {
// Started before main as well, for name lookups that come before any socket.
[[maybe_unused]] const bool socketsStarted = (StartSockets(), true);
}  // namespace

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

std::string systemText(unsigned long code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) {
    text = Narrow(std::wstring_view(msg, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (msg != nullptr) LocalFree(msg);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

std::string Win32Text(unsigned long code) { return systemText(code); }

bool IsWin32Timeout(unsigned long code) { return code == WAIT_TIMEOUT || code == ERROR_TIMEOUT; }

// Winsock codes start at 10000 (WSABASEERR); below that a code is the C
// library's errno.
std::string ErrorText(int code) {
  if (code >= WSABASEERR) return systemText(static_cast<unsigned long>(code));
  char buf[256];
  if (strerror_s(buf, sizeof buf, code) != 0) return "error " + std::to_string(code);
  return buf;
}

bool IsTimeoutCode(int code) {
  return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK || code == ETIMEDOUT || code == EAGAIN;
}

// Winsock reports a UDP datagram's ICMP port-unreachable as WSAECONNRESET on
// the next receive, where Linux says ECONNREFUSED; the measure layer treats a
// reset that is not on a standing connection as a refusal either way.
CodeClass ClassOfCode(int code) {
  switch (code) {
    case WSAECONNREFUSED:
    case ECONNREFUSED:
      return CodeClass::kRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ECONNRESET:
    case ECONNABORTED:
      return CodeClass::kReset;
    case WSAETIMEDOUT:
    case ETIMEDOUT:
      return CodeClass::kTimedOut;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return CodeClass::kUnreachable;
    default:
      return CodeClass::kOther;
  }
}

// A UDP socket connected to itself on the loopback: one datagram sent to it
// keeps it readable, which WSAPoll sees beside the socket being waited on.
int OpenWake() {
  StartSockets();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return -1;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

void SignalWake(int wake) {
  char one = 1;
  ::send(static_cast<SOCKET>(wake), &one, 1, 0);
}

void CloseWake(int wake) { ::closesocket(static_cast<SOCKET>(wake)); }

void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

}  // namespace velmora::sys
