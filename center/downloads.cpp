// Release files under /dl/.
#include "center/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "center/center.h"
#include "center/http/reply.h"

namespace velmora::center {

// Hands out release files from one folder: CheckDownloadDir vets the folder at startup, and
// Download turns a plain name into an open descriptor in the Response, which the HTTP server reads
// and closes when it replies.
bool PlainName(const std::string& n) {
  // Refusing a leading dot shuts out "." and ".." too; with the slashes refused below, dir + "/" +
  // name stays directly inside dir.
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  for (unsigned char c : n) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status CheckDownloadDir(const std::string& dir) {
  struct stat sb {};
  // stat follows links, so dir itself may be a link to a folder.
  if (::stat(dir.c_str(), &sb) != 0) {
    return Error::FromErrno("center: --dl-dir " + dir, errno);
  }
  if (!S_ISDIR(sb.st_mode)) return Error::New("center: --dl-dir " + dir + " is not a folder");
  return Status::Ok();
}

Response Download(const std::string& dir, const std::string& name) {
  if (dir.empty() || !PlainName(name)) return jsonError(404, "没有这个文件");
  const std::string path = dir + "/" + name;
  // Regular files only: no link out of the folder is followed, and a FIFO or
  // device does not block the worker in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return jsonError(404, "没有这个文件");
  struct stat sb {};
  // Asks the open descriptor, not the path, so the file checked is the file sent even if the name
  // is replaced meanwhile.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return jsonError(404, "没有这个文件");
  }
  Response r;
  r.fileFd = fd;
  r.fileSize = static_cast<uint64_t>(sb.st_size);
  auto ends = [&](const char* s) {
    std::string_view e = s;
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  r.contentType = ends(".json")                     ? "application/json"
                  : ends(".zip")                    ? "application/zip"
                  : ends(".tar.gz") || ends(".tgz") ? "application/gzip"
                                                    : "application/octet-stream";
  // no-cache makes caches revalidate a .json before each reuse; other files may be reused for 300
  // s.
  r.headers.push_back({"Cache-Control", ends(".json") ? "no-cache" : "public, max-age=300"});
  return r;
}

}  // namespace velmora::center
