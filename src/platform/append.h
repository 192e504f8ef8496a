// Durable appends to a log file: each call's bytes are on disk before it
// returns, so a crash afterwards never takes them back (Linux: O_APPEND and
// fsync, and the folder synced once when the file is new).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

// Appends bytes to path (created with mode when missing) and flushes them to
// disk. A crash during the call may leave part of the bytes at the end of the
// file; readers of such logs skip a last line that does not end in '\n'.
Status AppendFileSynced(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace velmora::platform
