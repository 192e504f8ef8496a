// Taking the program file, or every file, out of an install archive (ZIP or
// gzip'd tar).
#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/format.h"
#include "update/update.h"

namespace velmora::update {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// The one conversion point for libarchive failures.
Error fromArchive(archive* a) {
  const char* s = archive_error_string(a);
  int code = archive_errno(a);
  std::string text = (s != nullptr && *s != '\0') ? s : "archive error";
  if (code > 0) return Error::WithCause(text, Error::FromErrno("archive", code));
  return Error::New(text);
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == path.npos ? path : path.substr(slash + 1);
}

// Opens data as the archive its name says; an error names what is wrong.
Expected<ArchivePtr> openArchive(std::string_view data, std::string_view name) {
  bool zip = endsWith(name, ".zip");
  if (!zip && !endsWith(name, ".tar.gz")) {
    return Error::New("update: 不认识的安装包格式 " + Quote(std::string(name)));
  }
  ArchivePtr a(archive_read_new());
  if (!a) return Error::New("update: 安装包打不开: out of memory");
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Error::Wrap("update: 安装包打不开", fromArchive(a.get()));
  }
  // Anything but a gzip stream (a plain tar, say) is not what the name says.
  if (!zip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Error::New("update: 安装包打不开: gzip: invalid header");
  }
  return a;
}

// Calls take(base name) for every regular file in order; when it answers
// true the file's bytes are read (at most `room` bytes, else the size error)
// and handed to got(base name, bytes). Stops at the end or when got answers
// false.
Status walk(archive* a, const std::function<bool(std::string_view)>& take, int64_t room,
            const std::function<bool(std::string_view, std::string)>& got) {
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return Status::Ok();
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_RETRY) {
      return Error::Wrap("update: 安装包损坏", fromArchive(a));
    }
    // Directories, links and devices are skipped; only a regular file counts.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr) {
      continue;
    }
    const char* path = archive_entry_pathname(e);
    if (path == nullptr) continue;
    const std::string base(baseName(path));
    if (!take(base)) continue;

    const std::string tooBig = Format("update: 安装包里的 %s 大于 %lld 字节，拒绝安装",
                                      base.c_str(), static_cast<long long>(kMaxSize));
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > room) return Error::New(tooBig);
    std::string out;
    if (archive_entry_size_is_set(e)) out.reserve(static_cast<size_t>(archive_entry_size(e)));
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return Error::Wrap("update: 安装包损坏", fromArchive(a));
      if (n == 0) break;
      // The header may not tell (or may understate) the size; the bytes do.
      if (static_cast<int64_t>(out.size()) + n > room) return Error::New(tooBig);
      out.append(buf, static_cast<size_t>(n));
    }
    if (!got(base, std::move(out))) return Status::Ok();
  }
}

}  // namespace

Expected<std::string> Extract(std::string_view data, std::string_view name,
                              std::string_view member) {
  auto a = openArchive(data, name);
  if (!a) return a.error();
  std::optional<std::string> found;
  Status st = walk(
      a->get(), [&](std::string_view base) { return base == member; }, kMaxSize,
      [&](std::string_view, std::string bytes) {
        found = std::move(bytes);
        return false;
      });
  if (!st) return st.error();
  if (!found) return Error::New("update: 安装包里没有 " + std::string(member));
  return std::move(*found);
}

Expected<std::vector<Part>> ExtractAll(std::string_view data, std::string_view name) {
  auto a = openArchive(data, name);
  if (!a) return a.error();
  std::vector<Part> parts;
  int64_t total = 0;
  Status bad = Status::Ok();
  Status st = walk(
      a->get(), [](std::string_view) { return true; }, kMaxSize,
      [&](std::string_view base, std::string bytes) {
        if (!IsPlainName(base)) {
          bad = Error::New("update: 安装包里的文件名 " + Quote(std::string(base)) + " 不合法");
          return false;
        }
        for (const auto& p : parts) {
          if (p.name == base) {
            bad = Error::New("update: 安装包里有两个 " + std::string(base));
            return false;
          }
        }
        total += static_cast<int64_t>(bytes.size());
        if (total > kMaxSize) {
          bad = Error::New(Format("update: 安装包解开后大于 %lld 字节，拒绝安装",
                                  static_cast<long long>(kMaxSize)));
          return false;
        }
        parts.push_back({std::string(base), std::move(bytes)});
        return true;
      });
  if (!st) return st.error();
  if (!bad) return bad.error();
  return parts;
}

}  // namespace velmora::update
