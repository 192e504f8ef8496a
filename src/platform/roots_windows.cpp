#include "platform/roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace velmora::platform {

// The user's and the machine's ROOT stores, as Windows itself trusts them,
// read with the Crypt API.
Expected<SystemRoots> ReadSystemRoots() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Error::New("open the system's ROOT store");
  SystemRoots roots;
  const CERT_CONTEXT* c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    roots.der.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return roots;
}

}  // namespace velmora::platform
