// Includes OpenSSL on purpose: the closure check must refuse it, so a check
// that passes cannot be one that sees nothing or misses the pattern.
#pragma once

#include <openssl/ssl.h>
