// The update envelope and manifest on arbitrary bytes. Each input is read
// twice: as an envelope from the center (almost never validly signed), and as
// a manifest text signed here with a key made at start, so the manifest
// decoder behind the signature check is reached too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/buildinfo.h"
#include "update/sign.h"
#include "update/update.h"

namespace {

const velmora::update::KeyPair& key() {
  static const velmora::update::KeyPair k = velmora::update::GenerateKey().value();
  return k;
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
  const auto pub = velmora::update::DecodeKey(key().publicHex);
  check(velmora::update::Parse(text, pub));
  // Bytes that are not UTF-8 cannot travel in a JSON text: refused, not thrown.
  auto env = velmora::update::SignEnvelope(text, key());
  if (env) check(velmora::update::Parse(*env, pub));
  return 0;
}
