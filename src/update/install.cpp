// Putting a new program file in place, restarting it and removing the
// leftovers of an earlier install (Linux).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/dirs.h"
#include "update/detail.h"
#include "update/update.h"

extern char** environ;

namespace velmora::update {

namespace detail {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteProgram(const std::string& path, std::string_view bytes) {
  // On disk before it is renamed into place: a crash never leaves a
  // half-written program at the program path.
  return platform::WriteFileSynced(path, bytes, 0755);
}

}  // namespace detail

namespace {

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a program file replaced under a running process.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

Status Swap(const std::string& program, const std::string& fresh, bool mayAdd) {
  const std::string old = program + ".old";
  ::unlink(old.c_str());
  auto failed = [&](int code) {
    return Status(Error::WithCause(
        "update: 无法替换 " + program + ": " + Error::FromErrno("rename", code).text(),
        Error::FromErrno("rename", code)));
  };
  // Keep the old program as ".old" while it also stays at the program path,
  // so the program path is never empty; rename over it replaces it in one
  // step. Where hard links are refused, move it aside instead.
  bool linked = ::link(program.c_str(), old.c_str()) == 0;
  bool none = mayAdd && !linked && errno == ENOENT && ::access(program.c_str(), F_OK) != 0;
  if (!linked && !none && ::rename(program.c_str(), old.c_str()) != 0) {
    int code = errno;
    ::unlink(fresh.c_str());
    return failed(code);
  }
  if (::rename(fresh.c_str(), program.c_str()) != 0) {
    int code = errno;
    if (linked) {
      ::unlink(old.c_str());
    } else if (!none) {
      ::rename(old.c_str(), program.c_str());
    }
    ::unlink(fresh.c_str());
    return failed(code);
  }
  syncDir(detail::DirOf(program));
  return Status::Ok();
}

Status Restore(const std::string& program) {
  const std::string old = program + ".old";
  if (::access(old.c_str(), F_OK) != 0) {
    // The update added this file: taking it away restores the folder.
    if (::unlink(program.c_str()) != 0 && errno != ENOENT) {
      return Error::FromErrno("remove " + program, errno);
    }
    return Status::Ok();
  }
  if (::rename(old.c_str(), program.c_str()) != 0) {
    return Error::FromErrno("rename " + old + " " + program, errno);
  }
  syncDir(detail::DirOf(program));
  return Status::Ok();
}

// A Linux program is one file, often among other packages' files in a
// system folder: only it is replaced.
bool UpdatesWholeInstallation() { return false; }

std::string InFolder(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

Status Restart(const std::string& program) {
  std::vector<std::string> args = ownArguments();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program gets standard input, output and error, nothing else of
  // ours (sockets, the window system's connection).
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error::FromErrno("start " + program, rc);
  return Status::Ok();
}

void Cleanup(const std::string& programArg) {
  const std::string program = programArg.empty() ? ProgramPath() : programArg;
  ::unlink((program + ".old").c_str());
  ::unlink((program + ".new").c_str());
}

}  // namespace velmora::update
