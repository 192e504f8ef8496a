/*
 * Fills a buffer through OpenSSL's RAND_bytes in pieces of at most INT_MAX, because that call
 * counts in int; a failure may leave it partly filled.
 */
#include "tls/random.h"

#include <openssl/rand.h>

#include <climits>

#include "tls/tls.h"

namespace velmora {

Status CryptoRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    int n = static_cast<int>(std::min<size_t>(buf.size() - done, INT_MAX));
    if (RAND_bytes(buf.data() + done, n) != 1) return FromOpenSsl("random");
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace velmora
