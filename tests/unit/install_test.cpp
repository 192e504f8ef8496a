// Taking the program out of an archive, putting it in place, restarting and
// cleaning up, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/archives.h"
#include "update/detail.h"
#include "update/update.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Entry;
using velmora::testing::MakeArchive;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora_install_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Extract, FindsTheMemberByBaseNameSkippingFoldersAndLinks) {
  for (const std::string fmt : {"zip", "tar.gz"}) {
    std::string archive = MakeArchive(
        fmt, {
                 {Entry::kDir, "velmora-gui/", ""},  // a folder of that name
                 {Entry::kFile, "README", "read me"},
                 {Entry::kSymlink, "link/velmora-gui", "/bin/sh"},  // a link of that name
                 {Entry::kFile, "velmora/bin/velmora-gui", "NEW PROGRAM"},
                 {Entry::kFile, "other/velmora-gui", "second copy"},
             });
    auto got = Extract(archive, "velmora-gui-1." + fmt, "velmora-gui");
    ASSERT_TRUE(got) << fmt << ": " << got.error().text();
    EXPECT_EQ(*got, "NEW PROGRAM") << fmt;

    auto missing = Extract(archive, "x." + fmt, "velmora-cli");
    ASSERT_FALSE(missing) << fmt;
    EXPECT_EQ(missing.error().text(), "update: 安装包里没有 velmora-cli") << fmt;

    // A member by a longer path is never matched on a suffix of its name.
    auto partial = Extract(archive, "x." + fmt, "gui");
    ASSERT_FALSE(partial);
  }
  // A hard link in a tar archive is not a regular file either.
  std::string tar = MakeArchive(
      "tar.gz", {{Entry::kFile, "a/real", "REAL"}, {Entry::kHardlink, "b/velmora-gui", "a/real"}});
  auto got = Extract(tar, "x.tar.gz", "velmora-gui");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update: 安装包里没有 velmora-gui");
}

TEST(Extract, RefusesUnknownEndingsAndBrokenArchives) {
  std::string tgz = MakeArchive("tar.gz", {{Entry::kFile, "velmora-gui", "X"}});
  std::string zip = MakeArchive("zip", {{Entry::kFile, "velmora-gui", "X"}});
  // Incompressible bytes ahead of the member, so a cut lands inside the archive.
  std::string noise(256 * 1024, '\0');
  uint32_t x = 1;
  for (auto& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  std::string long_tgz =
      MakeArchive("tar.gz", {{Entry::kFile, "noise", noise}, {Entry::kFile, "velmora-gui", "X"}});
  for (const char* name : {"p.ZIP", "p.Tar.gz", "p.tgz", "p.gz", "p.tar", "p.tar.gz.sig", "p"}) {
    auto got = Extract(tgz, name, "velmora-gui");
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), std::string("update: 不认识的安装包格式 \"") + name + "\"");
  }
  struct Case {
    const char* what;
    std::string data;
    const char* name;
    const char* prefix;
  } cases[] = {
      {"not gzip", "plain text, not an archive at all", "p.tar.gz", "update: 安装包打不开: "},
      {"a zip named .tar.gz", zip, "p.tar.gz", "update: 安装包打不开: "},
      {"not zip", "plain text, not an archive at all", "p.zip", "update: 安装包打不开: "},
      {"gzip cut short", long_tgz.substr(0, long_tgz.size() / 2), "p.tar.gz",
       "update: 安装包损坏: "},
  };
  for (const auto& c : cases) {
    auto got = Extract(c.data, c.name, "velmora-gui");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text().rfind(c.prefix, 0), 0u) << c.what << ": " << got.error().text();
  }
}

TEST(Extract, RefusesAMemberOverTheSizeCapInsteadOfCuttingIt) {
  const std::string want = "update: 安装包里的 velmora-gui 大于 209715200 字节，拒绝安装";
  for (const std::string fmt : {"zip", "tar.gz"}) {
    std::string archive = MakeArchive(fmt, {{Entry::kFile, "velmora-gui", "", kMaxSize + 1}});
    ASSERT_LT(archive.size(), 2u << 20);  // zeros compress well
    auto got = Extract(archive, "p." + fmt, "velmora-gui");
    ASSERT_FALSE(got) << fmt;
    EXPECT_EQ(got.error().text(), want) << fmt;
  }
}

TEST_F(TempDir, WriteProgramMakesAnExecutableWhateverTheUmask) {
  mode_t old = ::umask(077);
  auto st = detail::WriteProgram(dir_ / "prog.new", "#!/bin/sh\n");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(fs::status(dir_ / "prog.new").permissions(), fs::perms(0755));
  EXPECT_EQ(slurp(dir_ / "prog.new"), "#!/bin/sh\n");

  auto bad = detail::WriteProgram(dir_ / "missing" / "prog.new", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().FindCode(), ENOENT);
}

TEST_F(TempDir, SwapKeepsTheOldProgramBesideTheNewOne) {
  const std::string prog = dir_ / "velmora-gui";
  spit(prog, "OLD");
  spit(prog + ".old", "OLDER");  // left from an install before
  spit(prog + ".new", "NEW");
  auto st = Swap(prog, prog + ".new");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(slurp(prog), "NEW");
  EXPECT_EQ(slurp(prog + ".old"), "OLD");
  EXPECT_FALSE(fs::exists(prog + ".new"));

  // The new file vanished: the program stays as it was, nothing is left over.
  auto gone = Swap(prog, prog + ".new");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("update: 无法替换 " + prog + ": ", 0), 0u)
      << gone.error().text();
  EXPECT_EQ(slurp(prog), "NEW");
  EXPECT_FALSE(fs::exists(prog + ".old"));

  // No program to move aside: the new file is removed.
  const std::string none = dir_ / "absent";
  spit(none + ".new", "NEW");
  auto missing = Swap(none, none + ".new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("update: 无法替换 " + none + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(none + ".new"));
}

TEST(ExtractAll, TakesEveryRegularFileByBaseNameInOrder) {
  for (const std::string fmt : {"zip", "tar.gz"}) {
    auto parts = ExtractAll(MakeArchive(fmt, {{Entry::kDir, "d/", ""},
                                              {Entry::kFile, "velmora-gui.exe", "GUI"},
                                              {Entry::kSymlink, "link.dll", "/bin/sh"},
                                              {Entry::kFile, "sub/velmora-cli.exe", "CLI"},
                                              {Entry::kFile, "Loader.dll", ""}}),
                            "r." + fmt);
    ASSERT_TRUE(parts) << fmt << ": " << parts.error().text();
    ASSERT_EQ(parts->size(), 3u) << fmt;
    EXPECT_EQ((*parts)[0].name, "velmora-gui.exe");
    EXPECT_EQ((*parts)[0].bytes, "GUI");
    EXPECT_EQ((*parts)[1].name, "velmora-cli.exe");
    EXPECT_EQ((*parts)[1].bytes, "CLI");
    EXPECT_EQ((*parts)[2].name, "Loader.dll");
    EXPECT_EQ((*parts)[2].bytes, "");
  }
  struct Case {
    std::vector<Entry> entries;
    const char* want;
  } cases[] = {
      {{{Entry::kFile, "a/x.exe", "1"}, {Entry::kFile, "b/x.exe", "2"}},
       "update: 安装包里有两个 x.exe"},
      {{{Entry::kFile, ".hidden", "1"}}, "update: 安装包里的文件名 \".hidden\" 不合法"},
      {{{Entry::kFile, "a.exe", "", kMaxSize / 2 + 1}, {Entry::kFile, "b.exe", "", kMaxSize / 2}},
       "update: 安装包解开后大于 209715200 字节，拒绝安装"},
  };
  for (const auto& c : cases) {
    auto got = ExtractAll(MakeArchive("zip", c.entries), "r.zip");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The whole installation in place: every file swapped, a file the release
// adds put there; a failure part-way puts back every file already swapped,
// takes away the added one and leaves no .new behind.
TEST_F(TempDir, InstallPartsSwapsEveryFileOrPutsAllBack) {
  const std::string gui = dir_ / "velmora-gui", cli = dir_ / "velmora-cli",
                    dll = dir_ / "loader.dll";
  spit(gui, "GUI 1");
  spit(cli, "CLI 1");
  std::vector<Part> release = {
      {"loader.dll", "DLL 2"}, {"velmora-gui", "GUI 2"}, {"velmora-cli", "CLI 2"}};

  // The second swap fails: its .old is a folder with something in it.
  fs::create_directories(cli + ".old/kept");
  auto st = InstallParts(gui, "velmora-gui", release);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("update: 无法替换 " + cli + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(slurp(gui), "GUI 1");
  EXPECT_EQ(slurp(cli), "CLI 1");
  EXPECT_FALSE(fs::exists(dll));
  for (const auto& f : {gui, cli, dll}) EXPECT_FALSE(fs::exists(f + ".new")) << f;
  EXPECT_FALSE(fs::exists(gui + ".old"));
  fs::remove_all(cli + ".old");

  // The program may have another name than the member that replaces it.
  const std::string renamed = dir_ / "my-velmora";
  fs::rename(gui, renamed);
  st = InstallParts(renamed, "velmora-gui", release);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(slurp(renamed), "GUI 2");
  EXPECT_EQ(slurp(cli), "CLI 2");
  EXPECT_EQ(slurp(dll), "DLL 2");
  EXPECT_EQ(slurp(renamed + ".old"), "GUI 1");
  EXPECT_EQ(slurp(cli + ".old"), "CLI 1");
  EXPECT_FALSE(fs::exists(dll + ".old"));
  EXPECT_FALSE(fs::exists(gui));

  // Nothing written when a file cannot be: the folder is left as it was.
  fs::remove(renamed + ".old");
  fs::remove(cli + ".old");
  fs::create_directories(dll + ".new/kept");
  st = InstallParts(renamed, "velmora-gui", {{"velmora-cli", "CLI 3"}, {"loader.dll", "DLL 3"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("update: 写不进 " + dir_.string() + ": ", 0), 0u)
      << st.error().text();
  EXPECT_EQ(slurp(cli), "CLI 2");
  EXPECT_FALSE(fs::exists(cli + ".new"));
  EXPECT_FALSE(fs::exists(cli + ".old"));
}

TEST_F(TempDir, CleanupRemovesBothSideFilesAndIgnoresMissingOnes) {
  const std::string prog = dir_ / "velmora-gui";
  spit(prog, "P");
  spit(prog + ".old", "O");
  spit(prog + ".new", "N");
  EXPECT_TRUE(Cleanup(prog));
  EXPECT_TRUE(fs::exists(prog));
  EXPECT_FALSE(fs::exists(prog + ".old"));
  EXPECT_FALSE(fs::exists(prog + ".new"));
  EXPECT_TRUE(Cleanup(prog));  // nothing left to remove
  EXPECT_TRUE(fs::exists(prog));
  // A side file that will not go (here a folder in its place) is reported,
  // so the start tries again.
  fs::create_directories(prog + ".old/kept");
  EXPECT_FALSE(Cleanup(prog));
  fs::remove_all(prog + ".old");
  EXPECT_TRUE(Cleanup(prog));
}

TEST_F(TempDir, RestartStartsTheProgramWithOurArgumentsAndDoesNotWait) {
  const std::string out = dir_ / "args";
  const std::string prog = dir_ / "prog";
  // It also lists its open descriptors: only 0, 1 and 2 may come from us.
  spit(prog, "#!/bin/sh\nsleep 0.2\nls /proc/$$/fd > " + out + ".fds\nprintf '%s\\n' \"$@\" > " +
                 out + ".tmp\nmv " + out + ".tmp " + out + "\n");
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leak, 3);
  fs::permissions(prog, fs::perms(0755));
  auto t0 = std::chrono::steady_clock::now();
  auto st = Restart(prog);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

  // Our own arguments, without the program name.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string want;
  size_t first = all.find('\0');
  for (size_t i = first + 1; i < all.size(); ++i) want += all[i] == '\0' ? '\n' : all[i];
  if (want.empty()) want = "\n";  // printf prints one empty line for no arguments

  for (int i = 0; i < 100 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(slurp(out), want);
  ::close(leak);
  std::string fds = slurp(out + ".fds");
  // The shell itself may hold one descriptor of its own (the script, 10+).
  for (const char* n : {"3\n", "4\n", "5\n"}) {
    EXPECT_EQ(("\n" + fds).find(std::string("\n") + n), std::string::npos) << fds;
  }

  auto bad = Restart(dir_ / "no-such-program");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().FindCode(), ENOENT);
}

TEST(ProgramPath, IsThisTestBinaryResolved) {
  std::string p = ProgramPath();
  EXPECT_EQ(p, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(detail::DirOf(p), fs::path(p).parent_path().string());
  EXPECT_EQ(detail::DirOf("prog"), ".");
  EXPECT_EQ(detail::DirOf("/prog"), "/");
}

}  // namespace
}  // namespace velmora::update
