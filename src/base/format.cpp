#include "base/format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace velmora {

double Round2(double x) { return std::round(x * 100) / 100; }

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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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

namespace {

// Length of the UTF-8 sequence starting at s[i] (1..4), 0 when the bytes there
// are not one, and -1 when a valid start runs past the end of s.
int seqLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  for (int k = 1; k < n; ++k) {
    if (i + static_cast<size_t>(k) >= s.size()) return -1;
    const unsigned char x = b(i + static_cast<size_t>(k));
    if ((x & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (x & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Utf8Prefix(std::string_view s, size_t maxBytes) {
  size_t end = 0;
  while (end < s.size()) {
    int n = seqLen(s, end);
    size_t step = n > 0 ? static_cast<size_t>(n) : 1;
    if (end + step > maxBytes) break;
    end += step;
  }
  return std::string(s.substr(0, end));
}

std::string PeerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int n = seqLen(s, i);
    if (n < 0) break;  // a character cut off by a length limit
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out += Format("\\x%02x", c);
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 controls (U+0080..U+009F) can steer a terminal as well.
      out += Format("\\u%04x", static_cast<unsigned char>(s[i + 1]));
      i += 2;
      continue;
    }
    out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace velmora
