/*
 * Creates Ed25519 release keys, stores and reloads them as PEM, and signs update manifests with
 * them. SignManifest serialises a manifest and hands the text to SignEnvelope, which signs those
 * bytes and wraps text and signature in JSON. Reading and signing both go through loadPrivate, so
 * a key of another type is refused at either point. The public half is derived from the private
 * key instead of being stored beside it. OpenSSL objects are held in unique_ptrs, so early returns
 * release them.
 */
#include "update/sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "platform/files.h"
#include "tls/tls.h"

namespace velmora::update {

namespace {

// One deleter with an overload for each OpenSSL type; unique_ptr picks the overload by its pointer
// type and skips null.
struct Deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;

Expected<std::string> publicHexOf(EVP_PKEY* k) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // len goes in as the buffer size and comes back as the key size; 32 raw bytes become 64 hex
  // digits.
  if (EVP_PKEY_get_raw_public_key(k, raw, &len) != 1 || len != 32) {
    return FromOpenSsl("release key");
  }
  return LowerHex(raw, len);
}

Expected<PkeyPtr> loadPrivate(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must outlive bio.
  std::unique_ptr<BIO, Deleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return FromOpenSsl("release key");
  // The PEM reader accepts other key types too, such as RSA, so the type is checked before the key
  // is used.
  if (EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) {
    return Error::New("release key: not an Ed25519 key");
  }
  return k;
}

}  // namespace

Expected<KeyPair> GenerateKey() {
  std::unique_ptr<EVP_PKEY_CTX, Deleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return FromOpenSsl("keygen");
  }
  // Ownership passes to k only after keygen succeeded; until then raw is null and needs no
  // release.
  PkeyPtr k(raw);
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return FromOpenSsl("keygen");
  }
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text is copied into kp before bio goes out of
  // scope.
  long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair kp;
  kp.privatePem.assign(data, static_cast<size_t>(n));
  auto pub = publicHexOf(k.get());
  if (!pub) return pub.error();
  kp.publicHex = *pub;
  return kp;
}

Status WriteKeyFile(const std::string& path, const std::string& privatePem) {
  return platform::WriteFileSynced(path, privatePem, 0600, platform::Create::Exclusive);
}

Expected<KeyPair> ReadKeyFile(const std::string& path) {
  // Through the platform's file calls: a path in any script opens on every
  // system; a narrow stream would take the local code page on Windows.
  auto text = platform::ReadFile(path, 1 << 16);
  if (!text) return text.error();
  KeyPair kp;
  kp.privatePem = std::move(*text);
  auto k = loadPrivate(kp.privatePem);
  // The path is added here because loadPrivate sees only the text and cannot say which file was
  // bad.
  if (!k) return Error::Wrap(path, k.error());
  auto pub = publicHexOf(k->get());
  if (!pub) return pub.error();
  kp.publicHex = *pub;
  return kp;
}

// Parses the PEM again on each call; key.publicHex is not consulted, so the signature depends on
// privatePem alone.
Expected<std::string> SignEnvelope(const std::string& payload, const KeyPair& key) {
  auto k = loadPrivate(key.privatePem);
  if (!k) return k.error();
  std::unique_ptr<EVP_MD_CTX, Deleter> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  // As on the verifying side, the digest is null and the call is one-shot. len holds the capacity,
  // 64, going in and the signature length coming out.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size()) != 1) {
    return FromOpenSsl("sign");
  }
  // The payload is embedded as a JSON string, not as a nested object. Parsing undoes the escaping
  // and yields the signed bytes again, so the indentation of the envelope does not affect the
  // signature.
  nlohmann::json env = {{"payload", payload}, {"sig", LowerHex(sig, len)}};
  try {
    return env.dump(2) + "\n";
  } catch (const std::exception& e) {  // text that is not UTF-8
    return Error::Wrap("sign: the manifest cannot be written as JSON", Error::New(e.what()));
  }
}

Expected<std::string> SignManifest(const Manifest& m, const KeyPair& key) {
  std::string payload;
  try {
    payload = ToJson(m).dump();
  } catch (const std::exception& e) {  // a field that is not UTF-8
    return Error::Wrap("sign: the manifest cannot be written as JSON", Error::New(e.what()));
  }
  return SignEnvelope(payload, key);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return LowerHex(d, n);
}

}  // namespace velmora::update
