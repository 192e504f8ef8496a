/*
 * Finds the user's configuration folder, creates folder chains and splits the folder part off a
 * path. ConfigDir only builds a path and DirOf only cuts a string; MakeDirs alone changes the
 * disk.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/folders.h"

namespace velmora::platform {

Expected<std::string> ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty()) {
    // The result points to storage owned by the C library, so the folder is copied into h right
    // away.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
      h = pw->pw_dir;
  }
  if (h.empty() || h[0] != '/') {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME is defined");
  }
  return h + "/.config";
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st {};
    // An existing folder is no failure, so repeated calls succeed; "/a/" also works, as its last
    // prefix finds "/a" already made.
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Error::FromErrno("mkdir " + part, ENOTDIR);
    }
    return Error::FromErrno("mkdir " + part, e);
  }
  return Status::Ok();
}

// Works on the text alone: "/opt/app/x" gives "/opt/app", "/x" gives "/" and "x" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace velmora::platform
