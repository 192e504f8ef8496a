// Secrets of the center: fresh random tokens and codes, their stored hashes,
// and constant-time comparison.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::center {

// n random bytes as lower-case hex (2n characters).
Expected<std::string> RandomHex(size_t n);
// n random bytes as unpadded base64url.
Expected<std::string> RandomToken(size_t n);
// A uniformly drawn 6-digit code, "000000" to "999999".
Expected<std::string> RandomCode();
// SHA-256 of s as lower-case hex.
std::string HashHex(std::string_view s);
// Equal texts, in time that depends only on the lengths.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace velmora::center
