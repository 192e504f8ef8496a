// The release signer's private key file: created new, readable by its owner only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "update/sign.h"

namespace velmora::update {

// The file appears under its final name at once, so both failure paths unlink it rather than leave
// a truncated key behind.
Status WriteKeyFile(const std::string& path, const std::string& privatePem) {
  // O_EXCL fails with EEXIST when the path is taken. Passing 0600 at creation leaves no moment
  // with wider access.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("create " + path, errno);
  size_t off = 0;
  while (off < privatePem.size()) {
    // write may take fewer bytes than asked; off marks where the next call resumes.
    ssize_t n = ::write(fd, privatePem.data() + off, privatePem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink can overwrite errno.
      int code = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Error::FromErrno("write " + path, code);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return Error::FromErrno("write " + path, code);
  }
  return Status::Ok();
}

}  // namespace velmora::update
