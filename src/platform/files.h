// Files: the one durable write, whole-file replacement, reading and removing,
// and putting a new program file in place of a running one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

// <windows.h> maps ReplaceFile to ReplaceFileW; the name here is ours. (A file
// that includes <windows.h> includes it before this header.)
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace velmora::platform {

// How WriteFileSynced opens its file: created or truncated, or created only
// when nothing is at the path yet.
enum class Create { Truncate, Exclusive };

// The one durable write: bytes to path with exactly mode (whatever the umask
// or an older file says; on Windows the folder's access list governs), on
// disk before it returns. On any failure the file is removed again. Errors
// read "<step> <path>: <cause>" and keep the OS code.
Status WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode,
                       Create how = Create::Truncate);

// Writes bytes to tmp with WriteFileSynced and renames it over path, so a
// reader finds the old file or the whole new one, never a part; the rename
// itself is on disk before it returns (the folder is synced). On failure the
// temporary file is removed and path is left as it was.
Status ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view bytes,
                      mode_t mode, Create how = Create::Truncate);
// ReplaceFileVia with path + ".tmp".
Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// The whole file, at most max bytes (more is an error).
Expected<std::string> ReadFile(const std::string& path, size_t max = 1 << 20);

// Deletes path; a file that does not exist is no failure.
Status RemoveFile(const std::string& path);

// Puts the file fresh at program, which may be the running program, keeping
// the old one as program + ".old" (for the next start to remove); program's
// path is never left empty. On failure fresh is removed, program is left as it
// was, and the error reads "rename: <cause>".
Status SwapInProgram(const std::string& program, const std::string& fresh);

}  // namespace velmora::platform
