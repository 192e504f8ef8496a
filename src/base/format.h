// printf-style formatting into std::string, and the byte-count text used in
// every user-facing line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// x rounded to two decimals, halves away from zero.
double Round2(double x);

// printf formatting; the format must be a literal the compiler can check.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A byte count in binary units: "1.00 GB", "32.2 MB", "1.0 KB", "1023 B".
std::string HumanBytes(int64_t n);

// A text in double quotes with backslash escapes (Go's %q for UTF-8 text).
std::string Quote(const std::string& s);

// The longest prefix of UTF-8 text s that fits maxBytes and ends on a
// character boundary.
std::string Utf8Prefix(std::string_view s, size_t maxBytes);

// Text that came from a peer, made safe to keep, print and write as JSON:
// valid UTF-8 stays, control characters and bytes that are not UTF-8 become
// \xNN escapes, and a character cut off at the very end is dropped.
std::string PeerText(std::string_view s);

}  // namespace velmora
