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
  // Formatting takes two passes, one to measure and one to write. Reading a va_list uses it up, so
  // the first pass gets its own copy.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminating zero, which needs one extra byte that is cut off again
    // afterwards. An error or an empty result skips this and returns "".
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
  // Negative counts also end up here and print as plain bytes. From 1024 on, 1536 gives "1.5 KB".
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
  // C0 and C1 could only begin overlong forms, and bytes above F4 would exceed U+10FFFF, so
  // neither counts as a start.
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
    // Reached only if the bytes so far fit: E2 82 at the end gives -1, but E2 41 gives 0.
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
    // Malformed and cut-off bytes count as one each and are kept. A whole character is never
    // split: "a" plus a two-byte letter with a limit of 2 gives just "a".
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
    // Escapes a single byte and resumes at the next one, so valid text after a bad byte is still
    // read properly. An escape byte comes out as \x1b.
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

namespace {

// The next code point of UTF-8 text at s[i], advancing i; an invalid byte
// comes back as U+FFFD (one column).
char32_t nextChar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Columns of one code point, after the East Asian Width property (W and F)
// for the blocks text here meets: CJK, kana, Hangul, full-width forms.
int columns(char32_t c) {
  if (c == 0) return 0;
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F ||
      (c >= 0xFE20 && c <= 0xFE2F)) {
    return 0;
  }
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
      (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) w += columns(nextChar(s, i));
  return w;
}

std::string PadRight(std::string_view s, size_t width) {
  const size_t w = DisplayWidth(s);
  std::string out(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t w = DisplayWidth(s);
  std::string out = w < width ? std::string(width - w, ' ') : std::string();
  return out.append(s);
}

}  // namespace velmora
