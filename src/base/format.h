// printf-style formatting into std::string, and the byte-count text used in
// every user-facing line.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// printf formatting; the format must be a literal the compiler can check.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A byte count in binary units: "1.00 GB", "32.2 MB", "1.0 KB", "1023 B".
std::string HumanBytes(int64_t n);

// A text in double quotes with backslash escapes (Go's %q for UTF-8 text).
std::string Quote(const std::string& s);

}  // namespace velmora
