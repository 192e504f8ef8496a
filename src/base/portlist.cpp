#include "base/portlist.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace velmora {
namespace {

// Decodes one UTF-8 code point at s[i], advancing i. Invalid bytes come back
// as themselves so they never match a separator or white space.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded afresh:
    // in E3 2C 38 the comma still separates.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool isSeparator(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';' ||
         c == U'\u3001' || c == U'\uFF0C' || c == U'\uFF1B';
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!isSpace(nextCodePoint(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: walk forward remembering where the last non-space ended.
  size_t end = 0;
  for (size_t k = 0; k < s.size();) {
    char32_t c = nextCodePoint(s, k);
    if (!isSpace(c)) end = k;
  }
  return s.substr(0, end);
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> readInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Adds the ports of one field to `ports`; false when the field reads as no
// port or range (blank fields read as nothing, and are fine).
bool readField(std::string_view field, std::set<int>& ports) {
  field = trimSpace(field);
  if (field.empty()) return true;
  size_t dash = field.find('-', 1);
  if (dash != std::string_view::npos) {
    auto lo = readInt(trimSpace(field.substr(0, dash)));
    auto hi = readInt(trimSpace(field.substr(dash + 1)));
    if (!(lo && hi && *lo > 0 && *hi <= 65535 && *hi >= *lo)) return false;
    for (int64_t p = *lo; p <= *hi; ++p) ports.insert(static_cast<int>(p));
    return true;
  }
  auto v = readInt(field);
  if (!(v && *v >= 1 && *v <= 65535)) return false;
  ports.insert(static_cast<int>(*v));
  return true;
}

// Calls fn with each field of the text, cut at the separators.
template <typename Fn>
void forEachField(std::string_view text, Fn fn) {
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = nextCodePoint(text, i);
    if (isSeparator(c)) {
      fn(text.substr(start, at - start));
      start = i;
    }
  }
  fn(text.substr(start));
}

}  // namespace

std::vector<int> ParsePorts(std::string_view text) {
  std::set<int> ports;
  forEachField(text, [&](std::string_view f) { readField(f, ports); });
  return {ports.begin(), ports.end()};
}

std::vector<std::string> UnreadPortFields(std::string_view text) {
  std::set<int> ports;
  std::vector<std::string> out;
  forEachField(text, [&](std::string_view f) {
    if (!readField(f, ports)) out.emplace_back(trimSpace(f));
  });
  return out;
}

}  // namespace velmora
