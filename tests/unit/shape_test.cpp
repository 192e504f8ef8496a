// The burst-then-steady detector and byte-count texts, by tables of series.
#include "analysis/shape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
      // A long path's slow start is no part of the burst; the bucket is what
      // went through above the steady rate.
      {"ramp first", series({{12, 5}, {8, 100}, {30, 10}}), true, 100, 10, 2000, 9000000, "medium",
       nullptr},
      {"ramp, some above steady", series({{4, 5}, {4, 30}, {30, 100}, {30, 10}}), true, 100, 10,
       3800, 34750000, "high", nullptr},
      // The bucket runs out inside a sample: that sample is neither level,
      // and its bytes above the steady rate are part of the bucket.
      {"bucket ends inside a sample", series({{10, 190}, {1, 60}, {40, 10}}), true, 190, 10, 1000,
       23125000, "high",
       "突发 190.0 Mbps 持续 1.00 s 后跌至 10.0 Mbps（比值 19.0，稳态变异系数 0.00）"},
      {"dead tail", series({{10, 50}, {20, 0}}), false, 50, 0, 0, 0, "low",
       "后半段没有流量，分不清是被限速还是断了"},
      {"small drop", series({{10, 20}, {20, 10}}), false, 20, 10, 0, 0, "high",
       "最佳分割点处高低两段之比仅 2.00，未见掉档"},
      {"not held", series({{10, 100}, {6, 10}, {4, 100}, {10, 10}}), false, 100, 10, 0, 0, "medium",
       "掉档后仅 80% 的样本维持在低位，更像瞬时抖动而非限速"},
  };
  for (const auto& c : cases) {
    Shape s = Analyze(c.in);
    EXPECT_EQ(s.Shaped, c.shaped) << c.name;
    EXPECT_DOUBLE_EQ(s.BurstMbps, c.burst) << c.name;
    EXPECT_DOUBLE_EQ(s.SteadyMbps, c.steady) << c.name;
    EXPECT_EQ(s.KneeMs, c.knee) << c.name;
    EXPECT_EQ(s.BucketBytes, c.bucket) << c.name;
    EXPECT_EQ(Name(s.Confidence), c.confidence) << c.name;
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
  EXPECT_EQ(Name(sh.Confidence), "low");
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

// The split search as first written: both means recomputed for every split.
size_t quadraticSplit(std::span<const Sample> x) {
  const size_t n = x.size();
  if (n < 20) return 0;
  size_t k = 0;
  double best = 0;
  for (size_t i = 3; i <= n - 10; ++i) {
    double before = meanMbps(x.first(i));
    double after = meanMbps(x.subspan(i));
    if (!(before > after)) continue;
    double score =
        (before - after) * (before - after) * static_cast<double>(i) * static_cast<double>(n - i);
    if (score > best) {
      best = score;
      k = i;
    }
  }
  return k;
}

TEST(BestSplit, SameSplitsAsRecomputingEveryMean) {
  // Deterministic noise, so a failure reproduces.
  uint64_t state = 42;
  auto noise = [&](double amp) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return amp * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
  };
  std::vector<std::pair<const char*, std::vector<Sample>>> cases = {
      {"too short", series({{19, 100}})},
      {"flat integer", series({{60, 50}})},
      {"rise", series({{20, 5}, {40, 80}})},
      {"drop", series({{20, 95}, {30, 9.5}})},
      {"drop at the earliest split", series({{3, 300}, {40, 10}})},
      {"drop at the latest split", series({{40, 300}, {10, 10}})},
      {"two steps", series({{15, 100}, {15, 50}, {30, 10}})},
      {"zero after", series({{25, 80}, {25, 0}})},
  };
  for (int c = 0; c < 40; ++c) {
    std::vector<Sample> s;
    int n = 20 + c * 7;
    int knee = 3 + c % (n - 12);
    for (int i = 0; i < n; ++i) {
      double base = i < knee ? 90.0 + c : 12.0;
      s.push_back({i * 100, std::max(0.0, base + noise(c % 3 == 0 ? 40.0 : 6.0))});
    }
    cases.push_back({"noisy step", s});
  }
  for (const auto& [what, s] : cases) {
    const size_t k = bestSplit(s);
    EXPECT_EQ(k, quadraticSplit(s)) << what << " n=" << s.size();
  }
  EXPECT_EQ(bestSplit(series({{30, 100}, {30, 10}})), 30u);
}

TEST(BestSplit, LongSeriesInOnePass) {
  // A million samples: recomputing both means for each split would take
  // minutes (and hold a center worker as long on a report page).
  auto s = series({{300000, 95.5}, {700000, 9.25}});
  EXPECT_EQ(bestSplit(s), 300000u);
  Shape sh = Analyze(s);
  EXPECT_TRUE(sh.Shaped);
  EXPECT_EQ(sh.KneeMs, 300000 * 100);
}

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"}, {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {-5, "-5 B"},     {33750000, "32.2 MB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace velmora::analysis
