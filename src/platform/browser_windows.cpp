// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "base/win32.h"
#include "platform/browser.h"

namespace velmora::platform {

// Windows always has its desktop for a browser.
bool HaveDisplay() { return true; }

// The shell opens the user's default browser; only web addresses go to it,
// since it would as readily start a program or open a file.
Status OpenInBrowser(const std::string& url) {
  std::string lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  bool plain = true;
  for (unsigned char c : url) plain = plain && c > 0x20 && c != 0x7f;
  if (!web || !plain) return Error::New("open: not a plain web address: " + url);
  HINSTANCE r =
      ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(r) <= 32) {
    return Error::New("open " + url + ": the shell refused (" +
                      std::to_string(reinterpret_cast<INT_PTR>(r)) + ")");
  }
  return Status::Ok();
}

}  // namespace velmora::platform
