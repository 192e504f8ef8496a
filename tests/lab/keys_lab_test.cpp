// What a throttle keys on, one key per test, each throttle built from the
// kernel alone: iptables' string match marks a connection by what one packet
// carried (CONNMARK), and CLASSIFY sends that connection's packets into a slow
// HTB class on the egress to be slowed. No program sits in the path. Before a
// verdict is trusted, the test checks that each rule and the slow class saw
// traffic.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lab/topology.h"
#include "support/test_ca.h"

namespace velmora::lab {
namespace {

using Json = nlohmann::ordered_json;

class KeyLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Unavailable().empty() && Sh("iptables -V") == 0) {
      pki_ = new testing::TestPki(testing::MakeTestPki({"web.velmora.test"}, {}));
    }
  }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    static const std::string why = Unavailable();
    if (!why.empty()) GTEST_SKIP() << "lab skipped: " << why;
    if (pki_ == nullptr) GTEST_SKIP() << "lab skipped: no iptables (string, connmark, CLASSIFY)";
  }

  std::unique_ptr<Topology> start() {
    return std::make_unique<Topology>(
        1, "443,80",
        std::vector<std::string>{"--tls-cert", pki_->certFile, "--tls-key", pki_->keyFile});
  }

  Json matrix(const Topology& t, const std::string& extra) {
    std::string out = t.Cli("matrix --json --dur 3 --dirs up,down --host " + t.nodeIp() +
                            " --tls web.velmora.test --ca " + pki_->caFile + " " + extra);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }

  static std::string title(const Json& j) { return j["verdict"]["title"].get<std::string>(); }

  static double rate(const Json& j, const std::string& wrap, int port, const std::string& dir,
                     const std::string& sni = "") {
    for (const auto& c : j["cells"]) {
      const auto& r = c["result"];
      if (c["wrap"] == wrap && c["port"] == port && r["dir"] == dir &&
          r.value("sni", std::string()) == sni) {
        return r["mbps"].get<double>();
      }
    }
    return -1;
  }

  static testing::TestPki* pki_;
};
testing::TestPki* KeyLab::pki_ = nullptr;

// A download throttle that reads the request: plain-HTTP requests from a
// non-browser client (the library's own User-Agent) mark their connection,
// and the answer's full-size packets on the way back to the client go into a
// 5 Mbit/s class. Uploads are left alone (their acknowledgements are small).
TEST_F(KeyLab, DownloadThrottleOnToolHeadersIsByRequestContent) {
  auto t = start();
  t->SlowClass(t->r1ToClient(), 5000);
  // Uploads get a line too: without one they run at what the machine can
  // carry, which varies too much between cells to compare.
  t->ShapeLink("r1", t->r1ToNode(), 200);
  t->Mangle("-A FORWARD -i " + t->r1ToClient() +
            " -p tcp -m string --algo bm --string 'User-Agent: libcurl' -j CONNMARK "
            "--set-mark 1");
  t->Mangle("-A POSTROUTING -o " + t->r1ToClient() +
            " -m connmark --mark 1 -m length --length 400:65535 -j CLASSIFY --set-class "
            "10:10");
  Json j = matrix(*t, "");
  ASSERT_EQ(j["cells"].size(), 16u) << j.dump().substr(0, 500);
  const auto marks = t->MangleCounts("FORWARD"), classified = t->MangleCounts("POSTROUTING");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_GT(marks[0], 0) << "the request rule never matched";
  ASSERT_EQ(classified.size(), 1u);
  EXPECT_GT(classified[0], 0) << "no answer went into the slow class";
  EXPECT_GT(t->SlowClassBytes(t->r1ToClient()), 0);

  EXPECT_EQ(j["verdict"]["kind"], "protocol_shaping") << j["verdict"].dump();
  EXPECT_EQ(title(j).rfind("下行按请求内容识别限速：同一个 TCP/443 上的明文 HTTP 下行，", 0), 0u)
      << title(j);
  // The tool-header downloads near the class's rate, the browser's free.
  EXPECT_LT(rate(j, "http-tool", 80, "down"), 7.0);
  EXPECT_GT(rate(j, "http", 80, "down"), 20.0);
  EXPECT_GT(rate(j, "http-tool", 80, "up"), 20.0);
}

// A throttle on a server name: any TLS connection whose ClientHello names
// video.example is slowed to 1 Mbit/s in both directions; the node's own name
// on the same port runs free.
TEST_F(KeyLab, ThrottleOnAServerNameIsTheServerNameFinding) {
  auto t = start();
  t->SlowClass(t->r1ToClient(), 1000);
  t->SlowClass(t->r1ToNode(), 1000);
  t->Mangle("-A FORWARD -i " + t->r1ToClient() +
            " -p tcp --dport 443 -m string --algo bm --string 'video.example' -j CONNMARK "
            "--set-mark 2");
  t->Mangle("-A POSTROUTING -m connmark --mark 2 -j CLASSIFY --set-class 10:10");
  Json j = matrix(*t, "--sni video.example");
  ASSERT_EQ(j["cells"].size(), 18u) << j.dump().substr(0, 500);
  const auto marks = t->MangleCounts("FORWARD"), classified = t->MangleCounts("POSTROUTING");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_GT(marks[0], 0) << "no ClientHello named video.example";
  ASSERT_EQ(classified.size(), 1u);
  EXPECT_GT(classified[0], 0);
  EXPECT_GT(t->SlowClassBytes(t->r1ToClient()), 0);
  EXPECT_GT(t->SlowClassBytes(t->r1ToNode()), 0);

  EXPECT_EQ(j["verdict"]["kind"], "protocol_shaping") << j["verdict"].dump();
  EXPECT_EQ(title(j).rfind("按服务器名识别限速：TLS 里写着 video.example 的连接被压到约 ", 0), 0u)
      << title(j);
  EXPECT_NE(title(j).find("换成节点自己的名字约 "), std::string::npos) << title(j);
  for (const char* dir : {"up", "down"}) {
    EXPECT_LT(rate(j, "https", 443, dir, "video.example"), 1.5) << dir;
    EXPECT_GT(rate(j, "https", 443, dir), 20.0) << dir << ": the node's own name runs free";
  }
}

// Nothing keyed, a 60 ms path losing 0.5 % of its packets: both directions ok.
TEST_F(KeyLab, LossyPathWithoutAKeyIsOkBothWays) {
  auto t = start();
  t->SetPath(60, 0.5);
  Json j = matrix(*t, "");
  ASSERT_EQ(j["cells"].size(), 16u) << j.dump().substr(0, 500);
  EXPECT_EQ(j["verdict"]["kind"], "ok") << j["verdict"].dump();
  EXPECT_EQ(title(j).rfind("上行未见按协议或端口的区别对待", 0), 0u) << title(j);
  EXPECT_NE(title(j).find("；下行未见按协议或端口的区别对待"), std::string::npos) << title(j);
}

// Packets counted by each nft counter of r1's lab table, in rule order.
std::vector<long long> nftCounts(const Topology& t) {
  std::string out;
  t.In("r1", "nft list table inet lab", &out);
  std::vector<long long> counts;
  static const std::regex kCounter(R"(counter packets (\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kCounter);
       it != std::sregex_iterator(); ++it) {
    counts.push_back(std::stoll((*it)[1]));
  }
  return counts;
}

Json compare(const Topology& t, const std::string& args) {
  std::string out = t.Cli("compare --host " + t.nodeIp() + " --json " + args);
  Json j = Json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

class UdpLab : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string why = Unavailable();
    if (!why.empty()) GTEST_SKIP() << "lab skipped: " << why;
  }
  // UDP sent at 50 Mbit/s a test (100 over 2 streams), TCP downloads at 100.
  static constexpr const char* kRun =
      "--tcp 8080,8081 --udp 9000,9001,443 --dirs down --dur 3 --rate 100 --streams 2";
};

// Every UDP datagram through one 10 Mbit/s policer; TCP untouched.
TEST_F(UdpLab, AllUdpPolicedBesideFreeTcpIsUdpAsAWhole) {
  Topology t(1, "8080,8081", {"--udp", "9000,9001,443"});
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  meta l4proto udp limit rate over 1250 kbytes/second burst 125 kbytes counter drop\n"
      "  meta l4proto udp counter\n"
      "}");
  Json run = compare(t, kRun);
  const auto counts = nftCounts(t);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts[0], 0) << "the policer dropped nothing";
  EXPECT_GT(counts[1], 0);
  EXPECT_EQ(run["verdict"]["kind"], "protocol_shaping") << run["verdict"].dump();
  const std::string title = run["verdict"]["title"].get<std::string>();
  EXPECT_EQ(title.rfind("UDP 整体被限速：下行所有 UDP 端口都只有约 ", 0), 0u) << title;
  // nft's bucket holds a second of rate plus the burst: over 3 s a test gets
  // about (3 × 1250 + 1250 + 125) kB, some 13.7 Mbit/s.
  for (const auto& r : run["tests"]) {
    if (r["proto"] == "udp") EXPECT_LT(r["mbps"].get<double>(), 16.0) << r.dump().substr(0, 200);
    if (r["proto"] == "tcp") EXPECT_GT(r["mbps"].get<double>(), 40.0) << r.dump().substr(0, 200);
  }
}

// UDP/443 policed to 2 Mbit/s each way; the other UDP ports free.
TEST_F(UdpLab, UdpOn443PolicedAloneIsTheQuicPort) {
  Topology t(1, "8080,8081", {"--udp", "9000,9001,443"});
  t.Firewall(
      "chain filt { type filter hook forward priority 0;\n"
      "  udp sport 443 limit rate over 250 kbytes/second burst 50 kbytes counter drop\n"
      "  udp dport 443 limit rate over 250 kbytes/second burst 50 kbytes counter drop\n"
      "}");
  Json run = compare(t, kRun);
  const auto counts = nftCounts(t);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts[0], 0) << "nothing from UDP/443 was dropped";
  EXPECT_EQ(run["verdict"]["kind"], "port_shaping") << run["verdict"].dump();
  const std::string title = run["verdict"]["title"].get<std::string>();
  EXPECT_EQ(title.rfind("UDP/443 被单独限速：下行约 ", 0), 0u) << title;
}

}  // namespace
}  // namespace velmora::lab
