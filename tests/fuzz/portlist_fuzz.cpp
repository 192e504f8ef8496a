// The port-list syntax on arbitrary text: distinct valid ports, ascending.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/portlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ports = velmora::ParsePorts(std::string_view(reinterpret_cast<const char*>(data), size));
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] < 1 || ports[i] > 65535) std::abort();
    if (i > 0 && ports[i] <= ports[i - 1]) std::abort();
  }
  return 0;
}
