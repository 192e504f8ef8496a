// The update envelope: Ed25519 check of the payload, then the manifest.
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "update/update.h"

namespace velmora::update {

namespace {

// Gives 0 to 15, or -1 for any other character; decodeHex must test for -1 before it shifts.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on an odd length or a non-hex character. Empty text is not a failure: it decodes to an
// empty vector, so callers still have to check the length.
std::optional<std::vector<uint8_t>> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// False covers wrong lengths, an OpenSSL failure and a signature that does not match alike; Parse
// reports them all with one message.
bool verifyEd25519(const PublicKey& key, const std::vector<uint8_t>& sig, std::string_view msg) {
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, PkeyDeleter> md(EVP_MD_CTX_new());
  if (!pkey || !md) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
  // digest here. It also has no streaming form for this key type, hence the one-shot
  // EVP_DigestVerify below.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch returns 0 and some errors return a negative number, so compare with 1 rather than
  // test for non-zero.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// A text field: absent or null reads as empty; any other type is an error.
std::string textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw std::invalid_argument(Format("%s: want a string, got %s", key, it->type_name()));
  }
  return it->get<std::string>();
}

// Absent or null reads as 0. Negative numbers pass through unchanged, so a caller that needs a
// positive size must check it.
int64_t intField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // get<int64_t> converts without a range check, so this test must come first: 9223372036854775807
  // passes, while 9223372036854775808 would otherwise wrap to a negative number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    throw std::invalid_argument(Format("%s: number out of range", key));
  }
  // Holds for signed and unsigned integers alike, but not for floats: 12 is accepted and 12.0 is
  // refused.
  if (!it->is_number_integer()) {
    throw std::invalid_argument(Format("%s: want an integer, got %s", key, it->type_name()));
  }
  return it->get<int64_t>();
}

// Null passes, so a caller must handle it before reading fields as if j were an object.
void requireObject(const nlohmann::json& j, const char* what) {
  if (!j.is_object() && !j.is_null()) {
    throw std::invalid_argument(Format("%s: want an object, got %s", what, j.type_name()));
  }
}

// Throws on malformed JSON or a field of the wrong type; Parse catches that and turns it into an
// Error. Keys not read here are ignored.
Manifest decodeManifest(std::string_view text) {
  auto j = nlohmann::json::parse(text);
  requireObject(j, "manifest");
  Manifest m;
  if (j.is_null()) return m;
  m.version = textField(j, "version");
  m.stamp = textField(j, "stamp");
  m.published = textField(j, "published");
  m.notes = textField(j, "notes");
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      throw std::invalid_argument(Format("files: want an array, got %s", it->type_name()));
    }
    for (const auto& f : *it) {
      requireObject(f, "files");
      File file;
      // A null entry still adds a File with empty fields and size 0, so files keeps the length and
      // order of the JSON array.
      if (!f.is_null()) {
        file.app = textField(f, "app");
        file.os = textField(f, "os");
        file.arch = textField(f, "arch");
        file.name = textField(f, "name");
        file.member = textField(f, "member");
        file.sha256 = textField(f, "sha256");
        file.size = intField(f, "size");
      }
      m.files.push_back(std::move(file));
    }
  }
  return m;
}

}  // namespace

PublicKey DecodeKey(std::string_view hex) {
  auto bytes = decodeHex(hex);
  if (!bytes || bytes->size() != 32) return {};
  // An empty key stands for "no key", which Parse refuses by its size.
  return *bytes;
}

const PublicKey& ReleaseKey() {
  // A function-local static is initialised on the first call, once even when several threads
  // arrive together.
  static const PublicKey key = DecodeKey(buildinfo::ReleasePublicKeyHex());
  return key;
}

bool IsPlainName(std::string_view s) {
  // The empty test must come first, since front() on an empty view is undefined. The leading dot
  // rule also refuses "." and "..".
  return !s.empty() && s.find('/') == s.npos && s.find('\\') == s.npos && s.front() != '.';
}

std::optional<File> Manifest::For(std::string_view app, std::string_view os,
                                  std::string_view arch) const {
  for (const auto& f : files) {
    if (f.app == app && f.os == os && f.arch == arch) return f;
  }
  return std::nullopt;
}

nlohmann::json ToJson(const Manifest& m) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : m.files) {
    files.push_back({{"app", f.app},
                     {"os", f.os},
                     {"arch", f.arch},
                     {"name", f.name},
                     {"member", f.member},
                     {"sha256", f.sha256},
                     {"size", f.size}});
  }
  nlohmann::json j = {
      {"version", m.version}, {"stamp", m.stamp}, {"published", m.published}, {"files", files}};
  // Left out when empty; textField reads the absent key back as empty, so the round trip loses
  // nothing.
  if (!m.notes.empty()) j["notes"] = m.notes;
  return j;
}

// The order matters: key, envelope, signature, and only then the manifest. No manifest field is
// decoded before the signature over the exact payload text has been verified.
Expected<Manifest> Parse(std::string_view body, const PublicKey& key) {
  if (key.size() != 32) return Error::New("update: 客户端没有编入发布公钥，无法验证更新");

  std::string payload, sigHex;
  try {
    auto env = nlohmann::json::parse(body);
    requireObject(env, "envelope");
    // A null envelope leaves both strings empty. The empty sig then decodes to zero bytes and
    // fails the 64-byte check in verifyEd25519.
    if (env.is_object()) {
      payload = textField(env, "payload");
      sigHex = textField(env, "sig");
    }
  } catch (const std::exception& e) {
    return Error::WithCause(std::string("update: 更新清单格式不对: ") + e.what(),
                            Error::New(e.what()));
  }

  auto sig = decodeHex(sigHex);
  if (!sig || !verifyEd25519(key, *sig, payload)) {
    return Error::New("update: 更新清单签名无效，拒绝更新");
  }

  Manifest m;
  try {
    m = decodeManifest(payload);
  } catch (const std::exception& e) {
    return Error::WithCause(std::string("update: 更新清单内容不对: ") + e.what(),
                            Error::New(e.what()));
  }
  if (!buildinfo::IsReleaseStamp(m.stamp)) {
    return Error::New("update: 更新清单的版本戳 " + Quote(m.stamp) + " 不对");
  }
  return m;
}

}  // namespace velmora::update
