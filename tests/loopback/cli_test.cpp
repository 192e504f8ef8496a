// velmora-cli commands run in-process against the reference node.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/commands.h"
#include "measure/measure.h"
#include "support/peers.h"
#include "support/process.h"
#include "wire/wire.h"

namespace velmora::cli {
namespace {

struct Run_ {
  int code;
  std::string out, err;
};

Run_ run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Run(args, out, err, false);
  return {code, out.str(), err.str()};
}

TEST(Cli, BadArgumentsExitNonZeroWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "usage: velmora-cli COMMAND"},
      {{"fly"}, "不认识的命令 fly"},
      {{"probe", "--host", "h", "--port", "abc"}, "--port wants a whole number from 1 to 65535"},
      {{"test", "--host", "h", "--port", "80", "--rate", "fast"}, "--rate wants a number"},
      {{"test", "--host", "h", "--port", "80", "--rate", "1", "--rate-kbps", "1000"},
       "give one of --rate, --stream-rate and --rate-kbps"},
      {{"compare", "--host", "h", "--dur", "5s"}, "--dur wants a whole number"},
      {{"compare", "--host", "h", "--tcp", "1-20"}, "8"},
      {{"test", "--port", "80"}, "--host is required"},
      {{"test", "--host", "h"}, "--port is required"},
      {{"test", "--host", "h", "--port", "0"}, "--port wants a whole number"},
      {{"test", "--host", "h", "--port", "80", "--dir", "sideways"}, "--dir wants one of down|up"},
      {{"test", "--host", "h", "--port", "80", "--rdp"}, "--rdp needs --tls"},
      {{"probe", "--host", "h", "--port", "80", "--bogus"}, "unknown or ambiguous option --bogus"},
      {{"probe", "--host", "h", "--port"}, "--port needs a value"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST(Cli, EveryCommandAnswersHelpAndVersionOnStdout) {
  auto top = run({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_TRUE(top.err.empty());
  for (auto cmd : {"test", "probe", "compare", "matrix", "ping", "trace"}) {
    EXPECT_NE(top.out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
    auto r = run({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_TRUE(r.err.empty()) << cmd;
    EXPECT_EQ(r.out.rfind(std::string("usage: velmora-cli ") + cmd + " --host H", 0), 0u) << r.out;
  }
  auto v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("velmora-cli ", 0), 0u);
  EXPECT_EQ(run({"probe", "--version"}).out, v.out);
}

// Every example a --help shows parses as a shell would split it: no
// separator a shell acts on, and each flag reads (the example with --help
// after it answers the help only when every flag before it read).
TEST(Cli, EveryHelpExampleParses) {
  int examples = 0;
  for (auto cmd : {"test", "probe", "compare", "matrix", "ping", "trace", "run", "watch", "login",
                   "logout", "whoami", "publish"}) {
    const std::string help = run({cmd, "--help"}).out;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("velmora-cli ");
      if (at == std::string::npos || line.find("usage:") != std::string::npos) continue;
      std::string example = line.substr(at);
      // A pipe into another program is the shell's; the command is before it.
      if (size_t pipe = example.find(" | "); pipe != std::string::npos) {
        example.resize(pipe);
      }
      SCOPED_TRACE(example);
      EXPECT_EQ(example.find_first_of(";&<>()|`$\\\"'"), std::string::npos)
          << "a shell would act on it";
      std::vector<std::string> words;
      std::istringstream ws(example);
      for (std::string w; ws >> w;) words.push_back(w);
      ASSERT_GE(words.size(), 2u);
      EXPECT_EQ(words[1], cmd);
      words.erase(words.begin());
      words.push_back("--help");
      auto r = run(words);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.rfind("usage: velmora-cli ", 0), 0u) << r.err;
      ++examples;
    }
  }
  EXPECT_GE(examples, 5);
  // And the check itself catches a bad one.
  EXPECT_EQ(run({"test", "-c", "h", "-p", "x", "--help"}).code, 2);
}

TEST(Cli, ShortOptionsAsIperf3SpellsThem) {
  auto node = testing::StartNode();
  const std::string port = std::to_string(node->tcpPorts()[0]);
  auto r = run({"test", "-c", "127.0.0.1", "-p", port, "-t", "0.5", "-P", "3", "-b", "30", "-J"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = measure::Json::parse(r.out);
  EXPECT_EQ(j["streams"], 3);
  EXPECT_EQ(j["dur_ms"], 500);
  EXPECT_EQ(j["port"], node->tcpPorts()[0]);
  // -b is the whole test's rate, split over its streams: 30 over 3 streams
  // moves no more than 30 Mbit/s in all (with room for the pacer's burst).
  EXPECT_LT(j["mbps"].get<double>(), 36) << r.out;
  // The defaults are a custom run's: 2 streams for 5 s.
  auto help = run({"test", "--help"}).out;
  EXPECT_NE(help.find("-P, --streams N         parallel connections (1 to 64); default 2"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("-t, --dur SEC"), std::string::npos);
  EXPECT_NE(help.find("default 5\n"), std::string::npos);
  // --version names the build settings, the same for the program and its commands.
  auto v = testing::RunProcess({VELMORA_CLI_BIN, "--version"});
  EXPECT_NE(v.out.find("\ndefault center: "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("\nrelease key: "), std::string::npos) << v.out;
  EXPECT_EQ(testing::RunProcess({VELMORA_CLI_BIN, "test", "--version"}).out, v.out);
  EXPECT_EQ(testing::RunProcess({VELMORA_CLI_BIN, "-v"}).out, v.out);
}

TEST(Cli, DirsBothAndTheFindingExitStatus) {
  auto node = testing::StartNode(2);
  int closed;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    closed = l->port();
  }
  const std::string p1 = std::to_string(node->tcpPorts()[0]);
  const std::string p2 = std::to_string(node->tcpPorts()[1]);
  // Two free ports in both directions: measured, nothing found, exit 0.
  auto r = run({"compare", "--host", "127.0.0.1", "--tcp", p1 + "," + p2, "--dirs", "both", "--dur",
                "1", "--rate", "40", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto j = measure::Json::parse(r.out);
  std::set<std::string> dirs;
  for (const auto& t : j["tests"]) dirs.insert(t["dir"].get<std::string>());
  EXPECT_EQ(dirs, (std::set<std::string>{"down", "up"}));
  EXPECT_EQ(j["verdict"]["kind"], "ok");
  // One port refused beside a free one: measured, and the verdict found it: 3.
  r = run({"compare", "--host", "127.0.0.1", "--tcp", p1 + "," + std::to_string(closed), "--dirs",
           "down", "--dur", "1", "--rate", "40", "--json"});
  EXPECT_EQ(r.code, kExitFinding) << r.err << r.out;
  EXPECT_EQ(measure::Json::parse(r.out)["verdict"]["kind"], "port_blocked");
  // A direction list that names none is bad usage.
  r = run({"compare", "--host", "127.0.0.1", "--tcp", p1, "--dirs", "sideways"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--dirs wants down, up or both"), std::string::npos) << r.err;
}

TEST(Cli, TestAndProbePrintTheResult) {
  auto node = testing::StartNode();
  std::string port = std::to_string(node->tcpPorts()[0]);
  auto r = run(
      {"test", "--host", "127.0.0.1", "--port", port, "--dur", "0.5", "--streams", "2", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = measure::Json::parse(r.out);
  EXPECT_EQ(j["reach"], "ok");
  EXPECT_EQ(j["streams"], 2);
  EXPECT_EQ(j["dur_ms"], 500);
  EXPECT_EQ(j["observed_port"], node->tcpPorts()[0]);
  EXPECT_GT(j["bytes"].get<int64_t>(), 0);

  r = run({"probe", "--host", "127.0.0.1", "--port", port});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("可达：ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("往返："), std::string::npos);
}

TEST(Cli, BlockedPortStillExitsZero) {
  int closed;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    closed = l->port();
  }
  auto r = run({"probe", "--host", "127.0.0.1", "--port", std::to_string(closed), "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(measure::Json::parse(r.out)["reach"], "refused");
}

TEST(Cli, NothingMeasurableExitsOne) {
  // ".invalid" never resolves.
  auto r = run({"probe", "--host", "no-such-node.invalid", "--port", "80", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(measure::Json::parse(r.out)["reach"], "error");
  r = run({"test", "--host", "no-such-node.invalid", "--port", "80", "--dur", "0.2"});
  EXPECT_EQ(r.code, 1) << r.out;
}

// Nothing listens on any port compared: the run learned nothing about the
// link, blames no port, says the node is not there and exits 1.
TEST(Cli, CompareWithNoNodeThereBlamesNoPort) {
  std::vector<int> closed;
  for (int i = 0; i < 2; ++i) {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    closed.push_back(l->port());
  }
  const std::string list = std::to_string(closed[0]) + "," + std::to_string(closed[1]);
  auto r = run({"compare", "--host", "127.0.0.1", "--tcp", list, "--dur", "1", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  auto j = measure::Json::parse(r.out);
  EXPECT_EQ(j["verdict"]["kind"], "inconclusive");
  const std::string title = j["verdict"]["title"];
  EXPECT_EQ(title, "节点不在线或没有在提供服务：测的 2 个端口都没有节点应答");
  EXPECT_EQ(j["verdict"]["evidence"].dump().find("不通"), std::string::npos);
  for (const auto& pv : j["port_verdicts"]) EXPECT_EQ(pv["verdict"]["kind"], "inconclusive");

  r = run({"compare", "--host", "127.0.0.1", "--tcp", list, "--dur", "1"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("节点不在线或没有在提供服务"), std::string::npos) << r.out;
}

// Two TCP ports compared beside one UDP port alone: the TCP group decides
// and the summary counts ports.
TEST(Cli, MixedRunIsJudgedByItsComparedGroup) {
  node::Config cfg;
  cfg.udpPorts = {0};
  auto node = testing::StartNode(2, cfg);
  const auto tcp = node->tcpPorts();
  const std::string list = std::to_string(tcp[0]) + "," + std::to_string(tcp[1]);
  auto r = run({"compare", "--host", "127.0.0.1", "--tcp", list, "--udp",
                std::to_string(node->udpPorts()[0]), "--dur", "1", "--rate", "20", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto j = measure::Json::parse(r.out);
  EXPECT_EQ(j["verdict"]["kind"], "ok") << j["verdict"].dump(1);
  EXPECT_EQ(j["verdict"]["title"], "3 个端口（6 项测试）均未见端口级差异");
  // A healthy run says nothing alarming: no advice to take a limit to the provider.
  EXPECT_EQ(j["verdict"]["evidence"].dump().find("该找运营商"), std::string::npos)
      << j["verdict"].dump(1);
  // Each evidence line names its port once.
  for (const auto& e : j["verdict"]["evidence"]) {
    const std::string line = e;
    const std::string port = line.substr(0, line.find(' '));
    EXPECT_EQ(line.find(port, port.size()), std::string::npos) << line;
  }
}

TEST(Cli, UdpTestSaysWhenTheDefaultRateApplied) {
  node::Config cfg;
  cfg.udpPorts = {0};
  auto node = testing::StartNode(0, cfg);
  std::string port = std::to_string(node->udpPorts()[0]);
  auto r = run({"test", "--host", "127.0.0.1", "--port", port, "--proto", "udp", "--dur", "0.3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("默认的 50 Mbit/s"), std::string::npos) << r.out;
  r = run({"test", "--host", "127.0.0.1", "--port", port, "--proto", "udp", "--dur", "0.3",
           "--rate", "2", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("默认"), std::string::npos) << r.err;
  EXPECT_EQ(measure::Json::parse(r.out)["reach"], "ok");
}

// A node's name is the peer's bytes: a long Chinese name cut mid-character by
// some other node, or terminal controls, must neither break the JSON output
// nor reach the terminal raw.
TEST(Cli, HostileNodeNamesPrintSafely) {
  const std::string cut = std::string("香港节点一号测试服务器甲").substr(0, 32);
  for (const std::string& name : {cut, std::string("evil\x1b]0;owned\x07\xff")}) {
    testing::FakeNode peer(2, [&](TcpConn& c, int) {
      auto h = testing::ReadHello(c);
      if (!h.ok()) return;
      std::array<uint8_t, wire::kAckSize> ack;
      wire::PutAck(ack, wire::Ack{0, static_cast<uint16_t>(c.LocalPort()), "", 0});
      std::copy(name.begin(), name.end(), ack.begin() + 8);  // raw bytes, not cut by us
      (void)c.Write(ack);
    });
    std::string port = std::to_string(peer.port());
    auto r = run({"probe", "--host", "127.0.0.1", "--port", port, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = measure::Json::parse(r.out);
    EXPECT_EQ(j["reach"], "ok");
    EXPECT_FALSE(j["node_id"].get<std::string>().empty());
    r = run({"probe", "--host", "127.0.0.1", "--port", port});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("节点："), std::string::npos) << r.out;
  }
}

// Something that is no node on every port: garbage for an answer, a reset,
// or a connection taken and held without a word. Nothing was measured, and
// the run says why; a held connection is told from one never answered.
TEST(Cli, APeerThatIsNoNodeIsInconclusive) {
  using Script = testing::FakeNode::Script;
  const Script garbage = [](TcpConn& c, int) {
    if (!testing::ReadHello(c).ok()) return;
    std::array<uint8_t, wire::kAckSize> junk;
    junk.fill('x');
    (void)c.Write(junk);
    testing::ClosedWithin(c, seconds(5));
  };
  const Script reset = [](TcpConn& c, int) {
    (void)testing::ReadHello(c);
    c.Abort();
  };
  const Script hold = [](TcpConn& c, int) { testing::ClosedWithin(c, seconds(10)); };
  struct Case {
    const char* name;
    Script script;
    const char* reach;
  } cases[] = {
      {"garbage", garbage, "protocol"}, {"reset", reset, "protocol"}, {"hold", hold, "silent"}};
  for (const auto& c : cases) {
    // Two ports, each test in both directions with two streams.
    testing::FakeNode a(8, c.script), b(8, c.script);
    const std::string ports = std::to_string(a.port()) + "," + std::to_string(b.port());
    auto r = run({"compare", "--host", "127.0.0.1", "--tcp", ports, "--dur", "1", "--streams", "2",
                  "--dirs", "down", "--json"});
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
    auto j = measure::Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << ": " << r.out;
    for (const auto& t : j["tests"]) EXPECT_EQ(t["reach"], c.reach) << c.name;
    EXPECT_EQ(j["verdict"]["kind"], "inconclusive") << c.name;
    EXPECT_NE(j["verdict"]["title"].get<std::string>().find("不讲测量节点的协议"),
              std::string::npos)
        << c.name << ": " << j["verdict"].dump();
  }
  // The text a user reads, beside the exit status.
  testing::FakeNode a(4, garbage), b(4, garbage);
  auto r = run({"compare", "--host", "127.0.0.1", "--tcp",
                std::to_string(a.port()) + "," + std::to_string(b.port()), "--dur", "1", "--dirs",
                "down"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("结论：[inconclusive, 低] 没有测成"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("不是测量节点"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velmora::cli
