// The real velmora-center over HTTP and HTTPS: node registry and announces,
// reports and their pages, the code sign-in read from the mail folder, hand-off
// links, release files, restarts (clean and kill -9) and hostile requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "measure/measure.h"
#include "node/announce.h"
#include "report/node.h"
#include "support/center_proc.h"
#include "support/peers.h"
#include "support/pg_server.h"
#include "support/process.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// Two valid-looking keys of equal length. Tests that pass both to the center use the second one to
// show that a known key still has no say over an id held by the first.
const std::string kKeyA = "node-key-aaaaaaaaaaaaaaaa";
const std::string kKeyB = "node-key-bbbbbbbbbbbbbbbb";

// Gives the whole header line, because the request helpers take each header as one string. With an
// empty token the line still carries the Bearer scheme, which the announce test uses as a
// malformed case.
std::string Auth(const std::string& token) { return "Authorization: Bearer " + token; }

// The false turns exceptions off: text that is no JSON gives a discarded value whose is_object()
// is false. A broken answer then shows up as a failed expectation and not as an exception out of
// the test.
Json Parse(const std::string& s) { return Json::parse(s, nullptr, false); }

// Yields "" unless the body is an object with a string under "error", so a test that wants a
// non-empty result checks the shape of the refusal as well as its text.
std::string ErrorText(const HttpResult& r) {
  Json j = Parse(r.body);
  // The order matters: contains() must come before operator[], which on a non-const object would
  // insert a null for a missing key and on a number or string would throw.
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : "";
}

// A full record in which just the id, busy and waiting vary. The name is not ASCII, so every
// listing that is compared against it also covers UTF-8 on the way in and out.
std::string NodeBody(const std::string& id, bool busy = false, int waiting = 0) {
  // "waiting" is sent even when it is 0. The announce test depends on that: it sends 0 and expects
  // the key to be absent from the listing.
  Json j = {{"id", id},        {"name", "测试节点"},   {"region", "HK"},     {"host", "198.18.0.2"},
            {"mode", "full"},  {"ports", "8080-8081"}, {"version", "0.1.0"}, {"reserved", "22"},
            {"control", 9000}, {"busy", busy},         {"waiting", waiting}};
  return j.dump();
}

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The result is then empty, so callers must assert the size before they index into it.
std::vector<report::Node> Nodes(const CenterProc& c) {
  auto r = c.Get("/api/nodes");
  EXPECT_EQ(r.status, 200);
  auto list = report::ParseNodeList(r.body);
  EXPECT_TRUE(list.ok()) << r.body;
  return list.ok() ? *list : std::vector<report::Node>{};
}

// A small but complete report document.
Json SampleReport(const std::string& title = "桌面端检测 · hk-1") {
  // Fifty samples 100 ms apart, 0 to 4900 ms. Indexes 0 to 19 run at 95 Mbps and the rest at 9.5,
  // so the rate drops at 20 * 100 = 2000 ms, the 2.0 seconds named in the evidence below. The page
  // test needs this drop to find its knee mark.
  Json samples = Json::array();
  for (int i = 0; i < 50; ++i) {
    samples.push_back({{"t_ms", i * 100}, {"mbps", i < 20 ? 95.0 : 9.5}});
  }
  // Json is the ordered variant, so dump() writes the keys in the order given here. The first test
  // has samples and succeeds, the second has none and times out, so one document exercises both
  // kinds of row on the page.
  return Json{{"schema", "velmora/v1"},
              {"id", ""},
              {"created_at", "2026-12-14T16:30:05.25+08:00"},
              {"source", "gui"},
              {"title", title},
              {"client", {{"version", "0.1.0 (gui)"}, {"os", "linux"}, {"arch", "amd64"}}},
              {"node", {{"id", "hk-1"}, {"host", "198.18.0.2"}}},
              {"egress", Json::object()},
              {"ping",
               {{"sent", 4},
                {"recv", 4},
                {"loss_pct", 0},
                {"min_ms", 1.1},
                {"avg_ms", 1.5},
                {"max_ms", 2.0},
                {"mdev_ms", 0.2}}},
              {"tests",
               {{{"port", 8080},
                 {"proto", "tcp"},
                 {"dir", "down"},
                 {"streams", 2},
                 {"dur_ms", 5000},
                 {"bytes", 1000},
                 {"mbps", 37.8},
                 {"samples", samples},
                 {"observed_port", 8080},
                 {"reach", "ok"}},
                {{"port", 8081},
                 {"proto", "tcp"},
                 {"dir", "down"},
                 {"streams", 2},
                 {"dur_ms", 5000},
                 {"bytes", 0},
                 {"mbps", 0},
                 {"observed_port", 0},
                 {"reach", "timeout"},
                 {"error", "i/o timeout"}}}},
              {"verdict",
               {{"kind", "port_shaping"},
                {"title", "TCP/8080 被单独限速"},
                {"detail", "这个端口先快后慢。"},
                {"confidence", "high"},
                {"evidence", {"TCP/8080 2.0 秒后掉到 9.5 Mbps"}},
                {"control_ports", {8082}}}},
              {"method",
               {{"timing", "按时长计时"},
                {"duration_ms", 5000},
                {"streams", 2},
                {"bucket_ms", 100},
                {"rate_limit", "客户端按总量 50 Mbps 分摊到 2 条流；节点侧另有上限"},
                {"control_ports", "不另测参照端口"},
                {"clock", "客户端单调时钟"}}},
              {"public", true}};
}

// Signs in with the code from the mail folder; returns the token.
std::string SignIn(const CenterProc& c, const std::string& email) {
  // The start request has to come first, since it is what puts the code into the mail folder that
  // the next step reads. With the default gap between codes a second sign-in for the same address
  // soon after would be refused, so tests that sign in repeatedly need --code-gap 0.
  auto s = c.Post("/api/auth/start", Json{{"email", email}}.dump());
  EXPECT_EQ(s.status, 200) << s.body;
  std::string code = c.LatestCode(email);
  EXPECT_EQ(code.size(), 6u);
  // With "client" set the answer carries the token in its body, where the browser route hands over
  // a cookie through a hand-off link instead.
  auto v =
      c.Post("/api/auth/verify",
             Json{{"client", true}, {"code", code}, {"email", email}, {"label", "test"}}.dump());
  EXPECT_EQ(v.status, 200) << v.body;
  Json j = Parse(v.body);
  // A missing "token" is harmless here: operator[] inserts a null, is_string() is false and the
  // caller gets "".
  return j.is_object() && j["token"].is_string() ? j["token"].get<std::string>() : "";
}

// Finds the first header of that name in the raw header block, in any letter case, and returns its
// value up to the line end, or "" when there is none. The name must start a line, so "Type" does
// not match inside "Content-Type". It goes into the pattern unescaped and must hold no regex
// special characters.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::regex re("(^|\\n)" + name + ":\\s*([^\\r\\n]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(headers, m, re) ? m[2].str() : "";
}

// Follows one registry through its life, and each step builds on the state left by the one before:
// refused keys, a first announce, ageing, an update, a second owner, refused records and a
// restart. Moving a step changes what the later sizes and times must be.
TEST(CenterNodes, AnnounceListAgeAndKeys) {
  CenterProc c({.nodeKeys = {kKeyA, kKeyB}});
  ASSERT_TRUE(c.ok());
  // With no nodes the listing is an empty array, so clients can parse it like any other.
  EXPECT_EQ(c.Get("/api/nodes").body, "[]");

  // Bad, missing and malformed keys change nothing.
  for (const auto& h : std::vector<std::vector<std::string>>{
           {}, {Auth("wrong-key-wrong-key")}, {"Authorization: Basic " + kKeyA}, {Auth("")}}) {
    // The empty header list sends no Authorization at all. The Basic case carries a valid key
    // under the wrong scheme, so a center that looked at the key alone would let it through.
    auto r = c.Post("/api/nodes/announce", NodeBody("hk-1"), h);
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(ErrorText(r).empty());
  }
  EXPECT_TRUE(Nodes(c).empty());

  // Taken before the request so that last_seen is bracketed from both sides. The one second of
  // slack below tolerates a stored time of coarser precision.
  auto before = system_clock::now();
  auto r = c.Post("/api/nodes/announce", NodeBody("hk-1", true, 3), {Auth(kKeyA)});
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = Nodes(c);
  ASSERT_EQ(list.size(), 1u);
  // A reference into list, used until the end of the test. list must therefore stay unchanged,
  // which is why the later listings go into variables of their own.
  const report::Node& n = list[0];
  EXPECT_EQ(n.ID, "hk-1");
  EXPECT_EQ(n.Name, "测试节点");
  EXPECT_EQ(n.Reserved, "22");
  EXPECT_EQ(n.Control, 9000);
  EXPECT_TRUE(n.Busy);
  EXPECT_EQ(n.Waiting, 3);
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(n.LastSeen.has_value());
  EXPECT_GE(*n.LastSeen, before - seconds(1));
  EXPECT_LE(*n.LastSeen, system_clock::now() + seconds(1));

  // Without announces the record ages: last_seen stays, so 90 s later the
  // client counts it offline.
  std::this_thread::sleep_for(milliseconds(1100));
  // Reading the listing must not touch the record: had the request itself counted as a sign of
  // life, last_seen would have moved by more than a second.
  auto aged = Nodes(c);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].LastSeen, n.LastSeen);
  // The time is passed in, so the 90 second limit is checked at both sides of its edge without
  // waiting: 89 seconds is still online, exactly 90 is not.
  EXPECT_TRUE(report::Online(aged[0], *n.LastSeen + seconds(89)));
  EXPECT_FALSE(report::Online(aged[0], *n.LastSeen + seconds(90)));

  // Busy, then idle: optional keys leave the listing again.
  ASSERT_EQ(c.Post("/api/nodes/announce", NodeBody("hk-1", false, 0), {Auth(kKeyA)}).status, 200);
  // Read as raw JSON because the point is whether a key is present, which the parsed record with
  // its plain number does not tell. "busy" stays in the listing as false while a zero "waiting" is
  // left out.
  auto raw = Parse(c.Get("/api/nodes").body);
  ASSERT_TRUE(raw.is_array());
  EXPECT_EQ(raw[0]["busy"], false);
  EXPECT_FALSE(raw[0].contains("waiting"));
  // At least 1.1 seconds lie between the two announces because of the sleep above, so the strict
  // comparison holds even for times kept in whole seconds.
  EXPECT_GT(report::NodeFromJson(raw[0])->LastSeen, n.LastSeen);

  // Another key cannot take over the id, in any letter case.
  auto steal = c.Post("/api/nodes/announce", NodeBody("HK-1"), {Auth(kKeyB)});
  // 403 and not 401: the key is known, but the id belongs to the other one. The announce of
  // "tokyo" right after shows that the same key works for an id of its own.
  EXPECT_EQ(steal.status, 403);
  ASSERT_EQ(c.Post("/api/nodes/announce", NodeBody("tokyo"), {Auth(kKeyB)}).status, 200);

  // Records that do not pass the checks are refused with a reason.
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), Json{{"id", ""}, {"host", "h"}}.dump(),
        Json{{"id", "x"}, {"host", "a b"}}.dump(),
        Json{{"id", "x"}, {"host", "h"}, {"control", "1"}}.dump(),
        Json{{"id", "x"}, {"host", "h"}, {"control", 70000}}.dump()}) {
    // Sent with a valid key, so the 400 is about the record and not about the sender. The last two
    // cases give control as a string and as 70000, above the highest port number, 65535.
    auto b = c.Post("/api/nodes/announce", bad, {Auth(kKeyA)});
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_FALSE(ErrorText(b).empty()) << bad;
  }

  // The registry survives a restart.
  ASSERT_EQ(WEXITSTATUS(c.Stop()), 0);
  ASSERT_TRUE(c.Restart());
  auto again = Nodes(c);
  // Exactly two records also proves that neither the refused takeover nor the refused "x" records
  // were stored.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].ID, "hk-1");
  // Later than the first announce, so what came back from disk is the updated record and not the
  // one first written.
  EXPECT_GT(again[0].LastSeen, n.LastSeen);
  EXPECT_EQ(again[1].ID, "tokyo");
}

// One key holds at most 64 ids, and ids that only look like another one
// (invisible, full-width, direction marks) are refused.
TEST(CenterNodes, IdsPerKeyCappedAndLookAlikesRefused) {
  CenterProc c({.nodeKeys = {kKeyA, kKeyB}});
  ASSERT_TRUE(c.ok());
  int ok = 0;
  HttpResult last;
  // Tries n0 to n65. The first 64, n0 to n63, fit; n64 and n65 are over the cap, and last ends up
  // holding the answer for n65.
  for (int i = 0; i < 66; ++i) {
    last = c.Post("/api/nodes/announce", NodeBody(Format("n%d", i)), {Auth(kKeyA)});
    ok += last.status == 200;
  }
  EXPECT_EQ(ok, 64);
  EXPECT_EQ(last.status, 403);
  // An id the key already holds can still be announced when the key is full. Without this a node
  // would drop out of the listing as soon as its key reached the cap.
  EXPECT_EQ(c.Post("/api/nodes/announce", NodeBody("n1"), {Auth(kKeyA)}).status, 200);
  for (const std::string& alike : {"n1\u200b", "\uff4e1", "n\u202e1",
                                   "\u0578"  // NOLINT(bugprone-suspicious-missing-comma): one name
                                   "1",
                                   "n1 "}) {
    // The second key holds no ids yet, so neither the cap nor ownership can be the reason for the
    // refusal. Both of those answer 403, and the 400 here shows that the id itself was rejected.
    auto r = c.Post("/api/nodes/announce", NodeBody(alike), {Auth(kKeyB)});
    EXPECT_EQ(r.status, 400) << alike;
    EXPECT_FALSE(ErrorText(r).empty());
  }
  EXPECT_EQ(Nodes(c).size(), 64u);
}

TEST(CenterNodes, WithoutKeyFileNobodyAnnounces) {
  // Started without nodeKeys. A well-formed key must then be refused like any unknown one; having
  // no keys configured does not open the registry to everybody.
  CenterProc c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Post("/api/nodes/announce", NodeBody("hk-1"), {Auth(kKeyA)}).status, 401);
}

TEST(CenterReports, RoundTripPageAndJson) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  // Markup is planted in three places that the page prints by different routes: the title, a line
  // of evidence and the node name.
  Json doc = SampleReport("检测 <script>alert(1)</script> & \"引号\"");
  doc["verdict"]["evidence"].push_back("<img src=x onerror=alert(2)>");
  doc["node"]["name"] = "</td><b>";
  // Kept as the exact text sent, since the JSON route is compared with it byte for byte further
  // down.
  const std::string body = doc.dump();
  auto r = c.Post("/api/reports", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = Parse(r.body)["url"];
  // Besides checking the alphabet and the length of the id, this secures the "/r/" prefix, whose
  // three characters are cut off with substr(3) to form the JSON address.
  ASSERT_TRUE(std::regex_match(url, std::regex("/r/[A-Za-z0-9_-]{20,}"))) << url;

  auto page = c.Get(url);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(HeaderValue(page.headers, "Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(HeaderValue(page.headers, "Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  const std::string& html = page.body;
  EXPECT_NE(html.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(html.find("--ok:#0F7B6C"), std::string::npos);
  // Hostile texts arrive escaped, never as markup.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("</td><b>"), std::string::npos);
  // The absence checks above would also pass if the title had been dropped. Finding it in escaped
  // form proves that it was printed.
  EXPECT_NE(html.find("检测 &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;引号&quot;"),
            std::string::npos);
  // The verdict box, the rows with a sparkline, ping, method notes, client and time.
  EXPECT_NE(html.find("TCP/8080 被单独限速"), std::string::npos);
  EXPECT_NE(html.find("置信度 高"), std::string::npos);
  EXPECT_NE(html.find("<polyline"), std::string::npos);
  EXPECT_NE(html.find("掉档 @"), std::string::npos);  // the knee of 8080, judged from its samples
  EXPECT_NE(html.find("class=\"s-bad\""), std::string::npos);  // 8081 timed out
  EXPECT_NE(html.find("ICMP"), std::string::npos);
  EXPECT_NE(html.find("客户端单调时钟"), std::string::npos);
  EXPECT_NE(html.find("0.1.0 (gui)"), std::string::npos);
  // The document says 16:30:05.25 at +08:00. The page keeps the wall time of the document's own
  // offset and drops the fraction; a conversion to UTC would show 08:30:05.
  EXPECT_NE(html.find("2026-12-14 16:30:05"), std::string::npos);

  auto json = c.Get("/api/reports/" + url.substr(3));
  ASSERT_EQ(json.status, 200);
  // Compared as bytes, so key order, number format and the empty "id" must all come back as
  // posted. Filling in the id on storage would already break this.
  EXPECT_EQ(json.body, body);

  for (const std::string& missing :
       {"/r/doesnotexist0000000", "/api/reports/nope", "/r/..%2f..", "/r/"}) {
    // The third path holds an encoded slash. It must end as an unknown report like the others and
    // not be resolved as a path.
    EXPECT_EQ(c.Get(missing).status, 404) << missing;
  }
}

TEST(CenterReports, ProtocolGridAndHops) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  Json doc = SampleReport();
  doc["tests"] = Json::array();
  // The first rate of each pair is for port 443, the second for port 80, matching i in the loop
  // below. That gives eight tests, one for each cell of a four by two grid.
  const std::vector<std::pair<std::string, std::vector<double>>> cells = {
      {"https", {90, 88}}, {"http", {85, 87}}, {"http-tool", {20, 22}}, {"native", {89, 90}}};
  for (const auto& [wrap, rates] : cells) {
    for (int i = 0; i < 2; ++i) {
      doc["tests"].push_back({{"port", i == 0 ? 443 : 80},
                              {"proto", "tcp"},
                              {"dir", "up"},
                              {"wrap", wrap},
                              {"mbps", rates[i]},
                              {"observed_port", i == 0 ? 443 : 80},
                              {"reach", "ok"}});
    }
  }
  // Hop 2 has neither address nor round trip time, as for a router that does not answer, so the
  // page has to work out the cost of hop 3 without a direct predecessor.
  doc["trace"] = {
      {"host", "198.18.0.2"},
      {"hops",
       {{{"ttl", 1}, {"ip", "198.18.0.1"}, {"rtt_ms", 2.0}, {"loss_pct", 0}},
        {{"ttl", 2}, {"loss_pct", 100}},
        {{"ttl", 3}, {"ip", "198.18.1.1"}, {"rtt_ms", 12.5}, {"loss_pct", 0}},
        {{"ttl", 4}, {"ip", "198.18.0.2"}, {"rtt_ms", 13.0}, {"loss_pct", 0}, {"dest", true}}}}};
  auto r = c.Post("/api/reports", doc.dump());
  ASSERT_EQ(r.status, 200);
  auto page = c.Get(Parse(r.body)["url"].get<std::string>());
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  // The grid: the tool-header cells are the slow ones.
  EXPECT_NE(html.find("<td class=\"c-bad\">20.0</td><td class=\"c-bad\">22.0</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td class=\"c-ok\">90.0</td><td class=\"c-ok\">88.0</td>"),
            std::string::npos);
  EXPECT_NE(html.find("明文 HTTP·工具头"), std::string::npos);
  // The hops: hop 3 costs the most, hop 2 did not answer, hop 4 is the target.
  EXPECT_NE(html.find("这一段 +10.5 ms，路径上最贵的一跳"), std::string::npos);
  EXPECT_NE(html.find("无应答"), std::string::npos);
  EXPECT_NE(html.find("目标"), std::string::npos);
}

TEST(CenterReports, Refusals) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  // Each document is the valid sample with one thing changed, so a refusal can be traced to that
  // change.
  Json wrongSchema = SampleReport();
  wrongSchema["schema"] = "velmora/v2";
  Json noTests = SampleReport();
  noTests.erase("tests");
  Json badTests = SampleReport();
  badTests["tests"] = {1, 2};
  Json big = SampleReport();
  // The notes alone are 1048576 + 10 characters, so the document exceeds 1 MiB whatever the rest
  // of it weighs. Reports of 300 KiB are accepted in the limits test.
  big["method"]["notes"] = std::string((1 << 20) + 10, 'x');
  for (const std::string& bad :
       {std::string(""), std::string("not json"), std::string("[1,2]"), std::string("{\"schema\":"),
        wrongSchema.dump(), noTests.dump(), badTests.dump(), big.dump()}) {
    auto r = c.Post("/api/reports", bad);
    // The message is cut to 60 characters because one of the bodies is over a megabyte long.
    EXPECT_EQ(r.status, 400) << bad.substr(0, 60);
    EXPECT_FALSE(ErrorText(r).empty()) << bad.substr(0, 60);
    EXPECT_EQ(Parse(r.body).contains("url"), false);
  }
}

TEST(CenterAccount, CodeSignInHandoffAndLogout) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  // Refused addresses.
  for (const std::string& bad : {"", "no-at-sign", "a@b", "a b@example.com",
                                 "x@example.com\r\nBcc: y@example.com", "a@@example.com"}) {
    // The address with the line break matters most: copied into a mail as it stands, it would add
    // a header line of its own.
    auto r = c.Post("/api/auth/start", Json{{"email", bad}}.dump());
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ErrorText(r), "邮箱地址不对") << bad;
  }
  // The refusals must come before any mail is written, not just in the answer.
  EXPECT_EQ(c.MailCount(), 0);

  // Sent with capitals but looked up in lower case below, so the center has to normalise the
  // address before it files the mail.
  ASSERT_EQ(c.Post("/api/auth/start", Json{{"email", "Alice@Example.com"}}.dump()).status, 200);
  ASSERT_EQ(c.MailCount(), 1);
  const std::string code = c.LatestCode("alice@example.com");
  ASSERT_EQ(code.size(), 6u);
  // One wrong try, then the right code given with other letter case in the address.
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto w =
      c.Post("/api/auth/verify",
             Json{{"client", true}, {"code", wrong}, {"email", "alice@example.com"}, {"label", "x"}}
                 .dump());
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(ErrorText(w), "验证码不对");
  // The address has a leading space and capitals and must still lead to the same account. It also
  // shows that one wrong try leaves the code usable.
  auto v = c.Post("/api/auth/verify", Json{{"client", true},
                                           {"code", code},
                                           {"email", " ALICE@example.com"},
                                           {"label", "velmora 桌面版 @ t"}}
                                          .dump());
  ASSERT_EQ(v.status, 200) << v.body;
  Json vj = Parse(v.body);
  const std::string token = vj["token"];
  EXPECT_EQ(vj["email"], "alice@example.com");
  // At 6 bits a character, 22 characters hold 132 bits, while 21 would hold 126.
  EXPECT_GE(token.size(), 22u);  // at least 128 bits
  // The code is spent.
  EXPECT_EQ(
      c.Post("/api/auth/verify",
             Json{{"client", true}, {"code", code}, {"email", "alice@example.com"}, {"label", "x"}}
                 .dump())
          .status,
      400);

  // Reports published with the token are filed under the account.
  auto pub = c.Post("/api/reports", SampleReport("我的第一份报告").dump(), {Auth(token)});
  ASSERT_EQ(pub.status, 200);
  const std::string url = Parse(pub.body)["url"];
  // Published without a token so that the account page can later be checked for not listing it.
  ASSERT_EQ(c.Post("/api/reports", SampleReport("匿名报告").dump()).status, 200);

  // The hand-off link signs a browser in once.
  auto h = c.Post("/api/auth/handoff", "{}", {Auth(token)});
  ASSERT_EQ(h.status, 200) << h.body;
  const std::string link = Parse(h.body)["url"];
  ASSERT_EQ(link.rfind("/h/", 0), 0u);
  // The client must not follow the redirect, since the status, the target and the cookie are all
  // read from this first answer.
  auto land = c.Get(link);
  EXPECT_EQ(land.status, 303);
  EXPECT_EQ(HeaderValue(land.headers, "Location"), "/me");
  const std::string cookie = HeaderValue(land.headers, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // Cuts the cookie down to its name=value part, which is what a browser would send back; the
  // attributes after the first semicolon stay behind.
  const std::string session = cookie.substr(0, cookie.find(';'));
  auto me = c.Get("/me", {"Cookie: " + session});
  ASSERT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("我的报告"), std::string::npos);
  EXPECT_NE(me.body.find("alice@example.com"), std::string::npos);
  EXPECT_NE(me.body.find("href=\"" + url + "\""), std::string::npos);
  EXPECT_EQ(me.body.find("匿名报告"), std::string::npos);
  // Opening the link again must fail even though the session it created is still alive, so a link
  // left in a browser history is of no use.
  EXPECT_EQ(c.Get(link).status, 410);  // used twice
  EXPECT_EQ(c.Get("/me").status, 401);
  EXPECT_EQ(c.Get("/me", {"Cookie: vm_session=forged"}).status, 401);
  // 12 * 3600 = 43200. The semicolon is part of the search, so a longer number that merely starts
  // with these digits would not match.
  EXPECT_NE(cookie.find("Max-Age=43200;"), std::string::npos) << cookie;  // 12 hours

  // Logout revokes the token and the browser session it opened.
  EXPECT_EQ(c.Post("/api/auth/logout", "{}", {Auth(token)}).status, 200);
  // The same cookie opened /me above, so the 401 comes from the logout of the token and not from a
  // bad cookie.
  EXPECT_EQ(c.Get("/me", {"Cookie: " + session}).status, 401);
  auto after = c.Post("/api/auth/handoff", "{}", {Auth(token)});
  EXPECT_EQ(after.status, 401);
  EXPECT_FALSE(ErrorText(after).empty());
  // The token was already gone after the first logout, so it no longer identifies anybody, not
  // even for a second logout.
  EXPECT_EQ(c.Post("/api/auth/logout", "{}", {Auth(token)}).status, 401);

  // The log names no secret.
  const std::string log = c.Log();
  // Shows that requests are logged at all; without it the absence checks below would pass on an
  // empty log. The log is read last so that it covers each use of the secrets.
  EXPECT_NE(log.find("POST /api/auth/verify 200"), std::string::npos);
  for (const std::string& secret :
       {token, code, link.substr(3), session.substr(session.find('=') + 1)}) {
    // Only the secret parts are searched for: the link without "/h/" and the cookie value without
    // its name, because a log may well name the route.
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(CenterAccount, FiveWrongCodesVoidTheCode) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.Post("/api/auth/start", Json{{"email", "bob@example.com"}}.dump()).status, 200);
  const std::string code = c.LatestCode();
  // Chosen to differ from the real code, so that all five tries count as wrong ones.
  std::string wrong = code == "123456" ? "654321" : "123456";
  std::vector<std::string> errors;
  for (int i = 0; i < 5; ++i) {
    auto r =
        c.Post("/api/auth/verify",
               Json{{"client", true}, {"code", wrong}, {"email", "bob@example.com"}, {"label", "x"}}
                   .dump());
    EXPECT_EQ(r.status, 400);
    errors.push_back(ErrorText(r));
  }
  EXPECT_EQ(errors[0], "验证码不对");
  EXPECT_NE(errors[4], "验证码不对");  // the fifth says the code is void
  // The code itself is correct and fresh. It must fail purely because of the five tries before it.
  auto right = c.Post(
      "/api/auth/verify",
      Json{{"client", true}, {"code", code}, {"email", "bob@example.com"}, {"label", "x"}}.dump());
  EXPECT_EQ(right.status, 400);
  // value() gives "" when the key is absent, so this fails only if a token was handed out in spite
  // of the 400.
  EXPECT_TRUE(Parse(right.body).value("token", "").empty());
}

TEST(CenterAccount, ExpiredCodeAndRateLimits) {
  // Codes live for one second here, so expiry can be seen with a short sleep. The limit on asking
  // again is left at its default.
  CenterProc c({.extraArgs = {"--code-ttl", "1"}});
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.Post("/api/auth/start", Json{{"email", "carol@example.com"}}.dump()).status, 200);
  const std::string code = c.LatestCode();
  // A second code for the same address within the minute is refused.
  auto again = c.Post("/api/auth/start", Json{{"email", "carol@example.com"}}.dump());
  // The refusal comes before the code has expired and creates no new one, so the code read above
  // remains the one to test after the sleep.
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(ErrorText(again), "请求太频繁，请稍后再试");
  std::this_thread::sleep_for(milliseconds(1300));
  auto late =
      c.Post("/api/auth/verify",
             Json{{"client", true}, {"code", code}, {"email", "carol@example.com"}, {"label", "x"}}
                 .dump());
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(ErrorText(late), "验证码已过期，请重新获取");

  // One client address asks for at most 30 codes an hour, whatever the address.
  int ok = 1, limited = 0;
  // The count starts at 1 for the code sent to carol. Of the 35 requests 29 still fit, 1 + 29 =
  // 30, and 35 - 29 = 6 are refused. These numbers also show that carol's refused second request
  // did not use up the allowance.
  for (int i = 0; i < 35; ++i) {
    // A new mail address each time keeps the limit per address out of play, which leaves the
    // sender's network as the reason for a refusal.
    auto r =
        c.Post("/api/auth/start", Json{{"email", "u" + std::to_string(i) + "@example.com"}}.dump());
    (r.status == 200 ? ok : limited) += 1;
  }
  EXPECT_EQ(ok, 30);
  EXPECT_EQ(limited, 6);
}

std::string From(const std::string& ip) { return "X-Forwarded-For: 10.9.9.9, " + ip; }

// Codes asked for and burnt from one network leave the address's owner, on
// another network, free to ask for a code and to use it.
TEST(CenterAccount, BurntCodesDoNotLockTheOwnerOut) {
  // A gap of 0 allows several codes in a row for one address. The trusted proxy is the loopback
  // address because that is where the test's own connections come from; otherwise the header from
  // From() would be ignored.
  CenterProc c({.extraArgs = {"--code-gap", "0", "--trusted-proxy", "127.0.0.1"}});
  ASSERT_TRUE(c.ok());
  const std::string victim = "victim@example.com";
  auto verify = [&](const std::string& code, const std::string& ip) {
    return c.Post("/api/auth/verify",
                  Json{{"client", true}, {"code", code}, {"email", victim}, {"label", "x"}}.dump(),
                  {From(ip)});
  };
  int asked = 0;
  for (int round = 0; round < 6; ++round) {
    if (c.Post("/api/auth/start", Json{{"email", victim}}.dump(), {From("203.0.113.9")}).status ==
        200) {
      ++asked;
    }
    // The latest code is read again for each guess, so a guess cannot turn out right by chance.
    // Five wrong tries in each round are enough to void a code.
    for (int i = 0; i < 5; ++i)
      verify(c.LatestCode(victim) == "000000" ? "111111" : "000000", "203.0.113.9");
  }
  // Six rounds ask, five are answered with 200 and the sixth is refused.
  EXPECT_EQ(asked, 5);  // the attacker's network is held to 5 an hour for this address

  // The same mail address from another network still gets a code, so the allowance is counted by
  // network and address together and not by address alone.
  ASSERT_EQ(
      c.Post("/api/auth/start", Json{{"email", victim}}.dump(), {From("198.51.100.7")}).status,
      200);
  const std::string code = c.LatestCode(victim);
  // The attacker's tries are spent: guessing at the fresh code voids nothing.
  auto guess = verify(code == "000000" ? "111111" : "000000", "203.0.113.9");
  EXPECT_EQ(guess.status, 400);
  EXPECT_EQ(ErrorText(guess), "验证码错的次数太多，已作废，请重新获取");
  // The proof that wrong tries are counted by network: the same code that was just reported as
  // void to one network still signs the other one in.
  auto v = verify(code, "198.51.100.7");
  EXPECT_EQ(v.status, 200) << v.body;
}

// One IPv6 /64 counts as one requester; all requesters share a cap; and an
// X-Forwarded-For from a peer that is no trusted proxy counts for nothing.
TEST(CenterAccount, CodeLimitsKeyOnTheSlash64AndAGlobalCap) {
  CenterProc c({.extraArgs = {"--codes-per-hour", "40", "--trusted-proxy", "127.0.0.1"}});
  ASSERT_TRUE(c.ok());
  // Takes the center as a parameter because the same request is also put to the second one, which
  // has no trusted proxy.
  auto ask = [&](const CenterProc& on, int i, const std::string& ip) {
    return on
        .Post("/api/auth/start", Json{{"email", Format("u%d@example.com", i)}}.dump(), {From(ip)})
        .status;
  };
  int sent = 0;
  // All 60 senders differ in the last group alone, so they share the network 2001:db8:1:2::/64 and
  // together get the 30 codes of a single requester.
  for (int i = 0; i < 60; ++i) sent += ask(c, i, Format("2001:db8:1:2::%x", i + 1)) == 200;
  EXPECT_EQ(sent, 30);
  sent = 0;
  // Here i goes into the fourth group, from 3c to 4f in hex, so each sender has a /64 of its own
  // and is far from its own limit. What stops them is the total: 40 - 30 = 10.
  for (int i = 60; i < 80; ++i) sent += ask(c, i, Format("2001:db8:1:%x::1", i)) == 200;
  EXPECT_EQ(sent, 10);  // 40 an hour in all
  // One mail for each request answered with 200, so refused requests wrote none.
  EXPECT_EQ(c.MailCount(), 40);

  CenterProc direct;
  ASSERT_TRUE(direct.ok());
  sent = 0;
  // Each header names another address, but the connections all come from the loopback address. If
  // the header counted, all 31 would pass.
  for (int i = 0; i < 31; ++i) sent += ask(direct, i, Format("192.0.2.%d", i + 1)) == 200;
  EXPECT_EQ(sent, 30);
}

// Reports without an account: a few per network an hour and a daily byte
// budget for all of them; an account's reports count apart.
TEST(CenterReports, AnonymousPostsAreLimited) {
  // Small limits keep the test short: 3 reports an hour for each network and 1 MiB a day for all
  // anonymous ones. The proxy flag makes the addresses from From() count.
  CenterProc c({.extraArgs = {"--anon-reports", "3", "--anon-mib", "1", "--trusted-proxy",
                              "127.0.0.1", "--code-gap", "0"}});
  ASSERT_TRUE(c.ok());
  const std::string doc = SampleReport().dump();
  std::vector<long> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(c.Post("/api/reports", doc, {From("192.0.2.1")}).status);
  // The fourth report is over the hourly limit. The next line shows that a neighbouring address
  // has a count of its own.
  EXPECT_EQ(got, (std::vector<long>{200, 200, 200, 429}));
  EXPECT_EQ(c.Post("/api/reports", doc, {From("192.0.2.2")}).status, 200);
  const std::string token = SignIn(c, "poster@example.com");
  for (int i = 0; i < 5; ++i) {
    // Sent from the network that has just used up its allowance, so it is the token that lets
    // these five through.
    EXPECT_EQ(c.Post("/api/reports", doc, {From("192.0.2.1"), Auth(token)}).status, 200);
  }

  Json big = SampleReport();
  big["method"]["notes"] = std::string(300 << 10, 'x');
  int stored = 0;
  HttpResult last;
  for (int i = 0; i < 6; ++i) {
    // A new network for each post, so that the hourly count cannot be what refuses one and just
    // the shared byte budget is left.
    last = c.Post("/api/reports", big.dump(), {From(Format("198.51.100.%d", i + 1))});
    stored += last.status == 200;
  }
  // Three big reports carry 3 * 307200 = 921600 bytes of notes, which leaves 126976 of the 1048576
  // for everything else, including the four small reports accepted before. A fourth would bring
  // the notes alone to 1228800.
  EXPECT_EQ(stored, 3);  // 1 MiB a day: three of 300 KiB beside the small ones
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(ErrorText(last), "今天收到的匿名报告太多，请登录后再发布");
  // As large as the one just refused, yet accepted, because reports of an account do not draw on
  // the anonymous budget.
  EXPECT_EQ(c.Post("/api/reports", big.dump(), {Auth(token)}).status, 200);
}

TEST(CenterDownloads, PlainNamesOnly) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Get("/dl/update.json").status, 404);  // nothing published
  const std::string payload(300000, 'z');
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before the first request for it.
  std::ofstream(c.dlDir() + "/velmora-linux-amd64.tar.gz") << payload;
  std::ofstream(c.dlDir() + "/update.json") << "{\"payload\":\"{}\",\"sig\":\"00\"}";
  std::ofstream(c.dlDir() + "/.hidden") << "secret";
  // Lies one level above the download folder and is the target of the encoded paths below. It
  // holds the same word as the hidden file, so one search of the body covers both.
  std::ofstream(c.root() + "/outside") << "secret";
  std::filesystem::create_directory(c.dlDir() + "/sub");

  auto a = c.Get("/dl/velmora-linux-amd64.tar.gz");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, payload);
  EXPECT_EQ(HeaderValue(a.headers, "Content-Length"), "300000");
  auto u = c.Get("/dl/update.json");
  EXPECT_EQ(u.status, 200);
  EXPECT_NE(HeaderValue(u.headers, "Content-Type").find("application/json"), std::string::npos);
  // The encoded forms stand for a slash (%2f), a dot (%2e) and a backslash (%5c). A check made
  // before decoding would miss them, so the name has to be judged after it.
  for (const std::string& bad :
       {"/dl/", "/dl/.hidden", "/dl/sub", "/dl/..%2foutside", "/dl/%2e%2e%2foutside",
        "/dl/sub%2f..%2f..%2foutside", "/dl/..%5coutside", "/dl/missing.zip"}) {
    auto r = c.Get(bad);
    EXPECT_EQ(r.status, 404) << bad;
    // The body is checked as well as the status, since an error answer could still carry the file.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << bad;
  }
}

TEST(CenterHttps, ServesWithTestCaOnly) {
  CenterProc c({.tls = true, .nodeKeys = {kKeyA}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.baseUrl().rfind("https://", 0), 0u);
  ASSERT_EQ(c.Post("/api/nodes/announce", NodeBody("tls-node"), {Auth(kKeyA)}).status, 200);
  EXPECT_EQ(Nodes(c).size(), 1u);
  auto r = c.Post("/api/reports", SampleReport().dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(c.Get(Parse(r.body)["url"].get<std::string>()).status, 200);
  // Without the test CA the certificate is not trusted; plain HTTP gets nothing.
  auto untrusted = HttpDo("GET", c.baseUrl() + "/api/nodes");
  // Status 0 means that no HTTP answer was received. This call goes through HttpDo directly,
  // without the CA that the helpers of CenterProc use.
  EXPECT_EQ(untrusted.status, 0);
  auto plain = HttpDo("GET", "http://127.0.0.1:" + std::to_string(c.port()) + "/api/nodes");
  EXPECT_NE(plain.status, 200);
}

// A center killed with SIGKILL in the middle of a burst of posts loses
// nothing it acknowledged: run on each store (a SQLite file in its data
// folder, a PostgreSQL server of its own).
enum class Db { kSqlite, kPostgres };
// googletest finds this function by its name in the type's own namespace and uses it to show the
// parameter in test output.
void PrintTo(Db d, std::ostream* os) { *os << (d == Db::kSqlite ? "sqlite" : "postgres"); }

// Holds no state; it exists so that the test below can read the chosen store through GetParam().
class CenterDurability : public ::testing::TestWithParam<Db> {};

TEST_P(CenterDurability, KillNineLosesNothingAcknowledged) {
  // Declared before the center so that it is destroyed after it: the database server must outlive
  // the process that is connected to it. Stays empty for SQLite.
  std::unique_ptr<PgServer> pg;
  // Raises the hourly limit far out of the way, because the whole burst is anonymous and comes
  // from one address.
  std::vector<std::string> args = {"--anon-reports", "1000000"};
  if (GetParam() == Db::kPostgres) {
    pg = std::make_unique<PgServer>();
    // A machine on which PostgreSQL cannot be started skips this variant and does not fail it.
    if (!pg->ok()) GTEST_SKIP() << "PostgreSQL: " << pg->why();
    args.insert(args.end(), {"--db", pg->uri()});
  }
  CenterProc c({.extraArgs = args});
  ASSERT_TRUE(c.ok()) << c.Log();
  // The title carries both numbers, so the bodies differ from each other. A report that came back
  // under another one's address would be noticed.
  ReportBurst burst(c.baseUrl(), [](int t, int i) {
    return SampleReport("burst " + std::to_string(t) + "-" + std::to_string(i)).dump();
  });
  std::this_thread::sleep_for(milliseconds(1500));
  c.Stop(true);  // kill -9 in the middle of the burst
  // Stopped after the kill, so the burst was still posting when the process died. Posts without an
  // answer are not in the list, and nothing is claimed about them.
  const auto acked = burst.Stop();
  // Guards against an empty check: with no acknowledged posts the loop below would pass without
  // testing anything.
  ASSERT_GT(acked.size(), 5u);
  ASSERT_TRUE(c.Restart());
  for (const auto& [url, body] : acked) {
    auto r = c.Get("/api/reports/" + url.substr(3));
    ASSERT_EQ(r.status, 200) << url;
    // A report cut short by the kill would be found here even if its address still answered with
    // 200.
    EXPECT_EQ(r.body, body);
  }
}

// Two instantiations with names of their own, so that a test filter can pick one store.
INSTANTIATE_TEST_SUITE_P(Sqlite, CenterDurability, ::testing::Values(Db::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, CenterDurability, ::testing::Values(Db::kPostgres));

// Polls the center's listing until pred holds for node id (or 5 s pass).
bool WaitForNode(const CenterProc& c, const std::string& id,
                 const std::function<bool(const report::Node&)>& pred,
                 report::Node* out = nullptr) {
  // Uses the steady clock, so a change of the system time cannot stretch or cut the wait.
  auto until = steady_clock::now() + seconds(5);
  while (steady_clock::now() < until) {
    for (const auto& n : Nodes(c)) {
      // Both conditions must hold in the same listing. out is written on success alone, so a
      // caller must not rely on it after false.
      if (n.ID == id && pred(n)) {
        if (out) *out = n;
        return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

TEST(NodeAnnounce, BusyThenIdleAndWaitingGroups) {
  CenterProc c({.nodeKeys = {kKeyA}});
  ASSERT_TRUE(c.ok());
  node::Config ncfg;
  // How long the node goes on counting as busy after a test. Kept short so that the return to idle
  // falls well within the 5 seconds of WaitForNode.
  ncfg.grace = milliseconds(300);
  auto srv = StartNode(1, ncfg);
  const int port = srv->tcpPorts()[0];
  node::AnnounceConfig ac;
  // The slashes at the end are deliberate: the announcer has to form a correct address from a base
  // that already ends in them.
  ac.center = c.baseUrl() + "//";
  ac.key = kKeyA;
  ac.record.ID = "loop-1";
  ac.record.Host = "127.0.0.1";
  ac.record.Ports = std::to_string(port);
  // The load is asked for through this callback, which holds srv by reference. The announcer must
  // therefore end before the node does; it is declared later and is stopped at the end of the
  // test.
  auto ann = node::Announcer::Start(ac, [&] { return srv->load(); });

  report::Node seen;
  // Waits for the idle record first, so that the busy one seen later is known to be a change.
  ASSERT_TRUE(WaitForNode(
      c, "loop-1", [](const report::Node& n) { return !n.Busy; }, &seen));
  EXPECT_EQ(seen.Waiting, 0);

  // Group A downloads for 4 s: the center hears "busy" within a second.
  measure::Options a;
  a.Host = "127.0.0.1";
  a.Port = port;
  a.Dur = seconds(4);
  a.RateKbps = 20000;
  measure::Result resA;
  // Runs beside the test because the call blocks for the whole transfer. resA is written by that
  // thread and must not be read before the join.
  std::thread runA([&] { resA = measure::Throughput(Context::Background(), a); });
  auto t0 = steady_clock::now();
  EXPECT_TRUE(WaitForNode(c, "loop-1", [](const report::Node& n) { return n.Busy; }));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));

  // Two other groups are turned away meanwhile and counted once each.
  for (int i = 0; i < 2; ++i) {
    measure::Options b = a;
    b.Dur = seconds(1);
    for (int k = 0; k < 2; ++k) {  // the same group asking twice counts once
      // Gives 1001 and 1003. The value stays the same for both rounds of k, which is what makes
      // the second request a repeat from the same group.
      b.TestID = 1001 + 2 * static_cast<uint64_t>(i);
      // A short deadline ends the queueing after the first busy answer.
      auto r = measure::Throughput(Context::Background().WithTimeout(milliseconds(400)), b);
      EXPECT_TRUE(r.busy || r.Reach != measure::Reach::kOk)
          << measure::Name(r.Reach) << " " << r.Err << " " << r.Mbps;
    }
  }
  // Four requests but two groups: a count of 4 would mean that repeats were added up.
  EXPECT_TRUE(WaitForNode(c, "loop-1", [](const report::Node& n) {
    return n.Busy && n.Waiting == 2;
  })) << "waiting groups not counted";
  runA.join();
  EXPECT_EQ(resA.Reach, measure::Reach::kOk);
  // Idle again after the grace period, within a second.
  EXPECT_TRUE(WaitForNode(c, "loop-1", [](const report::Node& n) { return !n.Busy; }));
  // The idle, busy and waiting states seen above each needed an announce of their own, so more
  // than two must have been accepted.
  EXPECT_GT(ann->accepted(), 2);
  ann->Stop();
}

TEST(NodeAnnounce, CenterDownOrSlowNeverBlocks) {
  // A listener that accepts and never answers: each announce runs into its limit.
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  node::AnnounceConfig ac;
  ac.center = "http://127.0.0.1:" + std::to_string(l->port());
  ac.key = kKeyA;
  ac.record.ID = "x";
  ac.record.Host = "127.0.0.1";
  ac.timeout = milliseconds(300);
  // Atomic because the callback can run on the announcer's own thread while the test reads the
  // count.
  std::atomic<int> looks{0};
  auto ann = node::Announcer::Start(ac, [&] {
    looks.fetch_add(1);
    return node::Load{};
  });
  // Long enough for several requests to run into the 300 ms limit one after the other.
  std::this_thread::sleep_for(milliseconds(1200));
  auto t0 = steady_clock::now();
  ann->Stop();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));  // stop cuts the request
  // The load was looked at again after a failed announce, so one that times out does not end the
  // announcing.
  EXPECT_GE(looks.load(), 2);
  EXPECT_EQ(ann->accepted(), 0);
}

TEST(NodeAnnounce, ProgramAnnouncesFromItsFlags) {
  CenterProc c({.nodeKeys = {kKeyA}});
  ASSERT_TRUE(c.ok());
  const std::string keyFile = c.root() + "/my-key";
  // The key stands after a comment line and a blank one, with spaces around it. The program has to
  // skip the first two and trim the third for the center to accept it.
  std::ofstream(keyFile) << "# the key of this node\n\n  " << kKeyA << "  \n";
  auto probe = TcpListener::Listen("127.0.0.1", 0);  // a free port for the node
  ASSERT_TRUE(probe.ok());
  const std::string port = std::to_string(probe->port());
  // Assigning an error destroys the listener held in probe and frees the port, which the node
  // could not bind otherwise.
  probe = Error::New("closed");
  ProcessResult res;
  // RunProcess returns when the program has ended, so it runs in a thread while the listing is
  // polled. res may be read once that thread is joined.
  std::thread node([&] {
    res = RunProcess({VELMORA_NODE_BIN, "--id",       "prog-1",    "--listen",  "127.0.0.1",
                      "--tcp",          port,         "--center",  c.baseUrl(), "--center-key-file",
                      keyFile,          "--name",     "程序节点",  "--region",  "本机",
                      "--public-host",  "127.0.0.1",  "--control", "9000",      "--reserved",
                      "22,3389",        "--max-mbps", "500"},
                     4);
  });
  report::Node n;
  bool listed = WaitForNode(
      c, "prog-1", [](const report::Node&) { return true; }, &n);
  // Joined before the assertion: a fatal failure returns at once, and destroying a thread that is
  // still joinable would terminate the whole test program.
  node.join();
  ASSERT_TRUE(listed) << res.err;
  EXPECT_EQ(n.Name, "程序节点");
  EXPECT_EQ(n.Region, "本机");
  EXPECT_EQ(n.Host, "127.0.0.1");
  EXPECT_EQ(n.Control, 9000);
  EXPECT_EQ(n.Reserved, "22,3389");
  EXPECT_EQ(n.MaxMbps, 500);
  // No flag above sets the mode or the port text, so both values are worked out by the program
  // from the listeners it was given.
  EXPECT_EQ(n.Mode, "tcp+http");
  EXPECT_EQ(n.Ports.rfind("TCP ", 0), 0u);
  EXPECT_FALSE(n.Version.empty());
  EXPECT_FALSE(n.WebReady);

  // Announce flags that cannot work are usage errors.
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"--center", c.baseUrl()},
           {"--center", c.baseUrl(), "--center-key-file", keyFile},
           {"--center", c.baseUrl(), "--center-key-file", "/nonexistent", "--public-host", "h"},
           {"--web-host", "n.example.net"}}) {
    // This base is the same for all cases, and each adds one faulty set: a center without a key
    // file, without a public host, with a key file that does not exist, and a web host with no
    // center.
    std::vector<std::string> argv = {VELMORA_NODE_BIN, "--id",  "p", "--listen",
                                     "127.0.0.1",      "--tcp", port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(RunProcess(argv, 5).code, 2) << extra.back();
  }
}

// Raw bytes to the center; the answer's status, or 0 when it just closed.
int RawStatus(int port, const std::string& bytes) {
  // Writes to a socket itself, because an HTTP client would refuse to send or would repair such
  // requests. MSG_NOSIGNAL keeps a center that closes early from ending the test with SIGPIPE, and
  // shutting down the sending side tells it that no more bytes will follow.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Neither 0 nor a 4xx status, so a center that no longer accepts connections fails the
    // caller's check.
    return -1;
  }
  // Five seconds without data end the read, so a center that stays silent gives 0 and does not
  // hang the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  // The status line is enough; a kept-alive connection need not close.
  while (got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 400" the version takes the indexes 0 to 7, the space 8 and the status 9 to 11,
  // hence the minimum of 12 characters and the offset of 9. atoi stops at the space after the
  // number.
  if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

TEST(CenterHostile, MalformedRequestsGet4xxOrClose) {
  CenterProc c({.nodeKeys = {kKeyA}});
  ASSERT_TRUE(c.ok());
  const std::string json = "Content-Type: application/json\r\n";
  // Each case is sent over a connection of its own to the same process, so one request cannot
  // disturb how the next is parsed.
  struct Case {
    const char* what;
    // A std::string and not a C string, because one case has a zero byte in the middle that would
    // otherwise end it.
    std::string bytes;
  } cases[] = {
      {"garbage", "\x16\x03\x01 hello\r\n\r\n"},
      {"no version", "GET /api/nodes\r\n\r\n"},
      {"huge header",
       "GET /api/nodes HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n"},
      {"huge path", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body too long",
       "POST /api/reports HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n"},
      {"negative length", "POST /api/reports HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
      {"bad chunk",
       "POST /api/reports HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"deep json", "POST /api/reports HTTP/1.1\r\nHost: x\r\n" + json +
                        "Content-Length: 20000\r\n\r\n" + std::string(10000, '[') +
                        std::string(10000, ']')},
      {"nul in path", std::string("GET /r/a") + '\0' + "b HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad utf-8", "POST /api/auth/start HTTP/1.1\r\nHost: x\r\n" + json +
                        "Content-Length: 14\r\n\r\n{\"email\":\"\xff\xfe\"}"},
      {"announce number", "POST /api/nodes/announce HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              kKeyA + "\r\nContent-Length: 1\r\n\r\n5"},
      {"verify types", "POST /api/auth/verify HTTP/1.1\r\nHost: x\r\n" + json +
                           "Content-Length: 37\r\n\r\n{\"code\":[1],\"email\":{},\"label\":false}"},
      {"unknown method", "BREW /api/nodes HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"wrong method", "DELETE /api/reports HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& k : cases) {
    int status = RawStatus(c.port(), k.bytes);
    // A plain close is accepted as an answer, but a 2xx or a 5xx is not: the first would mean the
    // request was taken as valid, the second that it upset the server.
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << k.what << " gave " << status;
  }
  // Still serving.
  EXPECT_EQ(c.Get("/api/nodes").status, 200);
}

TEST(CenterProcess, BadFlagsExitTwo) {
  // The sets leave out a needed flag, combine a mail folder with an SMTP server, give an address
  // without a port, a wrong URL scheme, a certificate without its key, zero threads or an unknown
  // flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--data", "/tmp/x", "--mail-dir", "/tmp/y"},
           {"--listen", "127.0.0.1:0", "--mail-dir", "/tmp/y"},
           {"--listen", "127.0.0.1:0", "--data", "/tmp/x"},
           {"--listen", "127.0.0.1:0", "--data", "/tmp/x", "--mail-dir", "/tmp/y", "--smtp",
            "smtp://h"},
           {"--listen", "nohostport", "--data", "/tmp/x", "--mail-dir", "/tmp/y"},
           {"--listen", "127.0.0.1:0", "--data", "/tmp/x", "--smtp", "http://h", "--mail-from",
            "a@b.c"},
           {"--listen", "127.0.0.1:0", "--data", "/tmp/x", "--mail-dir", "/tmp/y", "--tls-cert",
            "c"},
           {"--listen", "127.0.0.1:0", "--data", "/tmp/x", "--mail-dir", "/tmp/y", "--threads",
            "0"},
           {"--bogus"}}) {
    std::vector<std::string> argv = {VELMORA_CENTER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, 10);
    EXPECT_EQ(r.code, 2) << args.back();
    // The message has to reach stderr and name the program, so that an exit code of 2 does not
    // come without an explanation.
    EXPECT_NE(r.err.find("velmora-center"), std::string::npos) << r.err;
  }
}

TEST(CenterProcess, TermFinishesAndExitsZero) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  int status = c.Stop(false);
  // Must come first: the exit status has a meaning only if the process ended by itself. A center
  // that died from the signal would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::testing
