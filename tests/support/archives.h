// Install archives made in memory for tests: ZIP and gzip'd tar with files,
// folders and links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink } kind = kFile;
  std::string path;
  std::string data;   // file content, or the link target
  int64_t zeros = 0;  // a file of this many zero bytes instead of data
};

// format: "zip" or "tar.gz".
std::string MakeArchive(const std::string& format, const std::vector<Entry>& entries);

}  // namespace velmora::testing
