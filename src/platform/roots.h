// The system's trusted root certificates for our own TLS streams, one
// implementation per system: roots_linux.cpp and roots_windows.cpp.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

struct SystemRoots {
  // The TLS library's own default locations hold them (the distribution's CA
  // bundle, where the library was built to look); der is then empty.
  bool libraryDefault = false;
  // Each certificate, DER-encoded.
  std::vector<std::string> der;
};

// The system's trusted roots; an error when its store cannot be read.
Expected<SystemRoots> ReadSystemRoots();

}  // namespace velmora::platform
