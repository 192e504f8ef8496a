// The write loop under the durable writes on Windows (a whole file, an
// append): every byte written, then flushed to the disk.
#pragma once

#include <string_view>

namespace velmora::platform {

// What failed: the step ("write" or "sync") and its Win32 error code.
struct Win32Step {
  const char* step = nullptr;
  unsigned long code = 0;
};

// Writes all of bytes to the open file `handle` (a HANDLE) in pieces the
// system takes, then FlushFileBuffers. Empty step when both went through;
// the handle stays open either way.
Win32Step WriteAllAndFlush(void* handle, std::string_view bytes);

}  // namespace velmora::platform
