// The update envelope and manifest on arbitrary bytes. Each input is read
// twice: as an envelope from the center (almost never validly signed), and as
// a manifest text signed here with a key made at start, so the manifest
// decoder behind the signature check is reached too.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "buildinfo/buildinfo.h"
#include "update/update.h"

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  velmora::update::PublicKey pub;

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      std::abort();
    }
    EVP_PKEY_CTX_free(ctx);
    pub.resize(32);
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1) std::abort();
  }

  std::string SigHex(const std::string& msg) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(md);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
      out += digits[sig[i] >> 4];
      out += digits[sig[i] & 15];
    }
    return out;
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

void check(const velmora::Expected<velmora::update::Manifest>& m) {
  if (!m) {
    if (m.error().text().rfind("update: ", 0) != 0) std::abort();
    return;
  }
  // Every accepted manifest has a release stamp, and choosing a file is safe.
  if (!velmora::buildinfo::IsReleaseStamp(m->stamp)) std::abort();
  (void)m->For("gui", "linux", "amd64");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Signer& s = signer();
  check(velmora::update::Parse(text, s.pub));
  std::string env;
  try {
    env = nlohmann::json{{"payload", text}, {"sig", s.SigHex(text)}}.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // bytes that are not UTF-8 cannot travel in a JSON text
  }
  auto m = velmora::update::Parse(env, s.pub);
  // A validly signed payload never fails the signature check.
  if (!m && m.error().text() == "update: 更新清单签名无效，拒绝更新") std::abort();
  check(m);
  return 0;
}
