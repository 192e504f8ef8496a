// App against a scripted center for the answers the real one never gives:
// garbage, errors with and without text, oversized and hanging replies, and
// which requests carry the saved token.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "base/net.h"
#include "centerclient/account.h"
#include "centerclient/client.h"
#include "support/app_probe.h"

namespace velmora {
namespace {

using nlohmann::json;

// A center on loopback whose every answer the test sets.
class FakeCenter {
 public:
  FakeCenter() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeCenter() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers method+path with status and body (JSON content type); hangSec
  // delays the answer. Records each request's Authorization header.
  void On(const std::string& method, const std::string& path, int status, std::string body,
          int hangSec = 0) {
    auto h = [this, status, body, hangSec, path](const httplib::Request& req,
                                                 httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back({path, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.body});
      }
      if (hangSec > 0) std::this_thread::sleep_for(std::chrono::seconds(hangSec));
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    };
    if (method == "GET") {
      srv_.Get(path, h);
    } else {
      srv_.Post(path, h);
    }
  }
  // Answers a POST to path with body, sent at about bytesPerSec.
  void Trickle(const std::string& path, std::string body, size_t bytesPerSec) {
    srv_.Post(path, [body, bytesPerSec](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/json", [body, bytesPerSec](size_t off, httplib::DataSink& sink) {
            if (off >= body.size()) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            size_t n = std::min(std::max<size_t>(1, bytesPerSec / 10), body.size() - off);
            return sink.write(body.data() + off, n);
          });
    });
  }
  struct Seen {
    std::string path, auth, contentType, body;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class FakeCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-fake-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  app::App makeApp() {
    app::AppOptions o;
    o.defaultCenter = "http://127.0.0.1:1";
    o.nodeListLimit = seconds(1);
    o.publishLimit = seconds(1);
    return app::App(o);
  }
  // Gives the app a last report: a run that stops after resolving nothing
  // cannot, so store one directly.
  static void giveReport(app::App& a) {
    report::StashInput in;
    in.nodeId = "n1";
    in.durSec = 5;
    in.streams = 2;
    in.rateMbps = 50;
    app::AppProbe::setLast(a, report::Stash(in));
  }
  std::string dir_;
};

const char* kNodes = R"([{"id":"HK-1","host":"127.0.0.1","waiting":3,
  "last_seen":"2099-01-01T00:00:00Z"}, {"id":"old","host":"127.0.0.1","last_seen":"2001-01-01T00:00:00Z"}])";

TEST_F(FakeCenterTest, NodeListAnswers) {
  FakeCenter c;
  c.On("GET", "/api/nodes", 200, kNodes);
  FakeCenter down;
  down.On("GET", "/api/nodes", 503, "");
  FakeCenter garbage;
  garbage.On("GET", "/api/nodes", 200, "<html>not json</html>");
  FakeCenter slow;
  slow.On("GET", "/api/nodes", 200, kNodes, 3);

  auto a = makeApp();
  auto list = a.ListNodes(c.base() + "//");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(report::Online((*list)[0], SysNow()));
  EXPECT_FALSE(report::Online((*list)[1], SysNow()));
  EXPECT_EQ(c.seen().back().path, "/api/nodes");
  // The page's form of the list: the record's keys, each written, and online.
  auto page = a.Call("ListNodes", json::array({c.base()}));
  ASSERT_TRUE(page.ok()) << page.error().text();
  for (const char* key : {"id", "name", "region", "host", "mode", "ports", "reserved", "control",
                          "online", "web_host", "web_ready", "busy", "waiting"}) {
    EXPECT_TRUE((*page)[1].contains(key)) << key << " " << page->dump();
  }
  EXPECT_EQ((*page)[0]["id"], "HK-1");
  EXPECT_EQ((*page)[0]["online"], true);
  EXPECT_EQ((*page)[0]["waiting"], 3);
  EXPECT_EQ((*page)[1]["online"], false);
  EXPECT_EQ((*page)[1]["reserved"], "");
  // Listing is a lookup only: the center in use stays.
  const std::string before = app::AppProbe::center(a);

  auto r = a.ListNodes(down.base());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "中心 " + down.base() + " 没有给出节点列表（回答 503 Service Unavailable）");
  EXPECT_EQ(app::AppProbe::center(a), before);

  r = a.ListNodes(garbage.base());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("中心 " + garbage.base() + " 发来的节点列表无法解读：", 0), 0u)
      << r.error().text();

  auto t0 = Clock::now();
  r = a.ListNodes(slow.base());
  ASSERT_FALSE(r.ok());
  // A center too slow to answer is not one that cannot be reached.
  EXPECT_EQ(r.error().text().rfind("中心 " + slow.base() + " 没有及时回应（等待超时", 0), 0u)
      << r.error().text();
  EXPECT_LT(Clock::now() - t0, seconds(3));

  // Lookups: case, offline, missing; a run asks for the list once, and the
  // center it ran on (as typed) becomes the one in use.
  auto where = app::AppProbe::nodeOf(a, c.base(), "hk-1");
  ASSERT_TRUE(where.ok()) << where.error().text();
  EXPECT_EQ(where->Host, "127.0.0.1");
  size_t asked = c.seen().size();
  app::QuickArgs quick;
  quick.center = c.base() + "//";
  quick.node = "OLD";
  EXPECT_EQ(a.RunQuick(quick).Error, "节点 old 已失联");
  EXPECT_EQ(c.seen().size(), asked + 1);
  EXPECT_EQ(app::AppProbe::center(a), c.base() + "//");
  app::ProtoArgs proto;
  proto.center = c.base();
  proto.node = "n\"x";
  EXPECT_EQ(a.RunProto(proto).Error, "中心里没有节点 \"n\\\"x\"");
  EXPECT_EQ(c.seen().size(), asked + 2);
  // A TLS-wrapped custom run reads the certificate name and the address from
  // the same answer.
  FakeCenter certs;
  certs.On("GET", "/api/nodes", 200,
           R"([{"id":"t1","host":"127.0.0.1","web_host":"t1.example","web_ready":true,
                "last_seen":"2001-01-01T00:00:00Z"}])");
  app::CustomArgs custom;
  custom.center = certs.base();
  custom.node = "t1";
  custom.tcp = "443";
  custom.dirs = "down";
  custom.wrap = "tls";
  EXPECT_EQ(a.RunCustom(custom).Error, "节点 t1 已失联");
  EXPECT_EQ(certs.seen().size(), 1u);
  proto.center = certs.base();
  proto.node = "t1";
  EXPECT_EQ(a.RunProto(proto).Error, "节点 t1 已失联");
  EXPECT_EQ(certs.seen().size(), 2u);

  // The queue line asks the center for the run's node.
  std::vector<std::string> phases;
  a.Startup({[&](const std::string& name, const json& args) {
               if (name == "phase") phases.push_back(args[0]);
             },
             nullptr, nullptr});
  app::AppProbe::beginRun(a, c.base(), "hk-1");
  app::AppProbe::queued(a)(milliseconds(12400));
  app::AppProbe::beginRun(a, down.base(), "hk-1");
  app::AppProbe::queued(a)(milliseconds(12400));
  EXPECT_EQ(phases,
            (std::vector<std::string>{"节点正在服务另一组测试，排队中（含你共 3 组在等）… 12s",
                                      "节点正在服务另一组测试，排队中… 12s"}));
}

TEST_F(FakeCenterTest, PublishRepliesAndToken) {
  FakeCenter ok500;
  ok500.On("GET", "/api/nodes", 200, "[]");
  ok500.On("POST", "/api/reports", 500, R"({"url":"/r/abc"})");
  FakeCenter refuses;
  refuses.On("GET", "/api/nodes", 200, "[]");
  refuses.On("POST", "/api/reports", 400, R"({"error":"报告太大"})");
  FakeCenter huge;
  huge.On("GET", "/api/nodes", 200, "[]");
  huge.On("POST", "/api/reports", 200,
          R"({"url":"/r/big","pad":")" + std::string(70 << 10, 'x') + R"("})");
  FakeCenter slow;
  slow.On("GET", "/api/nodes", 200, "[]");
  slow.On("POST", "/api/reports", 200, R"({"url":"/r/late"})", 3);

  auto a = makeApp();
  auto r = a.Publish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "还没有可发布的结果");
  giveReport(a);

  // Signed in to another center: no token goes out.
  ASSERT_TRUE(
      centerclient::Account::Save({"https://other.example", "a@b", "secret", SysNow()}).ok());
  app::AppProbe::beginRun(a, ok500.base() + "/", "n1");
  r = a.Publish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, ok500.base() + "/r/abc");
  auto seen = ok500.seen().back();
  EXPECT_EQ(seen.path, "/api/reports");
  EXPECT_EQ(seen.auth, "");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(json::parse(seen.body)["public"], true);
  EXPECT_TRUE(app::AppProbe::last(a)->Public);

  // Signed in to this center (typed differently): the token goes out.
  ASSERT_TRUE(centerclient::Account::Save({ok500.base() + "/", "a@b", "secret", SysNow()}).ok());
  ASSERT_TRUE(a.Publish().ok());
  EXPECT_EQ(ok500.seen().back().auth, "Bearer secret");

  app::AppProbe::beginRun(a, refuses.base(), "n1");
  r = a.Publish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "报告太大");

  app::AppProbe::beginRun(a, huge.base(), "n1");
  r = a.Publish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "中心返回 200 OK");

  app::AppProbe::beginRun(a, slow.base(), "n1");
  auto t0 = Clock::now();
  r = a.Publish();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - t0, seconds(3));
}

// Publishing gives up on a center that moves fewer than 300 bytes a second
// for the stall time (here 1 s), not on one that is merely slow: a big report
// on a slow line must get through however long it takes.
TEST_F(FakeCenterTest, PublishOutlastsASlowCenterButNotAStalledOne) {
  const std::string reply = R"({"url":"/r/slow","pad":")" + std::string(1500, 'x') + R"("})";
  FakeCenter slow;  // 1,000 bytes a second: about 1.6 s for the answer
  slow.On("GET", "/api/nodes", 200, "[]");
  slow.Trickle("/api/reports", reply, 1000);
  FakeCenter crawling;  // 100 bytes a second
  crawling.On("GET", "/api/nodes", 200, "[]");
  crawling.Trickle("/api/reports", reply, 100);

  auto a = makeApp();
  giveReport(a);
  app::AppProbe::beginRun(a, slow.base(), "n1");
  auto t0 = Clock::now();
  auto r = a.Publish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, slow.base() + "/r/slow");
  EXPECT_GT(Clock::now() - t0, milliseconds(1300));  // longer than the stall time

  app::AppProbe::beginRun(a, crawling.base(), "n1");
  t0 = Clock::now();
  r = a.Publish();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("300"), std::string::npos) << r.error().text();
  EXPECT_LT(Clock::now() - t0, seconds(5));  // the whole answer would take 16 s
}

// A code is sent only when the center says so: a captive portal's page, an
// empty or other answer with status 200 is a failure naming the center and
// what it answered.
TEST_F(FakeCenterTest, CodeSentOnlyWhenTheCenterSaysSo) {
  struct Case {
    const char* body;
    bool sent;
    const char* shown;  // part of the message
  } cases[] = {
      {R"({"sent":true})", true, ""},
      {"<html>\n<head><title>Wi-Fi 登录</title></head>\n<body>请先登录</body></html>", false,
       "200 OK，<html> <head><title>Wi-Fi 登录</title>"},
      {"", false, "200 OK，没有内容"},
      {"{}", false, "200 OK，{}"},
      {R"({"sent":false})", false, R"(200 OK，{"sent":false})"},
      {R"({"sent":"yes"})", false, R"({"sent":"yes"})"},
      {"\x1b[2Jcleared", false, "\\x1b[2Jcleared"},
  };
  auto a = makeApp();
  a.Startup({nullptr, nullptr, nullptr});
  for (const auto& k : cases) {
    FakeCenter c;
    c.On("POST", "/api/auth/start", 200, k.body);
    Status st = a.LoginStart(c.base(), "ann@example.com");
    EXPECT_EQ(st.ok(), k.sent) << k.body;
    if (st.ok()) continue;
    const std::string text = st.error().text();
    EXPECT_EQ(text.rfind("中心 " + c.base() + " 没有确认验证码已发出，它的回答是：", 0), 0u)
        << text;
    EXPECT_NE(text.find(k.shown), std::string::npos) << text;
  }
  // A long page is cut to its start.
  FakeCenter big;
  big.On("POST", "/api/auth/start", 200, std::string(5000, 'x'));
  Status st = a.LoginStart(big.base(), "ann@example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_LT(st.error().text().size(), 400u);
  EXPECT_NE(st.error().text().find("…"), std::string::npos);
}

// A center that cannot be reached is named in Chinese before the transfer's
// own text.
TEST_F(FakeCenterTest, UnreachableCenterNamedFirst) {
  std::string center;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);  // its port, closed again
    ASSERT_TRUE(l.ok());
    center = "http://127.0.0.1:" + std::to_string(l->port());
  }
  auto a = makeApp();
  a.Startup({nullptr, nullptr, nullptr});
  Status st = a.LoginStart(center, "ann@example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("连不上中心 " + center + "：", 0), 0u) << st.error().text();
}

TEST_F(FakeCenterTest, AccountAnswers) {
  FakeCenter c;
  c.On("POST", "/api/auth/start", 400, R"({"error":"邮箱地址不对"})");
  FakeCenter bare;
  bare.On("POST", "/api/auth/start", 400, "");
  bare.On("POST", "/api/auth/verify", 200, R"({"token":"","email":"a@b"})");
  FakeCenter good;
  good.On("POST", "/api/auth/verify", 200, R"({"token":"t0k","email":"Ann@Example.com"})");
  good.On("POST", "/api/auth/logout", 500, "");
  good.On("POST", "/api/auth/handoff", 200, R"({"url":"/h/once"})");

  auto a = makeApp();
  std::vector<std::string> opened;
  a.Startup({nullptr, [&](const std::string& u) { opened.push_back(u); }, nullptr});
  Status st = a.LoginStart(c.base(), "bad");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "邮箱地址不对");
  EXPECT_EQ(json::parse(c.seen().back().body), json({{"email", "bad"}}));
  st = a.LoginStart(bare.base(), "x@y");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "中心返回 400 Bad Request");
  auto v = a.LoginVerify(bare.base(), "a@b", "123456");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "中心没有返回令牌");

  EXPECT_EQ(a.OpenMyReports(good.base()).error().text(), "未登录");
  v = a.LoginVerify(good.base() + "/", "ann@example.com", "123456");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->Email, "Ann@Example.com");  // the center's spelling is kept
  EXPECT_EQ(v->Center, good.base());
  auto body = json::parse(good.seen().back().body);
  EXPECT_EQ(body["client"], true);
  EXPECT_EQ(body["code"], "123456");
  EXPECT_TRUE(body["label"].get<std::string>().rfind("velmora 桌面版", 0) == 0);

  ASSERT_TRUE(a.OpenMyReports(good.base()).ok());
  EXPECT_EQ(opened, std::vector<std::string>{good.base() + "/h/once"});
  EXPECT_EQ(good.seen().back().auth, "Bearer t0k");

  // Sign-out of another center sends nothing there and still forgets the token.
  size_t before = good.seen().size();
  ASSERT_TRUE(a.Logout(c.base()).ok());
  EXPECT_FALSE(a.Account(good.base()).LoggedIn);
  EXPECT_EQ(good.seen().size(), before);
  // And with nothing saved, nothing is sent and all is well.
  ASSERT_TRUE(a.Logout(good.base()).ok());
  EXPECT_EQ(good.seen().size(), before);

  // A failing center on sign-out: the token is forgotten anyway.
  ASSERT_TRUE(a.LoginVerify(good.base(), "ann@example.com", "1").ok());
  ASSERT_TRUE(a.Logout(good.base()).ok());
  EXPECT_EQ(good.seen().back().path, "/api/auth/logout");
  EXPECT_FALSE(a.Account(good.base()).LoggedIn);
}

}  // namespace
// A center's words reach the terminal and the page as text: its escape
// sequences (a window title, a cleared screen) are shown, never obeyed.
TEST_F(FakeCenterTest, ACentersTextNeverReachesTheTerminalRaw) {
  FakeCenter c;
  c.On("POST", "/api/reports", 400, "{\"error\":\"\\u001b]0;pwned\\u0007\\u001b[2J报告太大\"}");
  FakeCenter url;
  url.On("POST", "/api/reports", 200, "{\"url\":\"/r/x\\u001b[2J\"}");
  centerclient::Client client;
  for (auto* center : {&c, &url}) {
    auto r = centerclient::PublishReport(client, Context::Background(), center->base(), "{}", "",
                                         seconds(5));
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().text();
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
      return ch == 0x1b || ch == 0x07;
    })) << text;
    EXPECT_NE(text.find("\\x1b"), std::string::npos) << text;
  }
}

}  // namespace velmora
