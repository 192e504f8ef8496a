// The window's pure pieces: event scripts run in a real JavaScript engine,
// browser URL screening and the built-in page files.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/assets.h"
#include "gui/shell.h"

namespace velmora::gui {
namespace {

using nlohmann::json;

// Runs an event script in a fresh JavaScript context whose page bridge
// records what it is handed, and returns [name, args] as JSON.
json Deliver(const std::string& script) {
  JSCContext* ctx = jsc_context_new();
  const char* prelude =
      "var got = null; var window = { velmora: { deliver: function (n, a) { got = JSON.stringify([n, a]); } } };";
  g_object_unref(jsc_context_evaluate(ctx, prelude, -1));
  JSCValue* r = jsc_context_evaluate(ctx, script.c_str(), static_cast<gssize>(script.size()));
  g_object_unref(r);
  JSCException* ex = jsc_context_get_exception(ctx);
  EXPECT_EQ(ex, nullptr) << (ex ? jsc_exception_get_message(ex) : "");
  JSCValue* got = jsc_context_evaluate(ctx, "got", -1);
  json out;
  if (jsc_value_is_string(got)) {
    char* s = jsc_value_to_string(got);
    out = json::parse(s);
    g_free(s);
  }
  g_object_unref(got);
  g_object_unref(ctx);
  return out;
}

TEST(EventScript, DeliversNameAndArgumentsIntact) {
  struct Case {
    std::string name;
    json args;
    json want;  // the listener parameters as the page sees them
  };
  const std::string hostile = "\");alert(1);(\"</script><script>x</script>\\\u2028\u2029'`${1}";
  const Case cases[] = {
      {"phase", json::array({"测量 TCP/8080 下行 （1/4）"}), json::array({"测量 TCP/8080 下行 （1/4）"})},
      {"phase", json::array({""}), json::array({""})},
      {"sample", json::array({{{"t_ms", 200}, {"mbps", 91.25}, {"total_mb", 2.18}}}),
       json::array({{{"t_ms", 200}, {"mbps", 91.25}, {"total_mb", 2.18}}})},
      {"update", json::array({500, 0}), json::array({500, 0})},
      // A lone value is one parameter.
      {"phase", json("就绪"), json::array({"就绪"})},
      {"phase", json::array({hostile}), json::array({hostile})},
      {hostile, json::array({1}), json::array({1})},
  };
  for (const auto& c : cases) {
    std::string script = EventScript(c.name, c.args);
    for (unsigned char ch : script) ASSERT_LT(ch, 0x80) << script;  // plain ASCII
    json got = Deliver(script);
    ASSERT_TRUE(got.is_array()) << script;
    EXPECT_EQ(got[0], c.name);
    EXPECT_EQ(got[1], c.want) << script;
  }
}

TEST(EventScript, BrokenUtf8IsReplacedNotFatal) {
  std::string bad = "ok\xff\xfe";
  json got = Deliver(EventScript("phase", json::array({bad})));
  ASSERT_TRUE(got.is_array());
  EXPECT_EQ(got[1][0], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(BrowserURL, OnlyPlainHttpAndHttps) {
  const std::pair<const char*, bool> cases[] = {
      {"https://center.example/r/abc123", true},
      {"http://127.0.0.1:8088/r/x?y=1", true},
      {"HTTPS://CENTER.EXAMPLE/", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velmora://app/index.html", false},
      {"--help", false},
      {"https://a.example/ --x", false},
      {"https://a.example/\n", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsBrowserURL(url), want) << url;
}

TEST(PageAssets, ServesThePageAndLogoOnly) {
  auto index = FindAsset("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->data.find("<html lang=\"zh-CN\">"), std::string_view::npos);
  EXPECT_NE(index->data.find("</html>"), std::string_view::npos);  // whole file, not cut
  EXPECT_EQ(FindAsset("/index.html")->data, index->data);
  auto logo = FindAsset("/logo.svg");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->mime, "image/svg+xml");
  EXPECT_NE(logo->data.find("viewBox=\"0 0 71.28 20.33\""), std::string_view::npos);
  for (const char* p : {"/x", "/../index.html", "index.html/", "/logo.svg/.."}) {
    EXPECT_FALSE(FindAsset(p).has_value()) << p;
  }
}

// Every file the page names (stylesheets, the entry module and each module it
// imports, in turn) is built in with the type the browser needs: a module
// served under another type does not run.
TEST(PageAssets, EveryReferencedFileIsServedWithItsType) {
  const std::string index(FindAsset("/index.html")->data);
  std::vector<std::string> pending, seen;
  static const std::regex kRef(R"re((?:src|href)="([a-z0-9_-]+\.(?:js|css))")re");
  static const std::regex kImport(R"re(from '\./([a-z0-9_-]+\.js)')re");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), kRef); it != std::sregex_iterator(); ++it) {
    pending.push_back((*it)[1]);
  }
  EXPECT_GE(pending.size(), 3u) << "tokens.css, style.css and main.js";
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    auto asset = FindAsset("/" + name);
    ASSERT_TRUE(asset.has_value()) << name;
    const bool js = name.ends_with(".js");
    EXPECT_EQ(asset->mime, js ? "text/javascript" : "text/css") << name;
    if (!js) continue;
    const std::string text(asset->data);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kImport); it != std::sregex_iterator(); ++it) {
      pending.push_back((*it)[1]);
    }
  }
  EXPECT_GE(seen.size(), 12u);
  EXPECT_NE(FindAsset("/tokens.css")->data.find("--ok: #"), std::string_view::npos);

  // Scripts come from files only: the policy allows no inline script, and
  // the page has none.
  std::smatch csp;
  ASSERT_TRUE(std::regex_search(index, csp, std::regex(R"re(Content-Security-Policy"\s+content="([^"]*)")re")));
  EXPECT_NE(csp[1].str().find("script-src 'self'"), std::string::npos) << csp[1];
  EXPECT_EQ(csp[1].str().find("unsafe-inline"), std::string::npos) << csp[1];
  static const std::regex kScript(R"re(<script(?![^>]*\ssrc=)[^>]*>)re");
  EXPECT_FALSE(std::regex_search(index, kScript));
}

}  // namespace
}  // namespace velmora::gui
