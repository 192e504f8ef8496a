// Random secrets and hashes on OpenSSL.
#include "center/secrets.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "base/hex.h"
#include "tls/random.h"

namespace velmora::center {

namespace {

Expected<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (auto st = CryptoRandom(b); !st) return st.error();
  return b;
}

}  // namespace

Expected<std::string> RandomHex(size_t n) {
  auto b = randomBytes(n);
  if (!b.ok()) return b.error();
  return LowerHex(b->data(), b->size());
}

Expected<std::string> RandomToken(size_t n) {
  auto b = randomBytes(n);
  if (!b.ok()) return b.error();
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Bits collect at the low end of acc and leave six at a time from the top. At most 4 wait
  // between bytes, so older bits shifted out of the 32 are already written.
  for (uint8_t c : *b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // Left-over bits are padded with zeros on the right: 32 bytes are 256 bits, 42 full characters
  // and 4 bits over, so 43 characters.
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

Expected<std::string> RandomCode() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    uint8_t b[4];
    if (auto st = CryptoRandom(b); !st) return st.error();
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // Without this, the top 967296 values of the 32-bit range would make codes 000000 to 967295
    // slightly likelier.
    if (v >= 4'294'000'000u) continue;  // 4294 * 10^6: a whole number of 10^6 ranges
    v %= 1'000'000;
    char out[8];
    // Zero-padded, so 42 becomes "000042".
    std::snprintf(out, sizeof out, "%06u", v);
    return std::string(out);
  }
}

std::string HashHex(std::string_view s) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), md);
  return LowerHex(md, sizeof md);
}

bool SameSecret(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads a.size() bytes from both, so the lengths must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::center
