// The signed envelope: what is accepted and every way a tampered or malformed
// one is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/sign.h"
#include "update/update.h"

namespace velmora::update {
namespace {

// Builds signed update envelopes, spoils them in one place at a time and checks that Parse returns
// either the manifest or the exact error message. The fixture supplies a fresh key pair, a sample
// manifest and a way to sign arbitrary text, so the envelope, the signature and the signed content
// can be broken separately. Table tests that need no key follow, for file names, the version
// derived from an offer and the pacing of progress reports.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = GenerateKey();
    ASSERT_TRUE(k) << k.error().text();
    key_ = *k;
    pub_ = DecodeKey(key_.publicHex);
    ASSERT_EQ(pub_.size(), 32u);
  }

  // b.tar.gz and c.tar.gz share app, system and architecture but differ in size, so a lookup
  // returning the last match instead of the first would give 13, not 12.
  static Manifest sample() {
    Manifest m;
    m.version = "v0.12.20270101000000";
    m.stamp = "20270101000000";
    m.published = "2027-01-01T08:00:00+08:00";
    m.notes = "修复若干问题";
    m.files.push_back(
        {"cli", "linux", "amd64", "cli.tar.gz", "velmora-cli", std::string(64, 'a'), 10});
    m.files.push_back(
        {"gui", "linux", "arm64", "a.tar.gz", "velmora-gui", std::string(64, 'b'), 11});
    m.files.push_back(
        {"gui", "linux", "amd64", "b.tar.gz", "velmora-gui", std::string(64, 'c'), 12});
    m.files.push_back(
        {"gui", "linux", "amd64", "c.tar.gz", "velmora-gui", std::string(64, 'd'), 13});
    return m;
  }

  // Signs whatever text it is given, JSON or not. Errors about the content are reached this way,
  // since a payload without a matching signature stops at the signature check.
  std::string signedPayload(const std::string& payload) {
    auto env = SignEnvelope(payload, key_);
    EXPECT_TRUE(env);
    return *env;
  }

  KeyPair key_;
  PublicKey pub_;
};

TEST_F(ManifestTest, AcceptsASignedManifestAndPicksTheFirstMatchingFile) {
  auto env = SignManifest(sample(), key_);
  ASSERT_TRUE(env);
  auto m = Parse(*env, pub_);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "v0.12.20270101000000");
  EXPECT_EQ(m->notes, "修复若干问题");
  ASSERT_EQ(m->files.size(), 4u);

  auto f = m->For("gui", "linux", "amd64");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "b.tar.gz");
  EXPECT_EQ(f->size, 12);
  EXPECT_FALSE(m->For("gui", "linux", "riscv64"));
  EXPECT_FALSE(m->For("GUI", "linux", "amd64"));  // exact match only
  EXPECT_FALSE(m->For("gui", "windows", "amd64"));
}

TEST_F(ManifestTest, RefusesEveryTamperedOrMalformedEnvelope) {
  const std::string good = ToJson(sample()).dump();
  nlohmann::json env = nlohmann::json::parse(signedPayload(good));
  const std::string sig = env["sig"];

  auto with = [](std::string payload, std::string sig) {
    return nlohmann::json{{"payload", std::move(payload)}, {"sig", std::move(sig)}}.dump();
  };
  std::string oneCharChanged = good;
  // Turns the first 2027 into 3027. The payload is still valid JSON with a 14-digit stamp, so the
  // signature alone can tell that it changed.
  oneCharChanged[oneCharChanged.find("20270101000000")] = '3';
  auto otherKey = GenerateKey();
  ASSERT_TRUE(otherKey);
  std::string byOtherKey = SignEnvelope(good, *otherKey).value();
  std::string upperSig = sig;
  for (auto& c : upperSig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string badSig = "update: 更新清单签名无效，拒绝更新";
  const std::string badStamp = "update: 更新清单的版本戳 ";
  // A payload that is not a string is a format error even though no valid signature comes with it,
  // so the envelope's shape is checked before the signature. A missing signature counts as an
  // invalid one, not as bad format. Content errors need a properly signed payload, and a refused
  // stamp is repeated in the message with its own quotes escaped.
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // the whole message, or its beginning when ending in ": "
  } cases[] = {
      {"one character of payload changed", with(oneCharChanged, sig), badSig},
      {"signature cut to 126 digits", with(good, sig.substr(0, 126)), badSig},
      {"signature one byte longer", with(good, sig + "00"), badSig},
      {"signature not hex", with(good, std::string(127, 'a') + "g"), badSig},
      {"no signature", nlohmann::json{{"payload", good}}.dump(), badSig},
      {"signed by another key", byOtherKey, badSig},
      {"envelope not JSON", "<html>not found</html>", "update: 更新清单格式不对: "},
      {"envelope an array", "[1,2]", "update: 更新清单格式不对: "},
      {"payload not a string", R"({"payload": {"stamp": "1"}, "sig": ""})",
       "update: 更新清单格式不对: "},
      {"signed payload not JSON", signedPayload("{version:"), "update: 更新清单内容不对: "},
      {"signed size as text",
       signedPayload(R"({"stamp":"20270101000000","files":[{"size":"12"}]})"),
       "update: 更新清单内容不对: "},
      {"signed size fractional",
       signedPayload(R"({"stamp":"20270101000000","files":[{"size":1.5}]})"),
       "update: 更新清单内容不对: "},
      {"signed stamp too short", signedPayload(R"({"stamp":"2027010100000"})"),
       badStamp + "\"2027010100000\" 不对"},
      {"signed stamp with a quote", signedPayload(R"({"stamp":"2027\"0101000000"})"),
       badStamp + "\"2027\\\"0101000000\" 不对"},
      {"signed stamp missing", signedPayload(R"({"version":"v1"})"), badStamp + "\"\" 不对"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.body, pub_);
    ASSERT_FALSE(m) << c.what;
    const std::string& text = m.error().text();
    // A want ending in ": " is matched as a prefix, and the text must then go on to give a cause.
    // The size is tested first because size() - 2 would wrap round on a shorter string.
    if (c.want.size() >= 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.what << ": " << text;
      EXPECT_GT(text.size(), c.want.size()) << c.what << ": the cause is missing";
    } else {
      EXPECT_EQ(text, c.want) << c.what;
    }
  }
  // Hex digits in upper case are still the same signature.
  EXPECT_TRUE(Parse(with(good, upperSig), pub_));
}

// The envelope is validly signed, so the refusals come from the key alone. DecodeKey gives an
// empty key for text that is too short, not hex, or 66 digits long (33 bytes instead of 32), and
// Parse answers that with its own message, not the invalid-signature one.
TEST_F(ManifestTest, WithoutAReleaseKeyNothingVerifies) {
  auto env = SignManifest(sample(), key_);
  ASSERT_TRUE(env);
  for (const char* hex :
       {"", "abcd", "zz", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00"}) {
    PublicKey k = DecodeKey(hex);
    EXPECT_TRUE(k.empty()) << hex;
    auto m = Parse(*env, k);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "update: 客户端没有编入发布公钥，无法验证更新");
  }
  EXPECT_EQ(DecodeKey(key_.publicHex), pub_);
}

// A dot is refused at the start, which covers both .hidden and .., but allowed inside, as in
// velmora.gui. Both slash directions are refused.
TEST(PlainName, Table) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {
      {"velmora-gui", true}, {"velmora-gui-20270101-linux-amd64.tar.gz", true},
      {"", false},           {".hidden", false},
      {"..", false},         {"a/b", false},
      {"a\\b", false},       {"velmora.gui", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << c.name;
}

TEST(EntryVersion, TheOffersVersionWhenItNamesItsStampElseThisLinesNumbers) {
  struct Case {
    const char* version;
    const char* stamp;
    const char* entry;
  } cases[] = {
      {"v0.12.20270101000000", "20270101000000", "0.12.20270101000000"},
      {"v1.3.20270101000000", "20270101000000", "1.3.20270101000000"},
      {"0.13.20270101000000", "20270101000000", "0.13.20270101000000"},
      // Not that form, or another stamp: this build's major and minor.
      {"v0.12.20260101000000", "20270101000000", "0.12.20270101000000"},
      {"velmora 2027", "20270101000000", "0.12.20270101000000"},
      {"v0.x.20270101000000", "20270101000000", "0.12.20270101000000"},
      {"", "20270101000000", "0.12.20270101000000"},
  };
  for (const auto& c : cases) {
    Available a;
    a.version = c.version;
    a.stamp = c.stamp;
    EXPECT_EQ(EntryVersion(a), c.entry) << c.version;
  }
}

TEST(ProgressCounter, ReportsFirstReadThenAtMostEvery200msAndAtTheEnd) {
  TimePoint now{};
  std::vector<std::pair<int64_t, int64_t>> calls;
  ProgressCounter c(
      1000, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, [&] { return now; });
  c.Read(100, false);  // first read: reported
  now += milliseconds(150);
  c.Read(100, false);  // too soon
  now += milliseconds(60);
  c.Read(100, false);  // 210 ms after the first report
  now += milliseconds(10);
  c.Read(0, true);  // end of stream: always
  // The clock moves only when the test moves it. At 150 ms the count is 200 and goes unreported;
  // at 210 ms it is 300 and is reported; the end, just 10 ms later, is reported despite the short
  // gap. Calls carry the running count, not the size of one read.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(int64_t{100}, int64_t{1000}));
  EXPECT_EQ(calls[1], std::make_pair(int64_t{300}, int64_t{1000}));
  EXPECT_EQ(calls[2], std::make_pair(int64_t{300}, int64_t{1000}));
  EXPECT_EQ(c.count(), 300);

  ProgressCounter silent(5, nullptr);  // no function: counts only
  silent.Read(5, true);
  EXPECT_EQ(silent.count(), 5);
}

}  // namespace
}  // namespace velmora::update
