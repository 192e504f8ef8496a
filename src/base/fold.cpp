/*
 * Folds and trims UTF-8 text one code point at a time. decode() reads a character, lower() or
 * isSpace() judges it, and encode() writes the folded one back. The valid flag tells real
 * characters from stray bytes, which FoldCase() copies and TrimSpace() treats as text.
 */
#include "base/fold.h"

namespace velmora {
namespace {

// One code point at s[i] (advancing i); an invalid byte comes back as itself
// with len 1 so it is copied through unchanged.
char32_t decode(std::string_view s, size_t& i, bool& valid) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  valid = false;
  // A sequence cut off by the end of the text counts as an invalid byte, which also keeps the loop
  // below within s.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      // Moves on by one byte only, so the byte that broke the sequence is read afresh as a
      // possible start.
      ++i;
      return b;
    }
    // Each further byte adds six bits: C3 89 gives 3, then 3 * 64 + 9 = 0xC9.
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  valid = true;
  return cp;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign, which has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // Latin Extended-A: pairs of upper (even) and lower (odd), with the runs
  // 0139-0148 and 0179-017E shifted by one.
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    // The even/odd rule below would mispair these; 0x130 would turn into 0x131, a different
    // letter.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // The lower-case partner lies back in Latin-1.
    if (c == 0x178) return 0xFF;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin
  return c;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    bool valid = false;
    char32_t c = decode(text, i, valid);
    if (!valid) {
      out.append(text.substr(at, i - at));
    } else {
      encode(lower(c), out);
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

std::string TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    bool valid = false;
    char32_t c = decode(s, j, valid);
    // The valid test matters: a stray byte 0xA0 comes back as 0xA0, which isSpace() would accept.
    if (!valid || !isSpace(c)) break;
    i = j;
  }
  s.remove_prefix(i);
  // Scans forward, since characters are decoded from their first byte, and remembers where the
  // last non-space ended. "a b " gives end 3, so the inner space stays; text of spaces alone
  // leaves 0 and an empty result.
  size_t end = 0;
  for (size_t k = 0; k < s.size();) {
    bool valid = false;
    char32_t c = decode(s, k, valid);
    if (!valid || !isSpace(c)) end = k;
  }
  return std::string(s.substr(0, end));
}

}  // namespace velmora
