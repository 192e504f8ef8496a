#include "platform/roots.h"

namespace velmora::platform {

// The distribution's CA bundle, where OpenSSL was built to look.
Expected<SystemRoots> ReadSystemRoots() { return SystemRoots{.libraryDefault = true, .der = {}}; }

}  // namespace velmora::platform
