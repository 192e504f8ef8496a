// The cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmora {

// Fills buf from the system's cryptographic generator.
Status CryptoRandom(std::span<uint8_t> buf);

}  // namespace velmora
