// velmora-release: keys, signing and its refusals, on real files.
#include "release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/archives.h"
#include "update/sign.h"
#include "update/update.h"

namespace velmora::release {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Entry;
using velmora::testing::MakeArchive;

// Runs the release tool's commands in process on real files in a temporary folder and checks exit
// codes, messages and the files left behind. Setup makes a key with keygen and packs a small
// archive; the tests sign it, read the result back with update::Parse, and spoil one argument or
// one archive byte to see the release refused. Every run replaces the captured output and error
// text, so a test must read them before its next run.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora_release_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(run({"keygen", key()}), 0) << err_;
    pub_ = out_.substr(0, out_.find('\n'));
    archive_ = (dir_ / "velmora-gui-20270101000000-linux-amd64.tar.gz").string();
    // The temporary stream closes at the end of this statement, so the archive is complete on disk
    // before a test signs it.
    std::ofstream(archive_, std::ios::binary)
        << MakeArchive("tar.gz", {{Entry::kFile, "velmora-gui", "#!/bin/sh\necho new\n"}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int rc = release::Run(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return rc;
  }
  std::string key() const { return (dir_ / "release.key").string(); }
  // A complete command that succeeds as it stands. --out and its folder must stay last, because a
  // later test inserts a second --file just before them.
  std::vector<std::string> signArgs(const std::string& member = "velmora-gui") const {
    return {"sign",
            "--key",
            key(),
            "--stamp",
            "20270101000000",
            "--version",
            "v0.12.20270101000000",
            "--notes",
            "更快",
            "--published",
            "2027-01-01T08:00:00+08:00",
            "--file",
            "app=gui,os=linux,arch=amd64,member=" + member + ",path=" + archive_,
            "--out",
            (dir_ / "dl").string()};
  }

  fs::path dir_;
  std::string pub_, archive_, out_, err_;
};

TEST_F(ReleaseTool, KeygenWritesAPrivateFileAndPrintsOnlyThePublicKey) {
  EXPECT_EQ(pub_.size(), 64u);
  EXPECT_EQ(update::DecodeKey(pub_).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = slurp(key());
  EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);

  // Never overwrites a key.
  EXPECT_EQ(run({"keygen", key()}), 1);
  EXPECT_EQ(slurp(key()), pem);

  // Works from the private key file, and must arrive at the same public key that keygen printed.
  ASSERT_EQ(run({"pubkey", key()}), 0);
  EXPECT_EQ(out_, pub_ + "\n");
}

TEST_F(ReleaseTool, SignPublishesArchivesAndAManifestTheClientAccepts) {
  ASSERT_EQ(run(signArgs()), 0) << err_;
  const std::string pem = slurp(key());
  // Skips the PEM header line, which is no secret, and takes 40 characters of the key's body to
  // search for in the output.
  const std::string secret = pem.substr(pem.find('\n') + 1, 40);
  EXPECT_EQ(out_.find(secret), std::string::npos);  // the key never shows
  EXPECT_EQ(err_.find(secret), std::string::npos);

  const fs::path copied = dir_ / "dl" / fs::path(archive_).filename();
  ASSERT_TRUE(fs::exists(copied));
  const std::string bytes = slurp(copied);
  EXPECT_EQ(bytes, slurp(archive_));

  auto m = update::Parse(slurp(dir_ / "dl" / "update.json"), update::DecodeKey(pub_));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->stamp, "20270101000000");
  EXPECT_EQ(m->version, "v0.12.20270101000000");
  EXPECT_EQ(m->notes, "更快");
  EXPECT_EQ(m->published, "2027-01-01T08:00:00+08:00");
  auto f = m->For("gui", "linux", "amd64");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, copied.filename().string());
  EXPECT_EQ(f->member, "velmora-gui");
  // Size and digest are compared with the copied file's own bytes, since that copy is what the
  // manifest describes.
  EXPECT_EQ(f->size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(f->sha256, update::Sha256Hex(bytes));

  ASSERT_EQ(run({"verify", "--pubkey", pub_, (dir_ / "dl" / "update.json").string()}), 0);
  auto other = update::GenerateKey();
  ASSERT_TRUE(other);
  EXPECT_EQ(run({"verify", "--pubkey", other->publicHex, (dir_ / "dl" / "update.json").string()}),
            1);
  // Exit code 1 also stands for other failures, so the message has to show that the signature was
  // the cause.
  EXPECT_NE(err_.find("更新清单签名无效"), std::string::npos);
}

TEST_F(ReleaseTool, RefusesReleasesNoClientCouldInstall) {
  auto with = [&](std::vector<std::string> args, const std::string& flag, const std::string& v) {
    // Stopping one short of the end keeps args[i + 1] in range, and writing the bound as a sum
    // avoids wrapping below zero on an empty list.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) args[i + 1] = v;
    }
    return args;
  };
  const std::string fileFlag = "--file";
  // Exit code 2 goes with arguments refused as they stand, such as month 13 or a member with a
  // folder in its name. Code 1 goes with a missing key or archive, a member the archive lacks, and
  // notes that are not UTF-8.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {"member not in the archive", signArgs("velmora-cli"), 1},
      {"member in a folder", signArgs("bin/velmora-gui"), 2},
      {"stamp not a time", with(signArgs(), "--stamp", "20271301000000"), 2},
      {"stamp short", with(signArgs(), "--stamp", "2027"), 2},
      {"published not RFC 3339", with(signArgs(), "--published", "yesterday"), 2},
      {"file entry without arch",
       with(signArgs(), fileFlag, "app=gui,os=linux,member=velmora-gui,path=" + archive_), 2},
      {"archive missing",
       with(signArgs(), fileFlag,
            "app=gui,os=linux,arch=amd64,member=velmora-gui,path=/nonexistent.tar.gz"),
       1},
      {"key missing", with(signArgs(), "--key", (dir_ / "none.key").string()), 1},
      {"notes not UTF-8", with(signArgs(), "--notes", "caf\xe9"), 1},
      {"no command", {}, 2},
      {"unknown command", {"publish"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.rc) << c.what << ": " << err_;
    EXPECT_FALSE(err_.empty()) << c.what;
    // A refusal must leave no manifest. The rows share one folder, so a file left by one would
    // also fail the rows after it.
    EXPECT_FALSE(fs::exists(dir_ / "dl" / "update.json")) << c.what;
  }
  // A Windows zip whose member reads but whose other file is damaged: the
  // Windows client takes every file, so no release is made of it.
  const std::string zip = (dir_ / "velmora-0.12.20270101000000-windows-amd64.zip").string();
  std::string bytes =
      MakeArchive("zip", {{Entry::kFile, "velmora-gui.exe", "MZ gui"},
                          {Entry::kFile, "velmora-cli.exe", std::string(4096, 'c')}});
  // Finds the second entry's local header; starting at 4 steps over the signature of the first, at
  // offset 0.
  const size_t second = bytes.find("PK\x03\x04", 4);
  ASSERT_NE(second, std::string::npos);
  // A zip local header has 30 fixed bytes, then the name and the extra field, whose lengths stand
  // at offsets 26 and 28. Reading the low byte of each is enough for lengths under 256:
  // velmora-cli.exe gives 15, so the data starts at second + 45 plus the extra field.
  const size_t data = second + 30 + static_cast<unsigned char>(bytes[second + 26]) +
                      static_cast<unsigned char>(bytes[second + 28]);
  ASSERT_LT(data, bytes.size());
  // XOR with a nonzero value is certain to change the byte, whatever it held, while the file keeps
  // its length and the first entry stays intact.
  bytes[data] = static_cast<char>(bytes[data] ^ 0x55);
  std::ofstream(zip, std::ios::binary) << bytes;
  auto windows = with(signArgs(), fileFlag,
                      "app=gui,os=windows,arch=amd64,member=velmora-gui.exe,path=" + zip);
  EXPECT_EQ(run(windows), 1) << err_;
  EXPECT_NE(err_.find(zip), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "dl" / "update.json"));

  // The same system twice is a mistake, not a choice.
  auto twice = signArgs();
  twice.insert(twice.end() - 2,
               {"--file", "app=gui,os=linux,arch=amd64,member=velmora-gui,path=" + archive_});
  EXPECT_EQ(run(twice), 2);
}

}  // namespace
}  // namespace velmora::release
