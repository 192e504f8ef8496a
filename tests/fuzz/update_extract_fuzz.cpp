// Taking the program out of an install archive, on arbitrary bytes read as a
// ZIP and as a gzip'd tar.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"p.zip", "p.tar.gz"}) {
    auto got = velmora::update::Extract(bytes, name, "velmora-gui");
    if (got && static_cast<int64_t>(got->size()) > velmora::update::kMaxSize) std::abort();
    if (!got && got.error().text().rfind("update: ", 0) != 0) std::abort();
  }
  return 0;
}
