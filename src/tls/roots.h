// The system's trusted root certificates for our own TLS streams, one
// implementation per system: roots_linux.cpp and roots_windows.cpp.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::tls {

// Adds the system's trusted root certificates to ctx's verify store; false
// when they cannot be read.
bool LoadSystemRoots(SSL_CTX* ctx);

}  // namespace velmora::tls
