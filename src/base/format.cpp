#include "base/format.h"

#include <cstdarg>
#include <cstdio>

namespace velmora {

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

std::string HumanBytes(int64_t n) {
  if (n >= (int64_t{1} << 30)) return Format("%.2f GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return Format("%.1f MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return Format("%lld B", static_cast<long long>(n));
  return Format("%.1f KB", static_cast<double>(n) / 1024);
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += Format("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace velmora
