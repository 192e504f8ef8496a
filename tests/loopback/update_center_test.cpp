// The update check and install against the real center serving a release
// folder over HTTP and HTTPS, with releases signed by a test key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "support/archives.h"
#include "support/center_proc.h"
#include "support/peers.h"
#include "support/redirector.h"
#include "update/sign.h"
#include "update/update.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Entry;
using velmora::testing::MakeArchive;

// Drives Check and Apply as a client would: a test publishes a signed manifest and its archive
// into a running center's folder, lets Check turn the manifest into an offer, then hands the offer
// to Apply and looks at the program on disk and the exact error text. The center processes, the
// signing key and the root folder live for the whole suite, while SetUp rebuilds the install
// folder and the target before a test starts. Publishing has to come before checking, and changes
// made before or after signing decide which refusal is reached.
constexpr const char* kOurStamp = "20260101000000";
// A year later than kOurStamp, so publish() offers something newer by default. Both stamps have
// the 14 digits that the check insists on.
constexpr const char* kNewStamp = "20270101000000";

// A missing file reads as an empty string, so comparing the result with the expected program text
// also fails when the file is gone.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream closes on return, so the content is written out before the
// next request asks the center for it.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// One center for the whole suite; every test publishes into its folder.
class UpdateCenter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmora_update_center_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = new fs::path(tmpl);
    // mkdtemp creates the folder with mode 0700, and a child that gave up root could not even pass
    // through it to the install folder.
    fs::permissions(*root_, fs::perms(0755));  // reachable for the unprivileged child below
    plain_ = new velmora::testing::CenterProc();
    // This center has a download folder of its own. publish() writes only to the plain center's,
    // so a test that wants HTTPS has to copy the files over.
    tls_ = new velmora::testing::CenterProc(velmora::testing::CenterOptions{.tls = true});
    ASSERT_TRUE(plain_->ok() && tls_->ok());
    auto k = GenerateKey();
    ASSERT_TRUE(k);
    key_ = new KeyPair(*k);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    fs::remove_all(*root_);
    delete root_;
    delete key_;
  }

  void SetUp() override {
    // An empty folder is what makes the center answer 404 until a test publishes. Only the plain
    // center's folder is emptied here.
    for (auto& e : fs::directory_iterator(dl())) fs::remove_all(e.path());
    install_ = *root_ / "install";
    // Also removes the ".old" copy that a successful install in an earlier test left beside the
    // program.
    fs::remove_all(install_);
    fs::create_directories(install_);
    program_ = (install_ / "velmora-gui").string();
    spit(program_, "OLD PROGRAM");
    fs::permissions(program_, fs::perms(0755));
    target_.stamp = kOurStamp;
    // The public half of the key that publish() signs with, so a manifest fails verification only
    // when a test changes the envelope, the signer or this field.
    target_.key = DecodeKey(key_->publicHex);
    target_.os = "linux";
    target_.arch = "amd64";
  }

  static std::string url() { return plain_->baseUrl(); }
  static fs::path dl() { return plain_->dlDir(); }

  // A release with one gui archive for linux/amd64 holding `program` in a
  // sub-folder; `edit` may change the manifest before it is signed.
  Manifest publish(const std::string& program = "NEW PROGRAM",
                   const std::function<void(Manifest&)>& edit = nullptr,
                   const std::string& name = "velmora-gui-20270101000000-linux-amd64.tar.gz") {
    // The program sits in a sub-folder while the manifest gives the bare member name, so Apply has
    // to find it below the top of the archive.
    std::string archive = MakeArchive(
        "tar.gz", {{Entry::kDir, "velmora/", ""}, {Entry::kFile, "velmora/velmora-gui", program}});
    spit(dl() / name, archive);
    Manifest m;
    m.version = "v0.12.20270101000000";
    m.stamp = kNewStamp;
    m.published = "2027-01-01T09:30:00+08:00";
    m.notes = "更快的上传";
    // A decoy for another processor, listed first. The matching amd64 entry must stay last,
    // because the tests' edits reach it through files.back() and pop_back().
    m.files.push_back(
        {"gui", "linux", "arm64", "other.tar.gz", "velmora-gui", std::string(64, '0'), 1});
    m.files.push_back({"gui", "linux", "amd64", name, "velmora-gui", Sha256Hex(archive),
                       static_cast<int64_t>(archive.size())});
    // Editing before signing keeps the signature valid, so a refusal then comes from the
    // manifest's content. An edit that points to another archive must also set its hash and size,
    // which were computed above.
    if (edit) edit(m);
    auto env = SignManifest(m, *key_);
    EXPECT_TRUE(env);
    spit(dl() / "update.json", *env);
    return m;
  }

  // The result has three states: an error, success with an empty optional (nothing to offer), and
  // success with an offer. That is why callers test both a and *a.
  Expected<std::optional<Available>> check(const std::string& center = url()) {
    return Check(Context::Background(), center, "gui", target_);
  }

  // Beyond the content, this looks for the two side files of an install: ".new", and ".old", which
  // holds the replaced program.
  void expectProgramUntouched() {
    EXPECT_EQ(slurp(program_), "OLD PROGRAM");
    EXPECT_FALSE(fs::exists(program_ + ".new"));
    EXPECT_FALSE(fs::exists(program_ + ".old"));
  }

  static fs::path* root_;
  static velmora::testing::CenterProc* plain_;
  static velmora::testing::CenterProc* tls_;
  static KeyPair* key_;
  fs::path install_;
  std::string program_;
  Target target_;
};

fs::path* UpdateCenter::root_ = nullptr;
velmora::testing::CenterProc* UpdateCenter::plain_ = nullptr;
velmora::testing::CenterProc* UpdateCenter::tls_ = nullptr;
KeyPair* UpdateCenter::key_ = nullptr;

TEST_F(UpdateCenter, OffersANewerReleaseWithItsTimeInTheDisplayZone) {
  publish();
  // Trailing slashes of the center are cut before the path goes on.
  auto a = check(url() + "//");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->version, "v0.12.20270101000000");
  EXPECT_EQ((*a)->published, "2027-01-01 09:30");
  EXPECT_EQ((*a)->notes, "更快的上传");
  EXPECT_EQ((*a)->file.arch, "amd64");
  // The center was given with two trailing slashes, yet the download address has a single one
  // before "dl".
  EXPECT_EQ((*a)->url, url() + "/dl/velmora-gui-20270101000000-linux-amd64.tar.gz");

  // Published in UTC and shown eight hours later; a text that is not a time
  // is shown as it came.
  publish("NEW PROGRAM", [](Manifest& m) { m.published = "2027-01-01T20:15:00Z"; });
  a = check();
  ASSERT_TRUE(a && *a);
  // 20:15 plus eight hours passes midnight, so the date moves to 2 January along with the clock.
  EXPECT_EQ((*a)->published, "2027-01-02 04:15");
  publish("NEW PROGRAM", [](Manifest& m) { m.published = "元旦"; });
  a = check();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->published, "元旦");
}

TEST_F(UpdateCenter, OffersNothingWhenThereIsNoNewerReleaseForThisSystem) {
  auto none = check();  // nothing published: 404
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  struct Case {
    const char* what;
    std::function<void(Manifest&)> edit;
  } cases[] = {
      {"same stamp", [](Manifest& m) { m.stamp = kOurStamp; }},
      {"older stamp", [](Manifest& m) { m.stamp = "20251231235959"; }},
      {"only another processor", [](Manifest& m) { m.files.pop_back(); }},
      {"only another system", [](Manifest& m) { m.files.back().os = "windows"; }},
      {"only another client", [](Manifest& m) { m.files.back().app = "cli"; }},
  };
  // These manifests are all correctly signed, so the expected result is success without an offer,
  // not an error. Each round overwrites update.json, so nothing carries over from the case before.
  for (const auto& c : cases) {
    publish("NEW PROGRAM", c.edit);
    auto a = check();
    ASSERT_TRUE(a) << c.what << ": " << a.error().text();
    EXPECT_FALSE(*a) << c.what;
  }
}

TEST_F(UpdateCenter, ADevelopmentBuildNeverAsks) {
  publish();
  // Empty, too short, and the right length with a letter at the end: a stamp needs 14 characters
  // and all of them digits.
  for (const char* stamp : {"", "2027", "2026010100000x"}) {
    target_.stamp = stamp;
    // Not even an unreachable center is tried.
    auto a = Check(Context::Background(), "http://127.0.0.1:1", "gui", target_);
    ASSERT_FALSE(a) << stamp;
    // Trying port 1 would have given the "连不上中心" message instead, so this text shows that the
    // stamp is checked before any connection.
    EXPECT_EQ(a.error().text(), "开发版不自动更新");
  }
}

TEST_F(UpdateCenter, RefusesTamperedManifestsAndBadNames) {
  const std::string badSig = "update: 更新清单签名无效，拒绝更新";
  // Changes the envelope after signing and leaves the other fields as they were, so payload and
  // signature no longer belong together.
  auto rewrite = [&](const std::function<void(nlohmann::json&)>& f) {
    auto env = nlohmann::json::parse(slurp(dl() / "update.json"));
    f(env);
    spit(dl() / "update.json", env.dump());
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"one character of payload changed",
       [&] {
         publish();
         rewrite([](nlohmann::json& e) {
           std::string p = e["payload"];
           // Turns the first stamp found, 20270101000000, into 30270101000000. The payload keeps
           // its length and form, so only the signature can give the change away.
           p[p.find("20270101000000")] = '3';
           e["payload"] = p;
         });
       },
       badSig},
      {"signature cut to 126 digits",
       [&] {
         publish();
         rewrite([](nlohmann::json& e) { e["sig"] = e["sig"].get<std::string>().substr(0, 126); });
       },
       badSig},
      {"signed by another key",
       [&] {
         publish();
         auto other = GenerateKey();
         auto env = nlohmann::json::parse(slurp(dl() / "update.json"));
         // The same payload signed again: the envelope is well formed and its signature matches,
         // but not under the key in target_.
         spit(dl() / "update.json", SignEnvelope(env["payload"], *other).value());
       },
       badSig},
      {"stamp not 14 digits",
       [&] { publish("NEW PROGRAM", [](Manifest& m) { m.stamp = "2027-01-01"; }); },
       "update: 更新清单的版本戳 \"2027-01-01\" 不对"},
      {"member with a backslash",
       [&] {
         // The signature is valid here, so the name check is what refuses. The message quotes the
         // archive's name even though the member is at fault.
         publish("NEW PROGRAM", [](Manifest& m) { m.files.back().member = "bin\\velmora-gui"; });
       },
       "update: 更新清单里的文件名 \"velmora-gui-20270101000000-linux-amd64.tar.gz\" 不合法"},
      {"name beginning with a dot",
       [&] {
         publish("NEW PROGRAM", [](Manifest& m) { m.files.back().name = ".velmora.tar.gz"; });
       },
       "update: 更新清单里的文件名 \".velmora.tar.gz\" 不合法"},
      {"name with a folder",
       [&] { publish("NEW PROGRAM", [](Manifest& m) { m.files.back().name = "../x.tar.gz"; }); },
       "update: 更新清单里的文件名 \"../x.tar.gz\" 不合法"},
      {"not an envelope", [&] { spit(dl() / "update.json", "<html></html>"); },
       "update: 更新清单格式不对: "},
  };
  for (const auto& c : cases) {
    c.make();
    auto a = check();
    ASSERT_FALSE(a) << c.what;
    // A wanted text ending in a space is only the beginning of the message, as the parser's own
    // words follow it. The others must match in full.
    if (c.want.back() == ' ') {
      EXPECT_EQ(a.error().text().rfind(c.want, 0), 0u) << c.what << ": " << a.error().text();
    } else {
      EXPECT_EQ(a.error().text(), c.want) << c.what;
    }
  }

  // Without a release key nothing verifies.
  publish();
  target_.key.clear();
  auto a = check();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "update: 客户端没有编入发布公钥，无法验证更新");
}

TEST_F(UpdateCenter, HttpsChecksTheCertificate) {
  publish();
  for (const char* f : {"update.json", "velmora-gui-20270101000000-linux-amd64.tar.gz"}) {
    // The signature does not cover the center's address, so the same signed files serve from the
    // other center unchanged.
    fs::copy_file(dl() / f, fs::path(tls_->dlDir()) / f, fs::copy_options::overwrite_existing);
  }
  target_.caFile = tls_->caFile();
  auto a = check(tls_->baseUrl());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(*a);

  target_.caFile.clear();  // the test CA is not among the system roots
  // The release is the one just accepted and only the CA file differs, so this refusal comes from
  // the certificate.
  auto refused = check(tls_->baseUrl());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("update: 连不上中心: ", 0), 0u) << refused.error().text();

  auto down = check("http://127.0.0.1:1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().rfind("update: 连不上中心: ", 0), 0u) << down.error().text();
}

// A center that moved, or whose downloads a mirror serves, is followed there
// (the manifest is signed and the archive checked, so the redirect needs no
// trust); a redirect from HTTPS down to plain HTTP is not.
TEST_F(UpdateCenter, FollowsRedirectsButNeverFromHttpsToHttp) {
  publish();
  velmora::testing::Redirector moved(url());
  auto a = check(moved.base());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(*a);
  // The offer's address was built from the redirector's base, so the download is redirected as
  // well, which makes the count of two below.
  auto path = Apply(Context::Background(), **a, nullptr, Install{program_, ""});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(slurp(program_), "NEW PROGRAM");
  EXPECT_EQ(moved.served(), 2);  // the manifest and the archive

  velmora::testing::Redirector down(url(), true);
  target_.caFile = down.caFile();
  auto refused = check(down.base());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("update: 连不上中心: ", 0), 0u) << refused.error().text();
  // The message names the scheme, which tells a refused redirect from a failed certificate check.
  // The one request served below shows that the HTTPS connection itself worked.
  EXPECT_NE(refused.error().text().find("\"http\""), std::string::npos) << refused.error().text();
  EXPECT_EQ(down.served(), 1);
}

TEST_F(UpdateCenter, InstallsTheNewProgramAndReportsProgress) {
  std::string big(3 << 20, '\0');  // enough for several reads
  uint32_t x = 7;
  // Zeros would compress to a few kilobytes and arrive at once. This generator gives bytes that
  // hardly compress, and the fixed start value gives the same 3 MiB on each run. The unsigned
  // arithmetic wraps by definition, and the top byte is taken because the low bits repeat soonest.
  for (auto& c : big) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  publish(big);
  auto a = check();
  ASSERT_TRUE(a && *a);

  std::vector<std::pair<int64_t, int64_t>> seen;
  auto path = Apply(
      Context::Background(), **a,
      [&](int64_t done, int64_t total) { seen.emplace_back(done, total); }, Install{program_, ""});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, program_);
  EXPECT_EQ(slurp(program_), big);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  // Apply keeps the replaced program beside the new one. It stays there until Cleanup removes it
  // below.
  EXPECT_EQ(slurp(program_ + ".old"), "OLD PROGRAM");
  EXPECT_FALSE(fs::exists(program_ + ".new"));

  const int64_t size = (*a)->file.size;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(size, size));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, size);
    // Progress may repeat a value but must not go back, and the last call has to report the full
    // size.
    if (i > 0) EXPECT_GE(seen[i].first, seen[i - 1].first);
  }

  Cleanup(program_);
  EXPECT_FALSE(fs::exists(program_ + ".old"));
  EXPECT_EQ(slurp(program_), big);
}

TEST_F(UpdateCenter, RefusesEveryBadDownloadAndLeavesTheProgramAlone) {
  struct Case {
    const char* what;
    // The offer is altered after Check has verified the manifest, so Apply meets these values
    // directly and its own checks have to catch them.
    std::function<void(Available&)> make;  // after a good release was published and offered
    std::string want;                      // whole message, or its beginning when ending in ": "
  } cases[] = {
      {"size 0",
       [](Available& a) {
         a.file.size = 0;
         // Nothing answers at this address, so getting the size message shows that the size is
         // judged before connecting.
         a.url = "http://127.0.0.1:1/x";
       },
       "update: 安装包大小 0 不合理"},
      {"size over the cap", [](Available& a) { a.file.size = kMaxSize + 1; },
       "update: 安装包大小 209715201 不合理"},
      {"short download", [](Available& a) { a.file.size += 10; },
       ""},  // filled in below: depends on the size
      {"long download", [](Available& a) { a.file.size -= 10; }, ""},
      {"SHA-256 mismatch",
       [](Available& a) { a.file.sha256[0] = a.file.sha256[0] == 'a' ? 'b' : 'a'; },
       "update: 安装包的 SHA-256 与签名清单不符，拒绝安装"},
      {"archive missing on the center", [](Available& a) { a.url += ".missing"; },
       "update: 下载返回 HTTP 404"},
      {"center down", [](Available& a) { a.url = "http://127.0.0.1:1/x.tar.gz"; },
       "update: 下载失败: "},
  };
  for (auto& c : cases) {
    publish();
    auto a = check();
    ASSERT_TRUE(a && *a) << c.what;
    Available offer = **a;
    const int64_t real = offer.file.size;
    c.make(offer);
    std::string want = c.want;
    if (want.empty()) {
      // Take a real size of 150. With 160 in the offer, all 150 bytes arrive and the message says
      // 150 against 160. With 140 in the offer, reading stops one byte past the limit, so it says
      // 141 against 140.
      want = "update: 下载大小 " + std::to_string(std::min(real, offer.file.size + 1)) +
             "，清单写的是 " + std::to_string(offer.file.size);
    }
    auto got = Apply(Context::Background(), offer, nullptr, Install{program_, ""});
    ASSERT_FALSE(got) << c.what;
    // The length is tested first because size() - 2 would wrap around for a shorter string.
    if (want.size() > 2 && want.substr(want.size() - 2) == ": ") {
      EXPECT_EQ(got.error().text().rfind(want, 0), 0u) << c.what << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), want) << c.what;
    }
    expectProgramUntouched();
  }
}

TEST_F(UpdateCenter, RefusesArchivesWithoutTheProgram) {
  struct Case {
    const char* what;
    std::string name;
    std::string archive;
    std::string want;
  } cases[] = {
      {"unknown ending", "velmora-gui.tgz",
       MakeArchive("tar.gz", {{Entry::kFile, "velmora-gui", "NEW"}}),
       "update: 不认识的安装包格式 \"velmora-gui.tgz\""},
      {"member missing", "velmora-gui.zip",
       MakeArchive("zip",
                   {{Entry::kDir, "velmora-gui/", ""}, {Entry::kFile, "velmora-cli", "NEW"}}),
       "update: 安装包里没有 velmora-gui"},
      {"not an archive", "velmora-gui.tar.gz", "just some text, signed all the same",
       "update: 安装包打不开: "},
  };
  for (const auto& c : cases) {
    spit(dl() / c.name, c.archive);
    // Hash and size are those of the odd archive, so the download passes its checks and the
    // refusal comes from the name's ending or from unpacking. In the zip case a folder called
    // velmora-gui is present and must not be taken for the program.
    publish("NEW PROGRAM", [&](Manifest& m) {
      m.files.back().name = c.name;
      m.files.back().sha256 = Sha256Hex(c.archive);
      m.files.back().size = static_cast<int64_t>(c.archive.size());
    });
    auto a = check();
    ASSERT_TRUE(a && *a) << c.what;
    auto got = Apply(Context::Background(), **a, nullptr, Install{program_, ""});
    ASSERT_FALSE(got) << c.what;
    if (c.want.back() == ' ') {
      EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << c.what << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.what;
    }
    expectProgramUntouched();
  }
}

// Answers a center never gives: a broken-off download and a server error.
TEST_F(UpdateCenter, ABrokenTransferOrAServerErrorIsNamed) {
  auto answer = [](const std::string& reply) {
    // The reply is captured by value because the returned handler outlives the argument it was
    // made from.
    return [reply](TcpConn& c, int) {
      // The request is read before answering, since closing a socket with unread input can reset
      // the connection and lose the reply.
      velmora::testing::ReadRequestHead(c);
      (void)c.Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      c.Close();
    };
  };
  velmora::testing::FakeNode broken(
      1, answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part"));
  Available offer;
  // The size equals the announced Content-Length of 1000, so the error must come from the
  // connection ending after 11 bytes of body, not from a size that disagrees with the offer.
  offer.file = {"gui", "linux", "amd64", "p.tar.gz", "velmora-gui", std::string(64, '0'), 1000};
  offer.url = "http://127.0.0.1:" + std::to_string(broken.port()) + "/dl/p.tar.gz";
  auto got = Apply(Context::Background(), offer, nullptr, Install{program_, ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("update: 下载中断: ", 0), 0u) << got.error().text();
  expectProgramUntouched();

  velmora::testing::FakeNode failing(
      1, answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}"));
  auto a = check("http://127.0.0.1:" + std::to_string(failing.port()));
  ASSERT_FALSE(a);
  // Unlike a 404, which counts as nothing published, a 500 is reported as an error.
  EXPECT_EQ(a.error().text(), "update: 中心返回 HTTP 500");
}

// Runs f where the program folder cannot be written: as root (who may write
// anywhere) in a child that has given up root, else here.
std::string withoutWriteAccess(const fs::path& dir, const std::function<std::string()>& f) {
  fs::permissions(dir, fs::perms(0555));
  std::string result;
  // Mode bits do not stop root, so the read-only folder would have no effect without the child
  // process below.
  if (::geteuid() != 0) {
    result = f();
  } else {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    // The child shares only the pipe and the file system with the parent, so f's result travels
    // back as bytes. It leaves through _exit, which skips the exit handlers and the suite's
    // teardown; those belong to the parent.
    if (pid == 0) {
      ::close(fds[0]);
      std::string r;
      // The group has to go first, because after setuid the process may no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        r = "could not drop root";
      } else {
        r = f();
      }
      (void)!::write(fds[1], r.data(), r.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // read returns 0 only when no write end is open, so the parent has to close its own before
    // this loop. Waiting for the child comes after the pipe is drained, so a long message cannot
    // block both sides.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
  }
  // Write access has to return before the folder's content can be removed by the next SetUp or by
  // the suite's teardown.
  fs::permissions(dir, fs::perms(0755));
  return result;
}

TEST_F(UpdateCenter, AnUnwritableProgramFolderIsNamedAndTheProgramStays) {
  publish();
  auto a = check();
  ASSERT_TRUE(a && *a);
  Available offer = **a;
  // The offer is fetched beforehand with full rights, so only Apply runs without write access. The
  // lambda returns plain text because that is what the pipe can carry.
  std::string msg = withoutWriteAccess(install_, [&] {
    auto got = Apply(Context::Background(), offer, nullptr, Install{program_, ""});
    return got ? std::string("installed") : got.error().text();
  });
  EXPECT_EQ(msg.rfind("update: 写不进 " + install_.string() + ": ", 0), 0u) << msg;
  expectProgramUntouched();
}

}  // namespace
}  // namespace velmora::update
