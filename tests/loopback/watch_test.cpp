// velmora-cli watch as a process against the reference node on loopback: a
// kill -9 in the middle of a round leaves every earlier round intact and a
// later watch of the same name goes on after them; Ctrl-C (SIGTERM) ends the
// round in flight and keeps what it measured; a wall-clock step moves no
// round; the CSV has one row per round and port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/center_proc.h"
#include "support/peers.h"
#include "support/process.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::filesystem::temp_directory_path() /
              ("velmora-watch-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(config_);
    // The children inherit both: their own configuration folder, and rounds
    // a few seconds apart, which only tests may ask for.
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("VELMORA_TEST_SHORT_WATCH", "1", 1);
    node_ = StartNode(2);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_TEST_SHORT_WATCH");
    std::filesystem::remove_all(config_);
  }

  // Rounds of 2 tests of 1 s; the next one is due as soon as a round ends.
  std::vector<std::string> watchArgs(const std::string& name) {
    return {VELMORA_CLI_BIN,
            "watch",
            "--host",
            "127.0.0.1",
            "--tcp",
            std::to_string(node_->tcpPorts()[0]) + "," + std::to_string(node_->tcpPorts()[1]),
            "--dirs",
            "down",
            "--dur",
            "1",
            "--rate",
            "100",
            "--every",
            "3s",
            "--json",
            "--name",
            name};
  }

  // The JSON lines printed so far.
  static std::vector<Json> printed(const Child& c) {
    std::vector<Json> out;
    const std::string& s = c.output();
    for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) {
      Json j = Json::parse(s.substr(at, nl - at), nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }

  static bool waitRounds(Child& c, size_t n, double timeoutSec) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    while (printed(c).size() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // A text no round holds: WaitFor reads whatever comes for a moment.
      c.WaitFor("\x01", 0.2);
    }
    return true;
  }

  ProcessResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_CLI_BIN);
    return RunProcess(args, 30);
  }

  std::filesystem::path config_;
  std::unique_ptr<node::Server> node_;
};

TEST_F(Watch, KillNineMidRoundKeepsEveryEarlierRound) {
  std::vector<Json> before;
  {
    Child w(watchArgs("crash"));
    ASSERT_TRUE(w.started());
    ASSERT_TRUE(waitRounds(w, 2, 60)) << w.output();
    // The third round is due at once: kill it while it measures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ::kill(w.pid(), SIGKILL);
    w.Stop(SIGKILL, 5);
    before = printed(w);
  }
  ASSERT_GE(before.size(), 2u);
  auto shown = cli({"watch", "--show", "crash", "--jsonl"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  std::vector<Json> kept;
  for (size_t at = 0, nl; (nl = shown.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    kept.push_back(Json::parse(shown.out.substr(at, nl - at)));
  }
  ASSERT_EQ(kept.size(), before.size()) << shown.out;
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]["start"], before[i]["start"]) << i;
    EXPECT_EQ(kept[i]["ports"], before[i]["ports"]) << i;
  }

  // A watch under the same name goes on after the rounds that were there.
  {
    Child w(watchArgs("crash"));
    ASSERT_TRUE(waitRounds(w, 1, 60)) << w.output();
    EXPECT_EQ(w.Stop(SIGTERM, 20), 130);  // stopped, as every command reports
  }
  shown = cli({"watch", "--show", "crash"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("小结：共 "), std::string::npos) << shown.out;
  auto csv = cli({"watch", "--show", "crash", "--csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  size_t rows = 0;
  for (size_t at = 0; (at = csv.out.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
  auto json = cli({"watch", "--show", "crash", "--jsonl"});
  size_t rounds = 0, portRows = 0;
  for (size_t at = 0, nl; (nl = json.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    Json r = Json::parse(json.out.substr(at, nl - at));
    ++rounds;
    portRows += r["ports"].empty() ? 1 : r["ports"].size();
  }
  EXPECT_GT(rounds, before.size());
  EXPECT_EQ(rows, 1 + portRows) << "a header, then one row per round and port:\n" << csv.out;
  // A byte-order mark first, for spreadsheets that would not take it as UTF-8.
  EXPECT_EQ(csv.out.rfind("\xEF\xBB\xBFstart,node,missed,", 0), 0u);
  auto list = cli({"watch", "--list"});
  EXPECT_NE(list.out.find("crash"), std::string::npos) << list.out;
}

TEST_F(Watch, StopSignalEndsTheRoundInFlightAndKeepsWhatItMeasured) {
  Child w(watchArgs("stopped"));
  ASSERT_TRUE(waitRounds(w, 1, 60)) << w.output();
  // The second round starts at once; its first test of 1 s is under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(w.Stop(SIGTERM, 20), 130) << w.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5))
      << "the stop waits for the test in flight only";
  auto shown = cli({"watch", "--show", "stopped", "--jsonl"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  std::vector<Json> kept;
  for (size_t at = 0, nl; (nl = shown.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    kept.push_back(Json::parse(shown.out.substr(at, nl - at)));
  }
  ASSERT_GE(kept.size(), 1u);
  EXPECT_FALSE(kept[0].contains("interrupted"));
  EXPECT_EQ(kept[0]["ports"].size(), 2u);
  if (kept.size() > 1) {
    EXPECT_EQ(kept.back()["interrupted"], true) << kept.back().dump();
    EXPECT_GE(kept.back()["ports"].size(), 1u);
  }
  EXPECT_LE(kept.size(), 2u);
  // Only measured ports are kept: none a stop left unmeasured reads blocked.
  for (const auto& r : kept) {
    for (const auto& p : r["ports"]) {
      EXPECT_EQ(p["reach"], "ok") << r.dump();
      EXPECT_NE(p.value("kind", ""), "port_blocked") << r.dump();
    }
  }
}

// The node gone (nothing listens on its ports): the round says so in the
// node's words and blames no port.
TEST_F(Watch, RoundWithTheNodeGoneBlamesNoPort) {
  std::vector<std::string> args = watchArgs("gone");
  node_.reset();  // its ports closed: every test is refused
  Child w(args);
  ASSERT_TRUE(waitRounds(w, 1, 60)) << w.output();
  EXPECT_EQ(w.Stop(SIGTERM, 20), 130);
  const Json round = printed(w)[0];
  EXPECT_EQ(round["kind"], "inconclusive") << round.dump();
  EXPECT_EQ(round["title"], "节点不在线或没有在提供服务：测的 2 个端口都没有节点应答");
  ASSERT_EQ(round["ports"].size(), 2u) << round.dump();
  for (const auto& p : round["ports"]) {
    EXPECT_EQ(p["reach"], "refused");
    EXPECT_EQ(p["kind"], "inconclusive") << round.dump();
  }
  auto shown = cli({"watch", "--show", "gone"});
  EXPECT_EQ(shown.out.find("阻断"), std::string::npos) << shown.out;
}

// The wall clock set back two hours while a watch runs (libfaketime steps
// CLOCK_REALTIME for the process alone and leaves the clocks since boot):
// the rounds go on at their times, none is recorded as missed, the step is
// named in the next record, and --for ends the watch on time.
TEST_F(Watch, AWallClockStepMovesNoRoundAndIsNamed) {
  const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (::access(lib, R_OK) != 0)
    GTEST_SKIP() << "libfaketime not installed (Debian package libfaketime)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfaketime cannot be preloaded ahead of a sanitizer's runtime; the release "
                  "build runs this test";
#endif
  const std::string offsetFile = config_.string() + "-faketime";
  { std::ofstream(offsetFile) << "+0\n"; }
  auto args = watchArgs("stepped");
  // Rounds 5 s apart (a round takes 2-4 s) for 12 s.
  *std::find(args.begin(), args.end(), "3s") = "5s";
  args.push_back("--for");
  args.push_back("12s");
  ::setenv("LD_PRELOAD", lib, 1);
  ::setenv("FAKETIME_TIMESTAMP_FILE", offsetFile.c_str(), 1);
  ::setenv("FAKETIME_NO_CACHE", "1", 1);
  ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  const auto started = std::chrono::steady_clock::now();
  Child w(args);
  for (const char* v : {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE",
                        "FAKETIME_DONT_FAKE_MONOTONIC"}) {
    ::unsetenv(v);
  }
  ASSERT_TRUE(waitRounds(w, 1, 30)) << w.output();
  { std::ofstream(offsetFile) << "-7200\n"; }
  const int code = w.Wait(40);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::filesystem::remove(offsetFile);
  EXPECT_EQ(code, 0) << w.output();
  // 12 s, and at most one round past it (the last starts before 12 s).
  EXPECT_LT(secs, 20) << w.output();
  auto shown = cli({"watch", "--show", "stepped", "--jsonl"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  std::vector<Json> kept;
  for (size_t at = 0, nl; (nl = shown.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    kept.push_back(Json::parse(shown.out.substr(at, nl - at)));
  }
  int ran = 0, named = 0;
  for (const auto& r : kept) {
    const std::string why = r.value("reason", "");
    // A slot may fall while a slow round still runs; none is missed by the
    // step, as if the computer had slept.
    if (r.value("missed", false)) {
      EXPECT_EQ(why.rfind("上一轮还没测完", 0), 0u) << r.dump();
    } else {
      ++ran;
    }
    EXPECT_EQ(why.find("休眠"), std::string::npos) << why;
    if (why.find("电脑时钟向后拨了 2 小时") != std::string::npos) ++named;
  }
  EXPECT_GE(ran, 2) << shown.out;
  EXPECT_EQ(named, 1) << shown.out;
}

// Published to a real center, the watch's page draws its chart without script.
TEST_F(Watch, PublishedWatchPageDrawsTheChart) {
  CenterProc center;
  ASSERT_TRUE(center.ok());
  std::vector<std::string> args = watchArgs("shared");
  args.insert(args.end(), {"--for", "1s"});
  auto ran = RunProcess(args, 60);
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto pub = cli({"watch", "--publish", "shared", "--center", center.baseUrl()});
  ASSERT_EQ(pub.code, 0) << pub.err;
  const std::string published = "已发布：";
  ASSERT_EQ(pub.out.rfind(published, 0), 0u) << pub.out;
  std::string url = pub.out.substr(published.size());
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  auto page = HttpDo("GET", url);
  ASSERT_EQ(page.status, 200) << url << " " << page.error;
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_NE(page.body.find("<svg class=\"watch\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<polyline class=\"series\""), std::string::npos);
  EXPECT_NE(page.body.find("长期监测 · 1 轮"), std::string::npos);
  EXPECT_NE(page.body.find("(cli)"), std::string::npos);  // the program that published it

  // --show --json is one document a JSON reader takes whole (here the one a
  // shell pipe into python3 -m json.tool would feed it), --jsonl the lines.
  auto shown = cli({"watch", "--show", "shared", "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const std::string file = (config_ / "shown.json").string();
  std::ofstream(file) << shown.out;
  auto tool = RunProcess({"python3", "-m", "json.tool", file}, 30);
  EXPECT_EQ(tool.code, 0) << tool.err;
  Json doc = Json::parse(shown.out);
  EXPECT_EQ(doc["name"], "shared");
  ASSERT_EQ(doc["rounds"].size(), 1u);
  EXPECT_TRUE(doc["summary"].is_array() && !doc["summary"].empty());
  EXPECT_EQ(doc["zone"].get<std::string>().rfind("UTC", 0), 0u);
  auto lines = cli({"watch", "--show", "shared", "--jsonl"});
  ASSERT_EQ(lines.code, 0) << lines.err;
  EXPECT_EQ(Json::parse(lines.out)["node"], doc["rounds"][0]["node"]);
  // Listed and shown times name their zone.
  auto list = cli({"watch", "--list"});
  EXPECT_NE(list.out.find(" UTC"), std::string::npos) << list.out;
  EXPECT_EQ(cli({"watch", "--show", "shared"}).out.rfind("zone: UTC", 0), 0u);
}

TEST_F(Watch, FlagsAreChecked) {
  ::unsetenv("VELMORA_TEST_SHORT_WATCH");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"watch", "--host", "h", "--tcp", "1,2", "--every", "30s"}, "至少隔 60 秒"},
      {{"watch", "--host", "h", "--tcp", "1,2", "--every", "soon"}, "--every: not a time"},
      {{"watch", "--host", "h"}, "--tcp or --udp"},
      {{"watch", "--tcp", "1,2"}, "give --node"},
      {{"watch", "--host", "h", "--node", "n", "--tcp", "1"}, "give --node"},
      {{"watch", "--show", "../../etc/passwd"}, ""},
      {{"watch", "--csv"}, "--csv goes with --show"},
      {{"watch", "--host", "h", "--tcp", "1,2", "--dirs", "sideways"},
       "--dirs wants down, up or both"},
      {{"watch", "--show", "x", "--json", "--csv"}, "give one of --csv, --json and --jsonl"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_NE(r.code, 0) << c.says;
    if (std::string(c.says).rfind("--", 0) == 0) EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
}  // namespace velmora::testing
