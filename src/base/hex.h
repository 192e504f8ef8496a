// Bytes as lowercase hexadecimal text: digests, keys, signatures and tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

inline std::string LowerHex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace velmora
