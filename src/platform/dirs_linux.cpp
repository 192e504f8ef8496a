/*
 * Wraps Linux system calls for the configuration folder, files, host facts and starting programs,
 * and turns failed file and spawn calls into error values that carry the errno code. Replacing a
 * file runs through WriteFileSynced into a temporary name, then a rename puts the result at its
 * final path. OpenInBrowser runs through SpawnDetached, which leaves a background thread behind to
 * collect the child.
 */
#include "platform/dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace velmora::platform {

Expected<std::string> ConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, not rejected, and the lookup goes on to HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  // The password database is asked only when HOME is unset or empty; a relative HOME is not
  // replaced by it and ends in the error below.
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) h = pw->pw_dir;
  }
  if (h.empty() || h[0] != '/') {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME is defined");
  }
  return h + "/.config";
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  // Each pass makes one prefix, parents first: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4.
  // Starting at 1 keeps a leading slash from yielding an empty prefix.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int e = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as the folder; anything else in
    // the way is reported as ENOTDIR.
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Error::FromErrno("mkdir " + part, ENOTDIR);
    }
    return Error::FromErrno("mkdir " + part, e);
  }
  return Status::Ok();
}

Status WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode, Create how) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Create::Exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Error::FromErrno((how == Create::Exclusive ? "create " : "open ") + path, errno);
  // Defined only after the open has succeeded, so an exclusive create that is refused never
  // unlinks the file already there. The code comes in by value, which keeps it intact through
  // close and unlink.
  auto fail = [&](const char* step, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Status(Error::FromErrno(std::string(step) + " " + path, code));
  };
  // An older file may carry other permission bits, and the umask narrows ours.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so off advances by what was really written and the
    // loop sends the rest.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  // Linux releases the descriptor even when close reports an error; -1 stops fail from closing a
  // number another thread may already have been given.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  return Status::Ok();
}

Status ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view bytes,
                      mode_t mode, Create how) {
  if (auto st = WriteFileSynced(tmp, bytes, mode, how); !st) return st;
  // rename swaps the name in one step but works only within one file system, so tmp has to be on
  // the same one as path.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("rename " + tmp + " " + path, e);
  }
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return ReplaceFileVia(path + ".tmp", path, bytes, mode);
}

Expected<std::string> ReadFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::FromErrno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append: exactly max bytes pass, and out can exceed max by at most one
    // buffer before the error.
    if (out.size() > max) {
      ::close(fd);
      return Error::New("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno("remove " + path, errno);
  }
  return Status::Ok();
}

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

const char* OSName() { return "linux"; }

// Fixed when compiling, so a 32-bit x86 build reports "386" on a 64-bit kernel too.
const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && x[0] != '\0') || (w != nullptr && w[0] != '\0');
}

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("spawn: no program");
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn call; the cast only fits the char*
  // const[] signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child must not write into a stdio protocol stream of ours.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  if (rc != 0) return Error::FromErrno("spawn " + argv[0], rc);
  // Waiting for the child keeps it from staying a zombie, and the detached thread does so without
  // holding up the caller. The exit status is dropped, so Ok means started, not succeeded. pid is
  // captured by value because this function returns first.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status::Ok();
}

// The address is passed as one argument of its own, so this call needs no quoting for characters
// such as '&'.
Status OpenInBrowser(const std::string& url) { return SpawnDetached({"xdg-open", url}); }

}  // namespace velmora::platform
