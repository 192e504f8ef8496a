// printf-style formatting into std::string, and the byte-count text used in
// every user-facing line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The compiler checks formats against the C99 printf that Format calls; on
// mingw-w64 "printf" would mean the older Microsoft one (no %zu, %lld).
#ifdef __MINGW32__
#define VELMORA_PRINTF_FORMAT gnu_printf
#else
#define VELMORA_PRINTF_FORMAT printf
#endif

// x rounded to two decimals, halves away from zero.
double Round2(double x);

// printf formatting; the format must be a literal the compiler can check.
std::string Format(const char* fmt, ...) __attribute__((format(VELMORA_PRINTF_FORMAT, 1, 2)));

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

// The columns UTF-8 text takes in a terminal: East Asian wide and full-width
// characters two, combining marks and zero-width characters none, the rest
// one (invalid bytes one each).
size_t DisplayWidth(std::string_view s);
// s padded with spaces to `width` columns, on the right (PadRight) or the
// left (PadLeft); text already as wide is returned as it is.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

}  // namespace velmora
