// The installed programs' command lines, run as processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/peers.h"
#include "support/process.h"

namespace velmora::testing {
namespace {

TEST(Programs, NodeFlagsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;  // in stdout for status 0, else in stderr
  } cases[] = {
      {{"--help"}, 0, "usage: velmora-node [options]"},
      {{"--version"}, 0, "velmora-node v0."},
      {{"--tcp", "65000", "--max-conns", "abc"}, 2, "--max-conns wants a whole number"},
      {{"--tcp", "65000", "--max-conns", "0"}, 2, "--max-conns wants a whole number"},
      {{"--tcp", "65000", "--grace-ms", "-5"}, 2, "--grace-ms wants a whole number"},
      {{"--tcp", "65000", "--max-udp-mbps", "1e3"}, 2, "--max-udp-mbps wants a whole number"},
      {{"--tcp", "65000", "--bogus"}, 2, "unknown or ambiguous option --bogus"},
      {{"--tcp", "x"}, 2, "--tcp and --udp name no usable port"},
      {{"--tcp", "65000", "--tls-cert", "a.pem"}, 2, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VELMORA_NODE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, 20);
    EXPECT_EQ(r.code, c.code) << c.says << "\n" << r.err;
    const std::string& where = c.code == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.says), std::string::npos) << where;
    if (c.code == 0) {
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
  }
}

TEST(Programs, GuiFlagsAreChecked) {
  // The flags are read before any window is made: no display needed.
  auto version = RunProcess({VELMORA_GUI_BIN, "--version"}, 20);
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out.rfind("velmora-gui v0.", 0), 0u) << version.out;
  auto help = RunProcess({VELMORA_GUI_BIN, "--help"}, 20);
  EXPECT_EQ(help.code, 0) << help.err;
  for (const char* flag : {"--stdio", "--ca FILE", "--automation", "--version"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag << "\n" << help.out;
  }
  auto bad = RunProcess({VELMORA_GUI_BIN, "--bogus"}, 20);
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.out.empty()) << bad.out;
  EXPECT_NE(bad.err.find("unknown or ambiguous option --bogus"), std::string::npos) << bad.err;
}

TEST(Programs, CliExitStatuses) {
  auto help = RunProcess({VELMORA_CLI_BIN, "probe", "--help"}, 20);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--timeout SEC"), std::string::npos) << help.out;
  auto bad = RunProcess({VELMORA_CLI_BIN, "probe", "--host", "h", "--port", "http"}, 20);
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("--port wants a whole number"), std::string::npos) << bad.err;
}

// Ctrl-C during a request that would wait for its 30 s limit (a center that
// takes the connection and never answers): the command stops at once, says
// so and ends with 130, as a shell shows for a program SIGINT ended.
TEST(Programs, CliInterruptStopsTheCommand) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string center = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Child cli({VELMORA_CLI_BIN, "login", "--center", center, "--email", "a@example.com", "--code",
             "123456"},
            true);
  ASSERT_TRUE(cli.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.Stop(SIGINT, 10), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // SIGINT's own death shows as 130 too: the words tell that it was handled.
  EXPECT_TRUE(cli.WaitFor("interrupted", 5)) << cli.output();
  ::close(fd);
}

// Ctrl-C after the first test of three: the test in flight stops within
// moments, the third never starts, only the finished test is judged, and the
// run says it was stopped (exit 130).
TEST(Programs, CompareStoppedAfterItsFirstTest) {
  node::Config cfg;
  cfg.grace = std::chrono::milliseconds(50);
  auto node = StartNode(3, cfg);
  const auto ports = node->tcpPorts();
  const std::string list =
      std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]);
  Child cli({VELMORA_CLI_BIN, "compare", "--host", "127.0.0.1", "--tcp", list, "--dirs", "down",
             "--dur", "3", "--rate", "20", "--json"});
  ASSERT_TRUE(cli.started());
  // The first test begins when the node takes its connections; the second
  // 3 s later. Stop well inside the second.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (node->activeConns() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(node->activeConns(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.Stop(SIGINT, 10), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  ASSERT_TRUE(cli.WaitFor("\"verdict\"", 5)) << cli.output();  // what it printed on its way out
  const std::string& out = cli.output();
  auto run = nlohmann::json::parse(out.substr(out.find('{')));
  ASSERT_EQ(run["tests"].size(), 2u) << run.dump(1);  // the third never started
  EXPECT_FALSE(run["tests"][0].contains("interrupted"));
  EXPECT_EQ(run["tests"][1]["interrupted"], true);
  EXPECT_EQ(run["tests"][1]["reach"], "ok");
  ASSERT_EQ(run["port_verdicts"].size(), 1u);  // none on the unfinished tests
  EXPECT_EQ(run["port_verdicts"][0]["port"], run["tests"][0]["port"]);
  const std::string title = run["verdict"]["title"];
  EXPECT_EQ(title.rfind("已中断", 0), 0u) << title;
  EXPECT_EQ(title.find("不通"), std::string::npos) << title;
  EXPECT_NE(run["verdict"]["evidence"].dump().find("2 项测试没有测完或没有开始"), std::string::npos)
      << run["verdict"].dump();
}

}  // namespace
}  // namespace velmora::testing
