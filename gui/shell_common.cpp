// The parts of the window shell every system shares.
#include <cstring>

#include "gui/shell.h"

namespace velmora::gui {

bool IsBrowserURL(const std::string& url) {
  auto starts = [&](const char* p) {
    size_t n = std::strlen(p);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  if (!starts("https://") && !starts("http://")) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;  // one plain argument, nothing hidden
  }
  return true;
}

}  // namespace velmora::gui
