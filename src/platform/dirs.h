// The user's configuration folder, whole-file replacement and the other small
// operating-system services the application needs, behind one thin interface
// (Linux: the XDG configuration folder, rename(2), posix_spawn of xdg-open).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home
// folder from the password database when $HOME is unset). An error when
// neither can be found.
Expected<std::string> ConfigDir();

// Creates path and any missing parents with mode (existing folders are left
// as they are).
Status MakeDirs(const std::string& path, mode_t mode);

// How WriteFileSynced opens its file: created or truncated, or created only
// when nothing is at the path yet.
enum class Create { Truncate, Exclusive };

// The one durable write: bytes to path with exactly mode (whatever the umask
// or an older file says), on disk before it returns. On any failure the file
// is removed again. Errors read "<step> <path>: <cause>" and keep the OS code.
Status WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode,
                       Create how = Create::Truncate);

// Writes bytes to tmp with WriteFileSynced and renames it over path, so a
// reader finds the old file or the whole new one, never a part. On failure
// the temporary file is removed and path is left as it was.
Status ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view bytes,
                      mode_t mode, Create how = Create::Truncate);
// ReplaceFileVia with path + ".tmp".
Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// The whole file, at most max bytes (more is an error).
Expected<std::string> ReadFile(const std::string& path, size_t max = 1 << 20);

// Deletes path; a file that does not exist is no failure.
Status RemoveFile(const std::string& path);

// The computer's host name; empty when it cannot be read.
std::string HostName();

// The operating system and processor of this build, in the names the center
// and the update files use: "linux", and "amd64", "arm64", "386", "arm", ...
const char* OSName();
const char* ArchName();

// True when a graphical session is there to open a browser in.
bool HaveDisplay();

// Starts argv[0] (looked up in PATH) with argv, without a shell and without
// waiting for it; the child is reaped in the background.
Status SpawnDetached(const std::vector<std::string>& argv);

// Opens url in the user's default browser (xdg-open).
Status OpenInBrowser(const std::string& url);

}  // namespace velmora::platform
