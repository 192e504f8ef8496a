// velmora-cli commands run in-process against the reference node.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "measure/measure.h"
#include "support/peers.h"

namespace velmora::cli {
namespace {

// Commands go through Run with captured output and error streams, so a test can check exit code
// and text without starting a process. Bad arguments must give code 2 and an explanation on the
// error stream. Finished measurements must give 0, whether the port answered or refused. Cases
// that need a peer start a node of their own and take its port number from it.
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
      {{}, "usage"},
      {{"fly"}, "unknown command fly"},
      {{"test", "--port", "80"}, "--host is required"},
      {{"test", "--host", "h"}, "--port is required"},
      {{"test", "--host", "h", "--port", "0"}, "--port wants a whole number"},
      {{"test", "--host", "h", "--port", "80", "--dir", "sideways"}, "--dir does not take"},
      {{"test", "--host", "h", "--port", "80", "--rdp"}, "--rdp needs --tls"},
      {{"probe", "--host", "h", "--port", "80", "--bogus"}, "unknown option --bogus"},
      {{"probe", "--host", "h", "--port"}, "--port needs a value"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2);
    // Only a fragment is matched, so the rest of the message can change freely.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST(Cli, TestAndProbePrintTheResult) {
  auto node = testing::StartNode();
  std::string port = std::to_string(node->tcpPorts()[0]);
  auto r = run({"test", "--host", "127.0.0.1", "--port", port, "--dur", "0.5", "--streams", "2",
                "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = measure::Json::parse(r.out);
  EXPECT_EQ(j["reach"], "ok");
  EXPECT_EQ(j["streams"], 2);
  // The 0.5 given to --dur is in seconds and is reported as 500 milliseconds.
  EXPECT_EQ(j["dur_ms"], 500);
  EXPECT_EQ(j["observed_port"], node->tcpPorts()[0]);
  EXPECT_GT(j["bytes"].get<int64_t>(), 0);

  r = run({"probe", "--host", "127.0.0.1", "--port", port});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("reach:  ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rtt:"), std::string::npos);
}

TEST(Cli, BlockedPortStillExitsZero) {
  // Port 0 lets the kernel pick a free port. The number outlives the inner scope but the listener
  // does not, so the probe finds nobody listening there.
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

}  // namespace
}  // namespace velmora::cli
