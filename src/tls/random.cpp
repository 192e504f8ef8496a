#include "tls/random.h"

#include <climits>

#ifdef __linux__
#include <sys/random.h>

#include <cerrno>

#include "base/error.h"
#else
#include <openssl/rand.h>

#include "tls/tls.h"
#endif

namespace velmora {

#ifdef __linux__
// The kernel's generator: what OpenSSL seeds from, without loading its
// configuration at start-up for a test that never speaks TLS.
Status CryptoRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("random", errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}
#else
Status CryptoRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    int n = static_cast<int>(std::min<size_t>(buf.size() - done, INT_MAX));
    if (RAND_bytes(buf.data() + done, n) != 1) return FromOpenSsl("random");
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}
#endif

}  // namespace velmora
