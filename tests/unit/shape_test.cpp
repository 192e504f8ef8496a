// The burst-then-steady detector and byte-count texts, by tables of series.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/shape.h"
#include "base/format.h"

namespace velmora::analysis {
namespace {

// Runs of (count, Mbps) into a 100 ms series.
std::vector<Sample> series(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<Sample> s;
  for (auto [count, mbps] : runs) {
    for (int i = 0; i < count; ++i) s.push_back({static_cast<int>(s.size()) * 100, mbps});
  }
  return s;
}

TEST(Analyze, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Sample> in;
    bool shaped;
    double burst, steady;
    int knee;
    int64_t bucket;
    const char* confidence;
    const char* reason;
  } cases[] = {
      {"19 samples", series({{10, 100}, {9, 1}}), false, 0, 0, 0, 0, "low",
       "样本不足（需要至少 2 秒），不做限速判定"},
      {"flat", series({{40, 50}}), false, 0, 0, 0, 0, "high", "全程平稳，未见掉档"},
      {"rising", series({{20, 10}, {20, 90}}), false, 0, 0, 0, 0, "high", "全程平稳，未见掉档"},
      {"30+30", series({{30, 100}, {30, 10}}), true, 100, 10, 3000, 33750000, "high",
       "突发 100.0 Mbps 持续 3.00 s 后跌至 10.0 Mbps（比值 10.0，稳态变异系数 0.00）"},
      {"20+20", series({{20, 100}, {20, 10}}), true, 100, 10, 2000, 22500000, "medium", nullptr},
      {"dead tail", series({{10, 50}, {20, 0}}), false, 50, 0, 0, 0, "low",
       "后半段没有流量，分不清是被限速还是断了"},
      {"small drop", series({{10, 20}, {20, 10}}), false, 20, 10, 0, 0, "high",
       "最佳分割点处高低两段之比仅 2.00，未见掉档"},
      {"not held", series({{10, 100}, {6, 10}, {4, 100}, {10, 10}}), false, 100, 10, 0, 0,
       "medium", "掉档后仅 80% 的样本维持在低位，更像瞬时抖动而非限速"},
  };
  for (const auto& c : cases) {
    Shape s = Analyze(c.in);
    EXPECT_EQ(s.Shaped, c.shaped) << c.name;
    EXPECT_DOUBLE_EQ(s.BurstMbps, c.burst) << c.name;
    EXPECT_DOUBLE_EQ(s.SteadyMbps, c.steady) << c.name;
    EXPECT_EQ(s.KneeMs, c.knee) << c.name;
    EXPECT_EQ(s.BucketBytes, c.bucket) << c.name;
    EXPECT_EQ(s.Confidence, c.confidence) << c.name;
    if (c.reason) {
      EXPECT_EQ(s.Reason, c.reason) << c.name;
    }
  }
}

TEST(Analyze, NoisySteadyPartLowersConfidence) {
  // Burst 100, steady alternating 6 and 14 (cv ~0.4): still shaped, but low.
  auto s = series({{30, 100}});
  for (int i = 0; i < 30; ++i) s.push_back({static_cast<int>(s.size()) * 100, i % 2 ? 14.0 : 6.0});
  Shape sh = Analyze(s);
  EXPECT_TRUE(sh.Shaped);
  EXPECT_EQ(sh.Confidence, "low");
}

TEST(Analyze, HelpersAndJson) {
  auto s = series({{1, 4}, {1, 1}, {1, 3}, {1, 2}});
  EXPECT_DOUBLE_EQ(medianMbps(s), 2.5);
  EXPECT_DOUBLE_EQ(medianMbps(std::span<const Sample>(s.data(), 3)), 3);
  EXPECT_DOUBLE_EQ(medianMbps({}), 0);
  EXPECT_DOUBLE_EQ(meanMbps(s), 2.5);
  EXPECT_DOUBLE_EQ(coeffVar(std::span<const Sample>(s.data(), 1)), 1);
  Json j = ToJson(Shape{});
  EXPECT_EQ(j.dump(),
            R"({"shaped":false,"burst_mbps":0.0,"steady_mbps":0.0,"knee_ms":0,"bucket_bytes":0,)"
            R"("confidence":"","reason":""})");
}

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},      {1073741824, "1.00 GB"},
               {-5, "-5 B"},         {33750000, "32.2 MB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace velmora::analysis
