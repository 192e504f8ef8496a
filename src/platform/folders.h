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

// The path of name inside the folder dir, joined with this system's
// separator (Windows: "\\", so a path shown to the user is written one way).
std::string PathIn(const std::string& dir, const std::string& name);

// Gives the folder path exactly mode (Linux; on Windows its access list,
// inherited from the user's own folders, already keeps it to the user).
Status SetFolderMode(const std::string& path, mode_t mode);

}  // namespace velmora::platform
