// The shaping lab: real kernel shapers, firewalls and routers in network
// namespaces, the reference node on one side and the CLI on the other. Each
// scenario asserts the verdict the tool must reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab/topology.h"
#include "support/test_ca.h"

namespace velmora::lab {
namespace {

using Json = nlohmann::ordered_json;

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string why = Unavailable();
    if (!why.empty()) GTEST_SKIP() << "lab skipped: " << why;
  }

  static Json compare(const Topology& t, const std::string& args) {
    std::string out = t.Cli("compare --host " + t.nodeIp() + " --json " + args);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }

  // Where a shaper on port 9001 sits for each direction: on the router's
  // device toward the client (matching the node's source port) for
  // downloads, toward the node (destination port) for uploads.
  struct ShapedPath {
    const char* dir;
    std::string dev;
    bool sport;
  };
  static std::vector<ShapedPath> shapedPaths(const Topology& t) {
    return {{"down", t.r1ToClient(), true}, {"up", t.r1ToNode(), false}};
  }

  // The port verdict of port/dir.
  static Json verdictOf(const Json& run, int port, const std::string& dir) {
    for (const auto& pv : run["port_verdicts"]) {
      if (pv["port"] == port && pv["dir"] == dir) return pv["verdict"];
    }
    ADD_FAILURE() << "no verdict for " << port << " " << dir << " in " << run.dump();
    return Json::object();
  }
};

TEST_F(Lab, TokenBucketOnOnePortIsSingledOut) {
  Topology t(1, "9001,9002");
  for (const auto& c : shapedPaths(t)) {
    // 100 Mbit/s line; port 9001 gets 20 Mbit/s after a 12 MB burst.
    t.ShapePort(c.dev, 9001, c.sport, 100, 20, 12000);
    Json run = compare(t, std::string("--tcp 9001,9002 --dur 8 --rate 1000 --dirs ") + c.dir);
    Json shaped = verdictOf(run, 9001, c.dir);
    EXPECT_EQ(shaped["kind"], "port_shaping") << c.dir << ": " << shaped.dump();
    double steady = shaped["shape"]["steady_mbps"].get<double>();
    // tc counts link-layer bytes, so the application sees a little less.
    EXPECT_GT(steady, 20 * 0.88) << c.dir;
    EXPECT_LT(steady, 20 * 1.02) << c.dir;
    EXPECT_GT(shaped["shape"]["burst_mbps"].get<double>(), 60) << c.dir;
    Json free = verdictOf(run, 9002, c.dir);
    EXPECT_EQ(free["kind"], "ok") << c.dir << ": " << free.dump();
    EXPECT_EQ(run["verdict"]["kind"], "port_shaping");
    t.ClearShaping(c.dev);
  }
}

// Behind a 60 ms round trip the transfer ramps up for several round trips
// and loses whole windows when the bucket runs dry; the series still shows
// the bucket. Downloads only: an upload's free port at 60 ms sometimes
// sags enough to read as a drop of its own.
TEST_F(Lab, TokenBucketBehindARoundTrip) {
  Topology t(2, "9001,9002");
  t.SetPath(60, 0);
  for (const auto& c : shapedPaths(t)) {
    if (c.dir != std::string("down")) continue;
    // 200 Mbit/s line; 30 Mbit/s for port 9001 after a bucket that lasts
    // 300 ms at line rate.
    const double bucket = 0.3 * (200 - 30) * 1e6 / 8;
    t.ShapePort(c.dev, 9001, c.sport, 200, 30, static_cast<int>(bucket / 1024));
    Json run = compare(t, std::string("--tcp 9001,9002 --dur 5 --rate 2000 --dirs ") + c.dir);
    Json v = verdictOf(run, 9001, c.dir);
    ASSERT_EQ(v["kind"], "port_shaping") << c.dir << ": " << v.dump();
    EXPECT_NEAR(v["shape"]["steady_mbps"].get<double>(), 30 * 0.957, 30 * 0.05) << c.dir;
    EXPECT_NEAR(v["shape"]["bucket_bytes"].get<double>(), bucket * 1448 / 1514, 0.2 * bucket)
        << c.dir;
    EXPECT_EQ(verdictOf(run, 9002, c.dir)["kind"], "ok") << c.dir;
    t.ClearShaping(c.dev);
  }
}

// Behind a 200 ms round trip a run left to pick its streams opens more of
// them: two streams' windows leave a free port short of the line, at times
// under twice the rate of a port held at 80 Mbit/s, and that port then went
// unnoticed.
TEST_F(Lab, HeldPortIsSingledOutBehindALongRoundTrip) {
  Topology t(2, "9001,9002");
  t.SetPath(200, 0);
  // 200 Mbit/s line; 80 Mbit/s for port 9001 after a bucket that lasts
  // 300 ms at line rate, in both directions.
  const int bucketKB = static_cast<int>(0.3 * (200 - 80) * 1e6 / 8 / 1024);
  t.ShapePort(t.r1ToClient(), 9001, true, 200, 80, bucketKB);
  t.ShapePort(t.r1ToNode(), 9001, false, 200, 80, bucketKB);
  Json run = compare(t, "--tcp 9001,9002 --dur 5 --rate 2000 --dirs down,up");
  ASSERT_TRUE(run["tests"].is_array()) << run.dump();
  for (const auto& test : run["tests"]) {
    EXPECT_EQ(test["streams"], 4) << test["port"] << " " << test["dir"];
  }
  for (const char* dir : {"down", "up"}) {
    Json held = verdictOf(run, 9001, dir);
    EXPECT_TRUE(held["kind"] == "port_shaping" || held["kind"] == "degraded")
        << dir << ": " << held.dump();
    EXPECT_EQ(verdictOf(run, 9002, dir)["kind"], "ok") << dir;
  }
  t.ClearShaping(t.r1ToClient());
  t.ClearShaping(t.r1ToNode());
}

// A low rate behind a fast line: the burst allowance and the moment it ran
// out must come out of the series, in both directions. An upload's series
// that starts at the first write instead of the first delivery spills the
// burst's end into the first steady sample and makes the knee too noisy.
TEST_F(Lab, LowRateBucketIsMeasured) {
  Topology t(1, "9001,9002");
  for (const auto& c : shapedPaths(t)) {
    // 200 Mbit/s line; 10 Mbit/s for port 9001 after a bucket that lasts 1 s
    // at line rate.
    const double bucket = 1.0 * (200 - 10) * 1e6 / 8;
    t.ShapePort(c.dev, 9001, c.sport, 200, 10, static_cast<int>(bucket / 1024));
    Json run = compare(t, std::string("--tcp 9001,9002 --dur 5 --rate 2000 --dirs ") + c.dir);
    Json v = verdictOf(run, 9001, c.dir);
    ASSERT_EQ(v["kind"], "port_shaping") << c.dir << ": " << v.dump();
    EXPECT_NEAR(v["shape"]["knee_ms"].get<double>(), 1000, 100) << c.dir;
    // tc counts link-layer bytes; TCP payload is 1448 of each 1514.
    EXPECT_NEAR(v["shape"]["bucket_bytes"].get<double>(), bucket * 1448 / 1514, 0.15 * bucket)
        << c.dir;
    t.ClearShaping(c.dev);
  }
}

// A policer drops what exceeds its rate instead of queueing it: the port's
// samples swing between retransmission stalls and line-rate bursts, so its
// knee is too noisy to call a token bucket, yet the port is far slower than
// its neighbour and must be counted as a problem in both directions.
TEST_F(Lab, PolicedPortIsSingledOut) {
  Topology t(1, "9001,9002");
  t.ShapeLink("r1", t.r1ToClient(), 200);
  t.ShapeLink("r1", t.r1ToNode(), 200);
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  tcp sport 9001 limit rate over 1250 kbytes/second burst 2500 kbytes drop\n"
      "  tcp dport 9001 limit rate over 1250 kbytes/second burst 2500 kbytes drop\n"
      "}");
  Json run = compare(t, "--tcp 9001,9002 --dirs down,up --dur 4 --rate 2000");
  for (const char* dir : {"down", "up"}) {
    Json policed = verdictOf(run, 9001, dir);
    EXPECT_TRUE(policed["kind"] == "degraded" || policed["kind"] == "port_shaping")
        << dir << ": " << policed.dump();
    EXPECT_EQ(verdictOf(run, 9002, dir)["kind"], "ok") << dir;
  }
  EXPECT_EQ(
      run["verdict"]["title"].get<std::string>().rfind("2 个端口（4 项测试）中，1 个有问题：", 0),
      0u)
      << run["verdict"]["title"];
}

// The same policer on every port of the link: nothing is singled out.
TEST_F(Lab, PolicedLinkSinglesOutNoPort) {
  Topology t(1, "9001,9002");
  t.ShapeLink("r1", t.r1ToClient(), 200);
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  ip saddr 198.18.3.2 limit rate over 2500 kbytes/second burst 5000 kbytes drop\n"
      "}");
  Json run = compare(t, "--tcp 9001,9002 --dirs down --dur 4 --rate 2000");
  for (int port : {9001, 9002}) {
    std::string kind = verdictOf(run, port, "down")["kind"];
    EXPECT_TRUE(kind == "ok" || kind == "inconclusive") << port << ": " << kind;
  }
}

TEST_F(Lab, WholeLinkShapedSinglesOutNoPort) {
  Topology t(1, "9001,9002");
  t.ShapeLink("r1", t.r1ToClient(), 30);
  Json run = compare(t, "--tcp 9001,9002 --dirs down --dur 4 --rate 1000");
  for (int port : {9001, 9002}) {
    Json v = verdictOf(run, port, "down");
    EXPECT_EQ(v["kind"], "ok") << v.dump();
  }
  for (const auto& r : run["tests"]) {
    EXPECT_NEAR(r["mbps"].get<double>(), 30, 30 * 0.12) << r.dump();
  }
}

// The whole link behind one bucket with a big burst, as access networks
// that boost every new transfer do: the first port tested drains it and
// drops to the rate every other port gets. No port is singled out.
TEST_F(Lab, WholeLinkBoostSinglesOutNoPort) {
  Topology t(1, "9001,9002");
  // 200 Mbit/s line, 30 Mbit/s for everything after a 3.75 MB burst.
  t.ShapePort(t.r1ToClient(), 0, true, 200, 30, 3750000 / 1024);
  Json run = compare(t, "--tcp 9001,9002 --dirs down --dur 5 --rate 1000");
  for (int port : {9001, 9002}) {
    // A drop too small to call stays "inconclusive"; it is never the port's.
    std::string kind = verdictOf(run, port, "down")["kind"];
    EXPECT_TRUE(kind == "ok" || kind == "inconclusive") << port << ": " << run.dump();
  }
  std::string overall = run["verdict"]["kind"];
  EXPECT_TRUE(overall == "ok" || overall == "inconclusive") << run["verdict"].dump();
}

// The delay line gives the path a round trip in both directions, and a route
// trace still sees each router once.
// A cross-border path as users test it: 150 ms and 0.5 % random loss, no
// shaper at all, three free ports. Every loss is recovered in a burst, so
// each port swings between tens and hundreds of Mbit/s; none is held below
// another.
TEST_F(Lab, LossyLongPathReadsOkOnEveryPort) {
  Topology t(2, "9001,9002,9003");
  t.SetPath(150, 0.5);
  Json run = compare(t, "--tcp 9001,9002,9003 --dur 5 --rate 2000 --dirs down,up");
  ASSERT_EQ(run["port_verdicts"].size(), 6u) << run.dump();
  for (const auto& pv : run["port_verdicts"]) {
    EXPECT_EQ(pv["verdict"]["kind"], "ok") << pv.dump();
  }
  EXPECT_EQ(run["verdict"]["kind"], "ok") << run["verdict"].dump();
}

TEST_F(Lab, DelayLineAddsARoundTrip) {
  Topology t(2, "9001");
  t.SetPath(60, 0);
  // The first probes across a freshly started delay line come back late (up
  // to a few hundred ms, seen on every run here); one trace first lets the
  // path settle so the one measured is the path's own round trip.
  (void)t.Cli("trace --json --host " + t.nodeIp());
  Json j = Json::parse(t.Cli("trace --json --host " + t.nodeIp()), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  const Json& hops = j["trace"]["hops"];
  ASSERT_EQ(hops.size(), 3u) << j.dump();
  EXPECT_EQ(hops[1]["ip"], "198.18.2.2");
  EXPECT_EQ(hops[2]["ip"], "198.18.3.2");
  // Beyond r2 every answer has crossed the delay line both ways.
  EXPECT_LT(hops[1]["rtt_ms"].get<double>(), 30) << hops.dump();
  EXPECT_GE(hops[2]["rtt_ms"].get<double>(), 59) << hops.dump();
  EXPECT_LT(hops[2]["rtt_ms"].get<double>(), 120) << hops.dump();
  // Taken out again, the path is short.
  t.SetPath(0, 0);
  j = Json::parse(t.Cli("trace --json --host " + t.nodeIp()), nullptr, false);
  EXPECT_LT(j["trace"]["hops"][2]["rtt_ms"].get<double>(), 30) << j.dump();
}

TEST_F(Lab, BlockedPortsAreClassified) {
  Topology t(1, "9001-9005");
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  tcp dport 9003 drop\n"
      "  tcp dport 9004 reject with tcp reset\n"
      "  tcp dport 9005 reject with icmpx type host-unreachable\n"
      "}");
  Json run = compare(t, "--tcp 9001-9005 --dirs down --dur 1");
  struct Case {
    int port;
    const char* reach;
  } cases[] = {{9003, "timeout"}, {9004, "refused"}, {9005, "unreachable"}};
  for (const auto& c : cases) {
    Json v = verdictOf(run, c.port, "down");
    EXPECT_EQ(v["kind"], "port_blocked") << c.port;
    ASSERT_TRUE(v["evidence"].is_array());
    EXPECT_EQ(v["evidence"][0], std::string("失败形态：") + c.reach) << c.port;
    // The open port is named as the control that proves the link works.
    EXPECT_EQ(v["control_ports"], Json::array({9001, 9002})) << c.port;
  }
  EXPECT_EQ(verdictOf(run, 9001, "down")["kind"], "ok");
  EXPECT_EQ(verdictOf(run, 9002, "down")["kind"], "ok");
  EXPECT_EQ(run["verdict"]["kind"], "port_blocked");
}

// The evidence line that tells loss from a rate limit.
std::string lossLine(const Json& run) {
  for (const auto& e : run["verdict"]["evidence"]) {
    std::string s = e.get<std::string>();
    if (s.rfind("丢包还是限速 → ", 0) == 0) return s;
  }
  return "";
}

TEST_F(Lab, LossIsToldFromALimit) {
  Topology t(1, "9001,9002");
  // 3% of upload packets dropped at random on the router.
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  ip daddr 198.18.3.2 tcp dport { 9001, 9002 } numgen random mod 100 < 3 drop\n"
      "}");
  Json lossy = compare(t, "--tcp 9001,9002 --dirs up --dur 3");
  EXPECT_EQ(lossLine(lossy).rfind("丢包还是限速 → 是丢包", 0), 0u) << lossLine(lossy);
  t.ClearFirewall();

  // A clean path held to 30 Mbit/s by a shaper: not loss.
  t.ShapeLink("client", t.clientDev(), 30);
  Json limited = compare(t, "--tcp 9001,9002 --dirs up --dur 3");
  std::string line = lossLine(limited);
  // Both ports alike read ok, and an ok run leaves out the no-loss advice.
  EXPECT_EQ(line.empty(), limited["verdict"]["kind"] == "ok") << limited.dump();
  EXPECT_NE(line.rfind("丢包还是限速 → 是丢包", 0), 0u) << line;
  for (const auto& r : limited["tests"]) EXPECT_NEAR(r["mbps"].get<double>(), 30, 4);
}

TEST_F(Lab, RouteTraceThroughTwoRouters) {
  Topology t(2, "9001");
  Json j = Json::parse(t.Cli("trace --json --host " + t.nodeIp()), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  const Json& hops = j["trace"]["hops"];
  ASSERT_EQ(hops.size(), 3u) << j.dump();
  EXPECT_EQ(hops[0]["ip"], "198.18.1.1");
  EXPECT_EQ(hops[1]["ip"], "198.18.2.2");
  EXPECT_EQ(hops[2]["ip"], "198.18.3.2");
  EXPECT_EQ(hops[2]["dest"], true);
  EXPECT_FALSE(j["trace"].contains("truncated"));

  // A node that ignores echo requests: the walk gives up after five silent hops.
  ASSERT_EQ(t.In("node",
                 "nft 'add table inet f; add chain inet f in { type filter hook input "
                 "priority 0; }; add rule inet f in icmp type echo-request drop'"),
            0);
  j = Json::parse(t.Cli("trace --json --host " + t.nodeIp()), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["trace"]["truncated"], true) << j.dump();
  EXPECT_EQ(j["trace"]["hops"].size(), 7u);
  EXPECT_FALSE(j["trace"].contains("dest_answers"));
  EXPECT_EQ(j["verdict"]["title"].get<std::string>().rfind(
                "走了 7 跳没到目标，最后有应答的是第 2 跳 198.18.2.2", 0),
            0u)
      << j["verdict"]["title"];
}

TEST_F(Lab, RedirectedPortVoidsTheMeasurement) {
  Topology t(1, "9001,9002");
  t.Firewall(
      "chain pre { type nat hook prerouting priority -100;\n"
      "  tcp dport 9001 dnat ip to 198.18.3.2:9002\n"
      "}");
  Json run = compare(t, "--tcp 9001,9002 --dirs down --dur 1");
  Json v = verdictOf(run, 9001, "down");
  EXPECT_EQ(v["kind"], "inconclusive");
  EXPECT_EQ(v["title"], "测量作废：请求端口 9001，节点实际收到 9002");
}

}  // namespace
}  // namespace velmora::lab

namespace velmora::lab {
namespace {

TEST_F(Lab, UdpLossFromTheKernelIsReported) {
  Topology t(1, "9001", {"--udp", "9101,9102"});
  // 5% of the test's datagrams dropped at random, both ways.
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  udp dport 9101 numgen random mod 100 < 5 drop\n"
      "  udp sport 9101 numgen random mod 100 < 5 drop\n"
      "}");
  Json run = compare(t, "--udp 9101,9102 --dirs down,up --dur 3 --rate 20");
  for (const auto& r : run["tests"]) {
    double loss = r.value("loss_pct", 0.0);
    if (r["port"] == 9101) {
      EXPECT_NEAR(loss, 5, 2) << r.dump().substr(0, 300);
    } else {
      EXPECT_LT(loss, 0.5) << r.dump().substr(0, 300);
    }
    EXPECT_EQ(r["reach"], "ok");
  }
}

// A UDP upload through a shaper: the client sends 60 Mbit/s throughout, and
// the router's 20 Mbit/s class (3 MB bucket) lets the first 0.6 s through
// and then holds the rest to its rate. The series comes from what the node
// counted in each 100 ms, so the port shows the shaper's burst and rate;
// the client's own sending would read a flat 60.
TEST_F(Lab, UdpUploadThroughAShaperReadsTheShapersRate) {
  Topology t(1, "9001", {"--udp", "9101,9102"});
  t.ShapePorts(t.r1ToNode(), {9101}, false, 100, 20, 2930, "udp");
  Json run = compare(t, "--udp 9101,9102 --dirs up --dur 5 --rate 120");
  // What the class lets through, of the datagrams' frames.
  const double rate = 20 * 1200.0 / 1242;
  for (const auto& r : run["tests"]) {
    const auto& s = r["samples"];
    ASSERT_GE(s.size(), 40u) << r.dump().substr(0, 300);
    std::vector<double> tail;
    for (size_t i = 20; i < s.size(); ++i) tail.push_back(s[i]["mbps"].get<double>());
    std::sort(tail.begin(), tail.end());
    const double median = tail[tail.size() / 2];
    if (r["port"] == 9101) {
      EXPECT_NEAR(median, rate, 0.1 * rate) << r.dump().substr(0, 600);
      EXPECT_GT(s[2]["mbps"].get<double>(), 2 * rate) << "the bucket's burst";
    } else {
      EXPECT_NEAR(median, 60, 6) << r.dump().substr(0, 600);
    }
  }
  Json v = verdictOf(run, 9101, "up");
  EXPECT_EQ(v["kind"], "port_shaping") << v.dump();
  EXPECT_NEAR(v["shape"]["steady_mbps"].get<double>(), rate, 0.1 * rate) << v.dump();
  EXPECT_EQ(verdictOf(run, 9102, "up")["kind"], "ok");
}

class MatrixLab : public Lab {
 protected:
  static void SetUpTestSuite() {
    if (Unavailable().empty()) {
      pki_ = new testing::TestPki(testing::MakeTestPki({"web.velmora.test"}, {}));
    }
  }
  static void TearDownTestSuite() { delete pki_; }
  std::unique_ptr<Topology> start() {
    return std::make_unique<Topology>(
        1, "443,80",
        std::vector<std::string>{"--tls-cert", pki_->certFile, "--tls-key", pki_->keyFile});
  }
  Json matrix(const Topology& t) {
    std::string out = t.Cli("matrix --json --dur 3 --host " + t.nodeIp() +
                            " --tls web.velmora.test --ca " + pki_->caFile);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  static testing::TestPki* pki_;
};
testing::TestPki* MatrixLab::pki_ = nullptr;

TEST_F(MatrixLab, ShaperOnPort80AloneIsByPort) {
  auto t = start();
  // Everything to TCP/80 is held to 10 Mbit/s on a 100 Mbit/s line; no burst.
  t->ShapePort(t->r1ToNode(), 80, false, 100, 10, 32);
  Json j = matrix(*t);
  ASSERT_EQ(j["cells"].size(), 8u) << j.dump();
  for (const auto& c : j["cells"]) EXPECT_EQ(c["result"]["reach"], "ok") << c.dump().substr(0, 300);
  EXPECT_EQ(j["verdict"]["kind"], "port_shaping") << j["verdict"].dump();
  EXPECT_EQ(
      j["verdict"]["title"].get<std::string>().rfind("上行按端口限速：TCP/80 上的流量被压到约 ", 0),
      0u)
      << j["verdict"]["title"];
}

TEST_F(MatrixLab, MiddleboxReadingHeadersIsByRequestContent) {
  auto t = start();
  // A transparent proxy on r1 takes every TCP connection to the node and holds
  // uploads of non-browser plain-HTTP requests to 5 Mbit/s.
  t->Spawn("r1", {VELMORA_HEADER_SHAPER_BIN, "15001", "5000"});
  ASSERT_EQ(t->In("r1",
                  "nft 'add table ip mb; add chain ip mb pre { type nat hook prerouting "
                  "priority -100; }; add rule ip mb pre ip daddr 198.18.3.2 tcp dport { 80, "
                  "443 } redirect to :15001'"),
            0);
  t->ShapeLink("r1", t->r1ToNode(), 100);
  Json j = matrix(*t);
  ASSERT_EQ(j["cells"].size(), 8u) << j.dump();
  EXPECT_EQ(j["verdict"]["kind"], "protocol_shaping") << j["verdict"].dump();
  EXPECT_EQ(j["verdict"]["title"].get<std::string>().rfind(
                "上行按请求内容识别限速：同一个 TCP/443 上的明文 HTTP 上行，带浏览器请求头 ", 0),
            0u)
      << j["verdict"]["title"];
  // The node still saw every test on the port that was dialled.
  for (const auto& c : j["cells"]) {
    EXPECT_EQ(c["result"]["observed_port"], c["port"]) << c.dump().substr(0, 200);
  }
}

}  // namespace
}  // namespace velmora::lab
