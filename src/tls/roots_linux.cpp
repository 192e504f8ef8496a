#include "tls/roots.h"

#include <openssl/ssl.h>

namespace velmora::tls {

// The distribution's CA bundle, where OpenSSL was built to look.
bool LoadSystemRoots(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace velmora::tls
