// The window's platform-neutral pieces: the bridge's messages, browser URL
// screening and the built-in page files. Runs on Linux and, in the Windows
// build, under Wine.
#include "gui/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "gui/assets.h"
#include "gui/shell.h"

namespace velmora::gui {
namespace {

using nlohmann::json;

const std::vector<std::string> kMethods = {"ListNodes", "StartRun"};

TEST(Bridge, ReadsCallsAndAnswersWhatItCannotRead) {
  struct Case {
    std::string message;
    bool call;         // a call comes out
    std::string want;  // its method, or the error text answered ("" = no answer)
    json args;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"ListNodes","args":["http://c.example"]})", true, "ListNodes",
       json::array({"http://c.example"})},
      {R"({"id":2,"method":"StartRun"})", true, "StartRun", json::array()},
      {R"({"id":3,"method":"DeleteEverything","args":[]})", false,
       "velmora: unknown method \"DeleteEverything\"", nullptr},
      {R"({"id":4,"method":"listnodes","args":[]})", false, "velmora: unknown method \"listnodes\"",
       nullptr},
      {R"({"id":5,"args":[]})", false, "velmora: unknown method \"\"", nullptr},
      {R"({"id":6,"method":"StartRun","args":{"a":1}})", false,
       "velmora: the arguments of StartRun are not a list", nullptr},
      // Nothing to answer to: no id, not an object, not JSON.
      {R"({"method":"ListNodes","args":[]})", false, "", nullptr},
      {R"({"id":"7","method":"ListNodes"})", false, "", nullptr},
      {R"([1,2])", false, "", nullptr},
      {"{\"id\":8,\"method\":\"ListNodes\"", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    std::string reply = "stale";
    auto call = ReadCall(c.message, kMethods, &reply);
    ASSERT_EQ(call.has_value(), c.call) << c.message;
    if (c.call) {
      EXPECT_EQ(call->method, c.want);
      EXPECT_EQ(call->args, c.args) << c.message;
      EXPECT_EQ(reply, "");
      continue;
    }
    if (c.want.empty()) {
      EXPECT_EQ(reply, "") << c.message;
      continue;
    }
    json r = json::parse(reply);
    EXPECT_EQ(r["id"], json::parse(c.message)["id"]) << c.message;
    EXPECT_EQ(r["error"], c.want) << c.message;
    EXPECT_FALSE(r.contains("result"));
  }
}

TEST(Bridge, AnswersAndEventsTravelIntactAsAscii) {
  const std::string hostile = "\");alert(1);(\"</script><script>x</script>\\\u2028\u2029'`${1}";
  const json results[] = {json::array({"测量 TCP/8080 下行 （1/4）"}), json(nullptr),
                          json{{"t_ms", 200}, {"mbps", 91.25}}, json(hostile), json::array()};
  for (const auto& r : results) {
    std::string text = AnswerMessage(17, r);
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << text;
    json got = json::parse(text);
    EXPECT_EQ(got["id"], 17);
    EXPECT_EQ(got["result"], r);
  }
  json err = json::parse(AnswerMessage(2.5, Error::New("节点不可达 " + hostile)));
  EXPECT_EQ(err["id"], 2.5);
  EXPECT_EQ(err["error"], "节点不可达 " + hostile);
  EXPECT_EQ(json::parse(AnswerMessage(3, Error::New("")))["error"],
            "error");  // a rejection always has a text

  struct Event {
    std::string name;
    json args, want;
  };
  const Event events[] = {
      {"phase", json::array({"测量"}), json::array({"测量"})},
      {"update", json::array({500, 0}), json::array({500, 0})},
      {"phase", json("就绪"), json::array({"就绪"})},  // a lone value is one parameter
      {hostile, json::array({hostile}), json::array({hostile})},
      {"phase", json::array({"ok\xff\xfe"}),
       json::array({"ok\xEF\xBF\xBD\xEF\xBF\xBD"})},  // broken UTF-8
  };
  for (const auto& e : events) {
    std::string text = EventMessage(e.name, e.args);
    for (unsigned char ch : text) ASSERT_LT(ch, 0x80) << text;
    json got = json::parse(text);
    EXPECT_EQ(got["event"], e.name);
    EXPECT_EQ(got["args"], e.want);
  }
  // The delivering script carries the message as one JSON string literal.
  std::string script = DeliverScript(EventMessage("phase", json::array({hostile})));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      script, m, std::regex(R"(window\.velmora&&window\.velmora\.deliver\((".*")\);)")));
  EXPECT_EQ(json::parse(json::parse(m[1].str()).get<std::string>())["args"][0], hostile);
}

TEST(Bridge, ScriptBindsEveryMethodOverItsChannel) {
  const std::vector<std::string> methods = {"ListNodes", "Odd\"Name</script>"};
  std::string webkit = BridgeScript(methods, Channel::kWebKit);
  std::string webview2 = BridgeScript(methods, Channel::kWebView2);
  for (const auto* s : {&webkit, &webview2}) {
    EXPECT_NE(s->find(json(methods).dump(-1, ' ', true)), std::string::npos);
    for (unsigned char ch : *s) ASSERT_LT(ch, 0x80);
  }
  EXPECT_NE(webkit.find("window.webkit.messageHandlers.velmora.postMessage"), std::string::npos);
  EXPECT_EQ(webkit.find("chrome.webview"), std::string::npos);
  EXPECT_NE(webview2.find("window.chrome.webview.postMessage"), std::string::npos);
  EXPECT_NE(webview2.find("window.chrome.webview.addEventListener('message'"), std::string::npos);
  EXPECT_EQ(webview2.find("messageHandlers"), std::string::npos);
}

// The header a web view sends with the page and the page's own <meta> state
// one policy.
TEST(Bridge, PagePolicyMatchesThePage) {
  const std::string index(FindAsset("/index.html")->data);
  std::smatch csp;
  ASSERT_TRUE(std::regex_search(index, csp,
                                std::regex(R"re(Content-Security-Policy"\s+content="([^"]*)")re")));
  EXPECT_EQ(csp[1].str(), kPageCSP);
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
  for (auto it = std::sregex_iterator(index.begin(), index.end(), kRef);
       it != std::sregex_iterator(); ++it) {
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
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kImport);
         it != std::sregex_iterator(); ++it) {
      pending.push_back((*it)[1]);
    }
  }
  EXPECT_GE(seen.size(), 12u);
  EXPECT_NE(FindAsset("/tokens.css")->data.find("--ok: #"), std::string_view::npos);

  // Scripts come from files only: the policy allows no inline script, and
  // the page has none.
  std::smatch csp;
  ASSERT_TRUE(std::regex_search(index, csp,
                                std::regex(R"re(Content-Security-Policy"\s+content="([^"]*)")re")));
  EXPECT_NE(csp[1].str().find("script-src 'self'"), std::string::npos) << csp[1];
  EXPECT_EQ(csp[1].str().find("unsafe-inline"), std::string::npos) << csp[1];
  static const std::regex kScript(R"re(<script(?![^>]*\ssrc=)[^>]*>)re");
  EXPECT_FALSE(std::regex_search(index, kScript));
}

}  // namespace
}  // namespace velmora::gui
