#include "tls/roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::tls {

// The user's and the machine's ROOT stores, as Windows itself trusts them,
// read with the Crypt API into OpenSSL's verify store.
bool LoadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* xs = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    const unsigned char* p = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(xs, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  CertCloseStore(store, 0);
  return true;
}

}  // namespace velmora::tls
