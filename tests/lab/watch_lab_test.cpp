// A watch through the lab: rounds a few seconds apart against the node while
// the test puts a token bucket on port 9001 after the second round and takes
// it away after the fourth. The history must show the port free, singled out
// in rounds 3 and 4, free again, and the summary must name that span.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lab/topology.h"

namespace velmora::lab {
namespace {

using Json = nlohmann::json;

// The rounds of the history that ran (missed ones left out), oldest first.
std::vector<Json> ranRounds(const std::string& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && !j.value("missed", false)) out.push_back(j);
  }
  return out;
}

const Json* portOf(const Json& round, int port) {
  for (const auto& p : round["ports"]) {
    if (p["port"] == port) return &p;
  }
  return nullptr;
}

bool singled(const std::string& kind) {
  return kind == "port_shaping" || kind == "degraded" || kind == "port_blocked";
}

TEST(LabWatch, ShaperForTwoRoundsIsOneSpan) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << "lab skipped: " << why;
  const auto config =
      std::filesystem::temp_directory_path() / ("velmora-lab-watch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("VELMORA_TEST_SHORT_WATCH", "1", 1);
  const std::string file = (config / "velmora/watches/lab.jsonl").string();

  Topology t(1, "9001,9002");
  // Six rounds, 8 s apart, of two 3 s downloads.
  t.Spawn("client",
          {VELMORA_CLI_BIN, "watch", "--host", t.nodeIp(), "--tcp", "9001,9002", "--dirs", "down",
           "--dur", "3", "--rate", "200", "--every", "8s", "--for", "44s", "--name", "lab"});
  auto waitFor = [&](size_t n, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (ranRounds(file).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(waitFor(2, 60)) << "two rounds";
  // 100 Mbit/s line; downloads from 9001 get 20 Mbit/s after a 6 MB burst.
  t.ShapePort(t.r1ToClient(), 9001, true, 100, 20, 6000);
  ASSERT_TRUE(waitFor(4, 40)) << "four rounds";
  t.ClearShaping(t.r1ToClient());
  ASSERT_TRUE(waitFor(6, 40)) << "six rounds";

  const std::vector<Json> rounds = ranRounds(file);
  ASSERT_EQ(rounds.size(), 6u);
  std::cout << "history " << file << ":\n";
  for (const auto& r : rounds) std::cout << r.dump() << "\n";
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Json* p = portOf(rounds[i], 9001);
    const Json* free = portOf(rounds[i], 9002);
    ASSERT_TRUE(p && free) << rounds[i].dump();
    const std::string kind = (*p)["kind"];
    if (i == 2 || i == 3) {
      EXPECT_TRUE(singled(kind)) << "round " << i + 1 << ": " << rounds[i].dump();
      EXPECT_LT((*p)["steady_mbps"].get<double>(), 20 * 1.1) << "round " << i + 1;
    } else {
      EXPECT_EQ(kind, "ok") << "round " << i + 1 << ": " << rounds[i].dump();
    }
    EXPECT_EQ((*free)["kind"], "ok") << "round " << i + 1 << ": " << rounds[i].dump();
  }

  const std::string shown = t.Cli("watch --show lab");
  std::cout << shown;
  // The span runs from the third round's start to the fourth's end, in the
  // seconds of these short rounds.
  const std::string from = rounds[2]["start"].get<std::string>().substr(11, 8);
  const std::string to = rounds[3]["end"].get<std::string>().substr(11, 8);
  EXPECT_NE(shown.find("小结：TCP/9001 下行 在 " + from + "–" + to + " 之间"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("小结：TCP/9002"), std::string::npos) << shown;
  ::unsetenv("VELMORA_TEST_SHORT_WATCH");
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace velmora::lab
