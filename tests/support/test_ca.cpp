/*
 * Builds a small certificate chain with OpenSSL and writes it as PEM files into a new temporary
 * folder. A self-signed CA comes first, then a server certificate signed with the CA's key; both
 * pass through the same helpers for key, certificate body and extensions. Signing comes after the
 * last extension, because the signature covers them. The CA's private key is not written out, so
 * it is gone when the function returns. The folder stays until the caller removes it.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace velmora::testing {
namespace {

// One deleter for both OpenSSL types, picked by overload, so an exception midway still frees them.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EC key generation failed");
  return std::unique_ptr<EVP_PKEY, Free>(k);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Names issuer and subject for values computed from a certificate: "hash" is derived from the
  // subject's public key, which must be set by then.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  // The certificate takes a copy, appended at the end by -1, so ext is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, Free> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                                     long serial) {
  std::unique_ptr<X509, Free> c(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour back tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, as a root does; otherwise the CA's subject is
  // copied, which is how a verifier links the two.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

// A null cert or key is skipped, so one function writes either kind. The key is stored without a
// passphrase, since no cipher is given.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki MakeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  // mkdtemp replaces the X's in place, so this must be a writable array, and it makes a folder
  // open to its owner alone.
  char tmpl[] = "/tmp/velmora-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  TestPki p;
  p.dir = tmpl;
  p.caFile = p.dir + "/ca.pem";
  p.certFile = p.dir + "/node.pem";
  p.keyFile = p.dir + "/node.key";

  auto caKey = newKey();
  auto ca = makeCert(caKey.get(), "velmora test CA", nullptr, 1);
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  X509_sign(ca.get(), caKey.get(), EVP_sha256());

  auto key = newKey();
  // Serial 2 differs from the CA's 1, as serials must be unique under one issuer. Without DNS
  // names the common name falls back to "node".
  auto leaf = makeCert(key.get(), dnsNames.empty() ? "node" : dnsNames[0], ca.get(), 2);
  std::string san;
  // Builds a comma-separated list: the DNS names a and b give "DNS:a,DNS:b". With no names at all
  // the extension is left out.
  auto addName = [&san](const char* kind, const std::string& v) {
    if (!san.empty()) san.append(",");
    san.append(kind).append(v);
  };
  for (const auto& d : dnsNames) addName("DNS:", d);
  for (const auto& i : ips) addName("IP:", i);
  if (!san.empty()) addExt(leaf.get(), ca.get(), NID_subject_alt_name, san);
  addExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Signed with the CA's key, not the leaf's own.
  X509_sign(leaf.get(), caKey.get(), EVP_sha256());

  writePem(p.caFile, ca.get(), nullptr);
  writePem(p.certFile, leaf.get(), nullptr);
  writePem(p.keyFile, nullptr, key.get());
  return p;
}

}  // namespace velmora::testing
