/*
 * Writes, replaces, reads and removes whole files through POSIX calls, and swaps a program file
 * while it may be running. Replacement builds on WriteFileSynced: the data is synced under a
 * temporary name, renamed into place, and then the folder is synced. That order matters, since a
 * rename ahead of the data sync could leave an incomplete file under the final name after a crash.
 * SwapInProgram uses the same rename and folder sync on a file that its caller has already
 * written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/folders.h"

namespace velmora::platform {

namespace {

// A rename is only durable once its folder is on disk too.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode, Create how) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Create::Exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0)
    return Error::FromErrno((how == Create::Exclusive ? "create " : "open ") + path, errno);
  // Cleanup for every failure after the open. A failed open returns earlier, so an existing file
  // that blocks an exclusive create is not deleted.
  auto fail = [&](const char* step, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Status(Error::FromErrno(std::string(step) + " " + path, code));
  };
  // An older file may carry other permission bits, and the umask narrows ours.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  // Marks the descriptor as gone, so fail does not close it a second time.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  return Status::Ok();
}

Status ReplaceFileVia(const std::string& tmp, const std::string& path, std::string_view bytes,
                      mode_t mode, Create how) {
  if (auto st = WriteFileSynced(tmp, bytes, mode, how); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the cause of the failed rename is kept first.
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("rename " + tmp + " " + path, e);
  }
  // Comes after the rename, because the sync has to cover the folder entry that the rename
  // changed.
  syncDir(DirOf(path));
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
    // A file of exactly max bytes is accepted; the first block that takes out past max ends the
    // read.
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

Status SwapInProgram(const std::string& program, const std::string& fresh) {
  // Any ".old" left from an earlier swap is removed first, since link fails when its target name
  // exists.
  const std::string old = program + ".old";
  ::unlink(old.c_str());
  // Keep the old program as ".old" while it also stays at the program path,
  // so the program path is never empty; rename over it replaces it in one
  // step. Where hard links are refused, move it aside instead.
  bool linked = ::link(program.c_str(), old.c_str()) == 0;
  if (!linked && ::rename(program.c_str(), old.c_str()) != 0) {
    int code = errno;
    ::unlink(fresh.c_str());
    return Error::FromErrno("rename", code);
  }
  // Replaces only the folder entry: a running process keeps using the old file's inode. Both names
  // must be on one file system.
  if (::rename(fresh.c_str(), program.c_str()) != 0) {
    int code = errno;
    // Undo depends on how the old program was kept. With a link it never left its path and only
    // the extra name goes; otherwise it is moved back.
    if (linked) {
      ::unlink(old.c_str());
    } else {
      ::rename(old.c_str(), program.c_str());
    }
    ::unlink(fresh.c_str());
    return Error::FromErrno("rename", code);
  }
  syncDir(DirOf(program));
  return Status::Ok();
}

}  // namespace velmora::platform
