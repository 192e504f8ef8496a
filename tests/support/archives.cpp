/*
 * Builds an archive in memory with libarchive: the writer hands its output to a callback that
 * appends it to one string, and that string is the result. The entries go in one after another in
 * the order given, header first and then content. A format or header that fails ends in an
 * exception instead of a partial result.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::testing {

namespace {

// libarchive takes the return value as the number of bytes consumed, so it must be the full n; a
// negative value would mean failure.
la_ssize_t onWrite(archive*, void* p, const void* data, size_t n) {
  static_cast<std::string*>(p)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string MakeArchive(const std::string& format, const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else if (format == "tar.gz") {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  } else {
    throw std::invalid_argument("format " + format);
  }
  // Without this the last block would be padded with zeros up to the full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, onWrite, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_mtime(ae, 1789395082, 0);
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0755);
        // The size goes into the header, ahead of the content, so it must be known here; a
        // positive zeros takes the place of data's length.
        archive_entry_set_size(ae, e.zeros > 0 ? e.zeros : static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0755);
        archive_entry_set_hardlink(ae, e.data.c_str());
        // A hard link carries only the name of its target, taken from data, and has no content of
        // its own.
        archive_entry_set_size(ae, 0);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (e.kind == Entry::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    static const std::string block(1 << 20, '\0');
    // Written in pieces of 1 MiB so that a huge file needs no buffer of its size. For zeros = 2.5
    // MiB the writes are 1, 1 and 0.5 MiB, and left ends at -0.5 MiB, which stops the loop.
    for (int64_t left = e.zeros; left > 0; left -= static_cast<int64_t>(block.size())) {
      archive_write_data(a, block.data(),
                         static_cast<size_t>(std::min<int64_t>(left, block.size())));
    }
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive through the callback, so out is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace velmora::testing
