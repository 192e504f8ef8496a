/*
 * Opens or creates the file, writes all bytes, syncs and closes it, then syncs the folder if the
 * file is new. Fd closes the descriptor on the early error returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append.h"
#include "platform/folders.h"

namespace velmora::platform {

namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

Status AppendFileSynced(const std::string& path, std::string_view bytes, mode_t mode) {
  bool created = true;
  // O_EXCL makes the open itself tell whether this call created the file, which decides the folder
  // sync below.
  int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0 && errno == EEXIST) {
    created = false;
    // Without O_CREAT, a file removed between the two opens is reported as an error.
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (raw < 0) return Error::FromErrno("open " + path, errno);
  Fd fd(raw);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path, errno);
    }
    // A write may take only part of the bytes; the loop continues with the rest.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync " + path, errno);
  // Released first, so the destructor cannot close the same number again, and a close error still
  // gets reported.
  if (::close(fd.release()) != 0) return Error::FromErrno("close " + path, errno);
  if (created) {
    // A new file's name lives in its folder: without this a crash could lose
    // the whole file although its bytes were synced.
    Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Error::FromErrno("open " + DirOf(path), errno);
    if (::fsync(dir.get()) != 0) return Error::FromErrno("sync " + DirOf(path), errno);
  }
  return Status::Ok();
}

}  // namespace velmora::platform
