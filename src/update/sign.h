// The maker's side of self-update: release keys and signed envelopes.
//
// Private keys live only in files (PKCS#8 PEM, mode 0600) and in memory while
// signing; nothing here prints or logs them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "update/update.h"

namespace velmora::update {

struct KeyPair {
  std::string privatePem;  // PKCS#8 PEM
  std::string publicHex;   // 64 hex digits, for VELMORA_RELEASE_PUBKEY
};

Expected<KeyPair> GenerateKey();

// Writes a new private key file with mode 0600; refuses to overwrite one.
Status WriteKeyFile(const std::string& path, const std::string& privatePem);
// Reads a private key file and derives its public half.
Expected<KeyPair> ReadKeyFile(const std::string& path);

// The envelope {"payload": text, "sig": hex} for the manifest text payload.
Expected<std::string> SignEnvelope(const std::string& payload, const KeyPair& key);

// The same for a manifest record.
Expected<std::string> SignManifest(const Manifest& m, const KeyPair& key);

// SHA-256 of bytes as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace velmora::update
