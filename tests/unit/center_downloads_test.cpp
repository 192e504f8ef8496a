// The release files the center serves: only plain names in its folder.
#include <gtest/gtest.h>

#include "center/center.h"

namespace velmora::center {
namespace {

TEST(CenterNames, DownloadNames) {
  for (const char* ok : {"update.json", "velmora-0.2.0-linux-amd64.tar.gz", "a"}) {
    EXPECT_TRUE(PlainName(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "..\\x", "a\\b", "a\nb"}) {
    EXPECT_FALSE(PlainName(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::center
