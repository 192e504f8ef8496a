// Case-insensitive comparison of UTF-8 text by simple case folding, for node
// IDs and center addresses typed by users.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// text with every letter that has a simple lower-case mapping (ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic, full-width Latin) lowered. Invalid UTF-8
// bytes are kept as they are.
std::string FoldCase(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

// text without leading and trailing white space (ASCII and the Unicode spaces
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view text);

}  // namespace velmora
