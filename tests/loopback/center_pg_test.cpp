// Two velmora-center processes on one PostgreSQL database behind haproxy: a
// real PostgreSQL server made in a temporary folder (initdb, pg_ctl; as an
// unprivileged user when the test runs as root), both centers started with
// --db, and haproxy balancing between them. What one instance takes in, the
// other serves; limits count across both; killing one with SIGKILL in the
// middle of a burst loses nothing either acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/format.h"
#include "center/store/store.h"
#include "support/center_proc.h"
#include "support/pg_server.h"
#include "support/process.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;
namespace fs = std::filesystem;

const std::string kKey = "node-key-pppppppppppppppp";
const std::string kKey2 = "node-key-qqqqqqqqqqqqqqqq";

Json Parse(const std::string& s) { return Json::parse(s, nullptr, false); }

std::string Report(const std::string& title) {
  return Json{
      {"schema", "velmora/v1"},
      {"id", ""},
      {"created_at", "2026-12-14T16:30:05+08:00"},
      {"source", "gui"},
      {"title", title},
      {"client", {{"version", "0.1.0 (gui)"}, {"os", "linux"}, {"arch", "amd64"}}},
      {"node", {{"id", "hk-1"}, {"host", "198.18.0.2"}}},
      {"egress", Json::object()},
      {"tests",
       {{{"port", 8080},
         {"proto", "tcp"},
         {"dir", "down"},
         {"streams", 2},
         {"dur_ms", 5000},
         {"bytes", 1000},
         {"mbps", 37.8},
         {"observed_port", 8080},
         {"reach", "ok"}}}},
      {"verdict", {{"kind", "ok"}, {"title", "正常"}, {"detail", ""}, {"confidence", "high"}}},
      {"method",
       {{"timing", "t"},
        {"duration_ms", 5000},
        {"streams", 2},
        {"bucket_ms", 100},
        {"rate_limit", "r"},
        {"control_ports", "c"},
        {"clock", "m"}}},
      {"public", true}}
      .dump();
}

// haproxy in front of the given loopback ports: round robin, the client's
// address appended to X-Forwarded-For, dead servers noticed within a
// fraction of a second.
class Balancer {
 public:
  explicit Balancer(const std::vector<int>& ports) {
    const std::string bin = FindProgram({"/usr/sbin/haproxy", "/usr/bin/haproxy"});
    if (bin.empty()) return;
    char tmpl[] = "/tmp/velmora-lb-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = FreeLoopbackPort();
    std::ofstream cfg(dir_ + "/haproxy.cfg");
    cfg << "global\n  maxconn 512\n"
        << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n"
        << "  timeout server 30s\n  option forwardfor\n  option redispatch\n  retries 2\n"
        << "frontend in\n  bind 127.0.0.1:" << port_ << "\n  default_backend centers\n"
        << "backend centers\n  balance roundrobin\n";
    for (size_t i = 0; i < ports.size(); ++i) {
      cfg << "  server c" << i << " 127.0.0.1:" << ports[i] << " check inter 200ms fall 1 rise 2\n";
    }
    cfg.close();
    proc_ = std::make_unique<Child>(
        std::vector<std::string>{bin, "-db", "-f", dir_ + "/haproxy.cfg"}, true);
    // Up when it answers.
    for (int i = 0; i < 100 && proc_->started(); ++i) {
      if (HttpDo("GET", base() + "/api/nodes").status == 200) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~Balancer() {
    if (proc_) proc_->Stop(SIGTERM, 5);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string base() const { return Format("http://127.0.0.1:%d", port_); }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Child> proc_;
  bool ok_ = false;
};

std::string Code(const CenterProc& c, const std::string& email) { return c.LatestCode(email); }

TEST(CenterPostgres, TwoInstancesBehindABalancerShareEverything) {
  PgServer pg;
  if (!pg.ok()) GTEST_SKIP() << "PostgreSQL: " << pg.why();
  if (FindProgram({"/usr/sbin/haproxy", "/usr/bin/haproxy"}).empty()) {
    GTEST_SKIP() << "haproxy not installed (Debian package haproxy)";
  }
  const std::vector<std::string> args = {"--db",       pg.uri(), "--trusted-proxy", "127.0.0.1",
                                         "--code-gap", "0",      "--anon-reports",  "100000"};
  CenterProc a({.nodeKeys = {kKey, kKey2}, .extraArgs = args});
  CenterProc b({.nodeKeys = {kKey, kKey2}, .extraArgs = args});
  ASSERT_TRUE(a.ok()) << a.Log();
  ASSERT_TRUE(b.ok()) << b.Log();
  Balancer lb({a.port(), b.port()});
  ASSERT_TRUE(lb.ok()) << "haproxy did not come up";

  // A node announcing to one is listed by the other.
  Json node = {{"id", "pg-1"}, {"host", "198.18.0.2"}, {"ports", "8080"}, {"control", 8080}};
  ASSERT_EQ(a.Post("/api/nodes/announce", node.dump(), {"Authorization: Bearer " + kKey}).status,
            200);
  bool listed = false;
  for (int i = 0; i < 60 && !listed; ++i) {
    listed = b.Get("/api/nodes").body.find("\"pg-1\"") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(listed) << "the node announced to one instance is not listed by the other";
  // The same list has the same tag on both: a window that fetched it from one
  // gets 304 from the other.
  std::string etag;
  for (int i = 0; i < 60 && etag.empty(); ++i) {
    auto la = a.Get("/api/nodes");
    auto lb2 = b.Get("/api/nodes");
    std::smatch m;
    if (la.body == lb2.body &&
        std::regex_search(la.headers, m, std::regex("ETag: (\"[^\"\r\n]+\")"))) {
      etag = m[1];
    } else {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  ASSERT_FALSE(etag.empty()) << "the two instances never listed the same bytes";
  EXPECT_EQ(b.Get("/api/nodes", {"If-None-Match: " + etag}).status, 304);
  // Its id stays with its key on the other instance too.
  EXPECT_EQ(b.Post("/api/nodes/announce", Json{{"id", "PG-1"}, {"host", "h"}}.dump(),
                   {"Authorization: Bearer " + kKey2})
                .status,
            403);

  // A code requested through one is verified through the other; the token
  // works on both, and logout on one ends it on both.
  ASSERT_EQ(a.Post("/api/auth/start", Json{{"email", "pg@example.com"}}.dump()).status, 200);
  const std::string code = Code(a, "pg@example.com");
  ASSERT_EQ(code.size(), 6u);
  auto v = b.Post(
      "/api/auth/verify",
      Json{{"client", true}, {"code", code}, {"email", "pg@example.com"}, {"label", "x"}}.dump());
  ASSERT_EQ(v.status, 200) << v.body;
  const std::string token = Parse(v.body)["token"];
  auto h = a.Post("/api/auth/handoff", "{}", {"Authorization: Bearer " + token});
  ASSERT_EQ(h.status, 200);
  auto land = b.Get(Parse(h.body)["url"].get<std::string>());
  ASSERT_EQ(land.status, 303);
  const size_t at = land.headers.find("vm_session=");
  ASSERT_NE(at, std::string::npos);
  const std::string cookie = land.headers.substr(at, land.headers.find(';', at) - at);
  EXPECT_EQ(a.Get("/me", {"Cookie: " + cookie}).status, 200);
  EXPECT_EQ(b.Post("/api/auth/logout", "{}", {"Authorization: Bearer " + token}).status, 200);
  EXPECT_EQ(a.Get("/me", {"Cookie: " + cookie}).status, 401);
  EXPECT_EQ(a.Post("/api/auth/handoff", "{}", {"Authorization: Bearer " + token}).status, 401);

  // A report posted through one is read through the other.
  auto pub = a.Post("/api/reports", Report("一号发布"));
  ASSERT_EQ(pub.status, 200);
  const std::string url = Parse(pub.body)["url"];
  auto read = b.Get("/api/reports/" + url.substr(3));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, Report("一号发布"));

  // The per-network code limit counts across both instances: through the
  // balancer (which names the client) 30 of 34 go out, from both instances.
  const int mailsBefore = a.MailCount() + b.MailCount();
  int sent = 0;
  for (int i = 0; i < 34; ++i) {
    auto r = HttpDo("POST", lb.base() + "/api/auth/start",
                    Json{{"email", Format("lb%d@example.com", i)}}.dump(),
                    {"Content-Type: application/json"});
    sent += r.status == 200;
  }
  EXPECT_EQ(sent, 29);  // the code asked for pg@example.com above counts too
  EXPECT_EQ(a.MailCount() + b.MailCount() - mailsBefore, 29);
  EXPECT_GT(a.MailCount(), 1);
  EXPECT_GT(b.MailCount(), 0);

  // One instance killed with SIGKILL in the middle of a burst through the
  // balancer: the other takes the posts that follow and serves every one
  // either acknowledged (what the kill itself loses: CenterDurability).
  ReportBurst burst(lb.base(), [](int t, int i) { return Report(Format("burst %d-%d", t, i)); });
  std::this_thread::sleep_for(milliseconds(1500));
  a.Stop(true);
  const size_t atKill = burst.acked();
  std::this_thread::sleep_for(milliseconds(1500));
  const auto acked = burst.Stop();
  ASSERT_GT(atKill, 5u);
  EXPECT_GT(acked.size(), atKill) << "the other instance took no posts after the kill";
  for (const auto& [u, body] : acked) {
    auto r = b.Get("/api/reports/" + u.substr(3));
    ASSERT_EQ(r.status, 200) << u;
    EXPECT_EQ(r.body, body);
  }
}

// Rate-limit events from two stores on one database, taken at once, never
// let more through than the limit.
TEST(CenterPostgres, LimitsHoldUnderConcurrentStores) {
  PgServer pg;
  if (!pg.ok()) GTEST_SKIP() << "PostgreSQL: " << pg.why();
  auto s1 = center::Store::OpenPostgres(pg.uri(), 4);
  auto s2 = center::Store::OpenPostgres(pg.uri(), 4);
  ASSERT_TRUE(s1.ok()) << s1.error().text();
  ASSERT_TRUE(s2.ok()) << s2.error().text();
  EXPECT_EQ((*s1)->schemaVersion(), 3);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  const center::Limit lim{"shared", 25, 3'600'000'000'000, 0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      center::Store* s = (t % 2 ? *s1 : *s2).get();
      for (int i = 0; i < 10; ++i) {
        auto r = s->Take({lim}, 1'000'000'000'000 + i);
        if (r.ok() && *r) ++allowed;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed, 25);

  // Node ids claimed from two stores at once: one key wins each id.
  std::atomic<int> won{0};
  ts.clear();
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      center::Store* s = (t % 2 ? *s1 : *s2).get();
      report::Node n;
      n.ID = "race";
      n.Host = "h";
      n.LastSeen = SysNow();
      const std::string key = Format("k%d", t);
      auto r = s->ClaimNode(n, key, {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"}, 64);
      if (r.ok() && *r == center::NodeClaim::kOk) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  auto nodes = (*s1)->LoadNodes();
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(nodes->size(), 1u);
}

// Guesses at one address through two instances on one database, from 20
// networks (named by the trusted proxy's X-Forwarded-For): the address's
// cap of 10 tries an hour holds across both.
TEST(CenterPostgres, SignInGuessesCountAcrossInstances) {
  PgServer pg;
  if (!pg.ok()) GTEST_SKIP() << "PostgreSQL: " << pg.why();
  const std::vector<std::string> args = {"--db",      pg.uri(),     "--trusted-proxy",
                                         "127.0.0.1", "--code-gap", "0"};
  CenterProc a({.extraArgs = args});
  CenterProc b({.extraArgs = args});
  ASSERT_TRUE(a.ok()) << a.Log();
  ASSERT_TRUE(b.ok()) << b.Log();
  const std::string victim = "pg-target@example.com";
  ASSERT_EQ(a.Post("/api/auth/start", Json{{"email", victim}}.dump()).status, 200);
  const std::string code = Code(a, victim);
  ASSERT_EQ(code.size(), 6u);
  int checked = 0, locked = 0;
  for (int n = 0; n < 20; ++n) {
    const std::string from = "X-Forwarded-For: 203.0.113." + std::to_string(n + 1);
    for (int i = 0; i < 3; ++i) {
      const std::string wrong = Format("%06d", (std::stoi(code) + 1 + n * 3 + i) % 1000000);
      auto r =
          (i % 2 ? a : b)
              .Post(
                  "/api/auth/verify",
                  Json{{"client", true}, {"code", wrong}, {"email", victim}, {"label", "x"}}.dump(),
                  {from});
      (r.status == 429 ? locked : checked) += 1;
    }
  }
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(locked, 50);
}

// A database that freezes (every process of it stopped with SIGSTOP: its
// kernel still takes connections and bytes, nothing answers) gets clear
// 503s within the statement limit; once it is back, and after it restarts
// (which ends every pooled connection), no request fails.
TEST(CenterPostgres, AFrozenDatabaseAnswers503sAndARestartFailsNoRequest) {
  PgServer pg;
  if (!pg.ok()) GTEST_SKIP() << "PostgreSQL: " << pg.why();
  CenterProc c({.extraArgs = {"--db", pg.uri(), "--db-timeout", "2", "--db-connect-timeout", "2",
                              "--anon-reports", "1000", "--handler-threads", "4"}});
  ASSERT_TRUE(c.ok()) << c.Log();
  // Several pooled connections: publishes at once.
  auto burst = [&](int n, const std::string& tag) {
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    std::mutex mu;
    std::string first;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        auto r = c.Post("/api/reports", Report(Format("%s %d", tag.c_str(), i)));
        if (r.status != 200) {
          ++failed;
          std::lock_guard<std::mutex> lock(mu);
          if (first.empty()) first = Format("%ld %s", r.status, r.body.c_str());
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failed, 0) << tag << ": " << first;
  };
  burst(8, "warm");
  auto url = Parse(c.Post("/api/reports", Report("kept")).body).value("url", "");
  ASSERT_FALSE(url.empty());

  ASSERT_GT(pg.Signal(SIGSTOP), 1);
  for (const char* what : {"publish", "page", "sign-in"}) {
    const auto t0 = steady_clock::now();
    HttpResult r = std::string(what) == "publish" ? c.Post("/api/reports", Report("frozen"))
                   : std::string(what) == "page"
                       ? c.Get(url)
                       : c.Post("/api/auth/start", Json{{"email", "f@example.com"}}.dump());
    const double secs = duration<double>(steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 503) << what << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("数据库暂时连不上"), std::string::npos) << what;
    EXPECT_NE(r.headers.find("Retry-After"), std::string::npos) << what;
    // The statement limit, and as long again to connect afresh.
    EXPECT_LT(secs, 4.5) << what;
  }
  ASSERT_GT(pg.Signal(SIGCONT), 1);
  burst(8, "thawed");

  ASSERT_TRUE(pg.Restart());
  // Every pooled connection was ended by the restart: each is found broken
  // and replaced before its request is sent.
  burst(8, "restarted");
  burst(8, "again");
  EXPECT_EQ(c.Get(url).status, 200);
}

}  // namespace
}  // namespace velmora::testing
