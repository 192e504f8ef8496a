// The report document check: limits checked in one pass before parsing,
// the fields a report must have.
#include <gtest/gtest.h>

#include "center/reports.h"

namespace velmora::center {
namespace {

// Feeds report texts to CheckReport, which returns the title and verdict fields of a valid
// document and an error otherwise, and to JsonWithinLimits, which judges size and nesting alone.
TEST(CenterReports, CheckReport) {
  const std::string ok = R"({"schema":"velmora/v1","title":"T","node":{"id":"n"},"tests":[],)"
                         R"("verdict":{"kind":"ok","title":"正常"}})";
  auto s = CheckReport(ok);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->title, "T");
  EXPECT_EQ(s->kind, "ok");
  EXPECT_EQ(s->verdictTitle, "正常");
  // From the second schema row on, the texts are valid JSON, so what refuses them is a missing
  // field or a wrong type.
  for (const char* bad :
       {"", "{", "null", "[]", R"({"schema":"velmora/v2"})",
        R"({"schema":1,"node":{},"tests":[],"verdict":{}})",
        R"({"schema":"velmora/v1","tests":[],"verdict":{}})",
        R"({"schema":"velmora/v1","node":{},"tests":{},"verdict":{}})",
        R"({"schema":"velmora/v1","node":{},"tests":[3],"verdict":{}})",
        R"({"schema":"velmora/v1","node":{},"tests":[],"verdict":[]})",
        R"({"schema":"velmora/v1","node":{},"tests":[],"verdict":{},"title":5})"}) {
    auto r = CheckReport(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(CenterReports, JsonLimitsCountKeysAndDepthPerObject) {
  // object(2) gives {"k0":[1,{}],"k1":[1,{}]}: the nested values add depth but no keys, so the key
  // count is exactly the argument.
  auto object = [](int keys) {
    std::string s = "{";
    for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[1,{}]";
    return s + "}";
  };
  // Pairs sit on both sides of each limit: 256 keys pass and 257 fail, 64 nested arrays pass and
  // 65 fail. Unfinished or empty text fails too.
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {object(256), true},
      {object(257), false},
      {"[" + object(256) + "," + object(256) + "]", true},  // the cap is per object
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},
      {"{\"a\":", false},
      {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(JsonWithinLimits(k.text), k.within) << k.text.substr(0, 40);
}

}  // namespace
}  // namespace velmora::center
