// Whole-file replacement on Linux: the new content arrives whole with exactly
// the mode asked for, and a failed replacement leaves the old file and no
// temporary file behind.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // The file's content, or the error's text in angle brackets.
  static std::string contentOf(const std::string& path) {
    auto got = ReadFile(path);
    return got.ok() ? *got : "<" + got.error().text() + ">";
  }

  std::string dir_;
};

TEST_F(FilesTest, ReplaceLeavesTheWholeNewContentWithItsModeAndNoTemporaryFile) {
  const std::string path = dir_ + "/state.json";
  const std::string big(3 << 20, 'x');  // more than one write(2) may take at once
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(ReplaceFile(path, "old", 0600));
  ASSERT_TRUE(ReplaceFileVia(dir_ + "/state.part", path, big, 0644));
  ::umask(oldMask);
  auto got = ReadFile(path, big.size());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(modeOf(path), 0644u);  // neither the umask nor the older file's mode
  EXPECT_FALSE(fs::exists(dir_ + "/state.part"));
}

TEST_F(FilesTest, ReplaceInTheWorkingFolderByABareName) {
  // A name without a folder: the folder synced after the rename is ".".
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  Status st = ReplaceFile("bare.txt", "content", 0600);
  fs::current_path(before);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(contentOf(dir_ + "/bare.txt"), "content");
  EXPECT_EQ(DirOf("bare.txt"), ".");
}

TEST_F(FilesTest, AFailedReplaceKeepsTheOldFileAndRemovesTheTemporaryOne) {
  // The rename fails: a folder is in the way of the temporary file's target.
  const std::string blocked = dir_ + "/blocked";
  fs::create_directories(blocked + "/inside");
  auto st = ReplaceFileVia(dir_ + "/blocked.tmp", blocked, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rename " + dir_ + "/blocked.tmp"), std::string::npos)
      << st.error().text();
  EXPECT_FALSE(fs::exists(dir_ + "/blocked.tmp"));
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));

  // The write fails (no such folder): the target is left as it was.
  const std::string path = dir_ + "/keep.txt";
  ASSERT_TRUE(ReplaceFile(path, "kept", 0600));
  EXPECT_FALSE(ReplaceFileVia(dir_ + "/missing/keep.tmp", path, "lost", 0600));
  EXPECT_EQ(contentOf(path), "kept");

  // An exclusive temporary file refuses one already there, which stays.
  ASSERT_TRUE(ReplaceFile(dir_ + "/taken.tmp", "someone else's", 0600));
  EXPECT_FALSE(ReplaceFileVia(dir_ + "/taken.tmp", path, "new", 0600, Create::Exclusive));
  EXPECT_EQ(contentOf(path), "kept");
  EXPECT_EQ(contentOf(dir_ + "/taken.tmp"), "someone else's");
}

}  // namespace
}  // namespace velmora::platform
