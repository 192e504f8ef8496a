// Folders: the user's configuration folder, making folders and the folder
// part of a path (Linux: the XDG configuration folder; Windows: the roaming
// application-data folder).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace velmora::platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home
// folder from the password database when $HOME is unset). An error when
// neither can be found.
Expected<std::string> ConfigDir();

// Creates path and any missing parents with mode (existing folders are left
// as they are).
Status MakeDirs(const std::string& path, mode_t mode);

// The folder part of path ("." when it has none; the root or a drive's root
// as such).
std::string DirOf(const std::string& path);

}  // namespace velmora::platform
