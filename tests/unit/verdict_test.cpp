// Port verdicts and the run summary, by small groups of results.
#include "analysis/verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "analysis/presence.h"
#include "base/format.h"
#include "base/portlabel.h"

namespace velmora::analysis {
namespace {

Result res(int port, const char* reach, double mbps, std::vector<measure::Sample> samples = {},
           const char* proto = "tcp") {
  Result r;
  r.Port = port;
  r.Proto = proto;
  r.Reach = measure::ParseReach(reach).value();
  r.Mbps = mbps;
  r.ObservedPort = port;
  r.Samples = std::move(samples);
  return r;
}

std::vector<measure::Sample> flat(double mbps, int n = 50) {
  std::vector<measure::Sample> s;
  for (int i = 0; i < n; ++i) s.push_back({i * 100, mbps});
  return s;
}

// A recorded series, 100 ms apart.
std::vector<measure::Sample> series(std::initializer_list<double> mbps) {
  std::vector<measure::Sample> s;
  for (double m : mbps) s.push_back({static_cast<int>(s.size()) * 100, m});
  return s;
}

std::vector<measure::Sample> knee(double burst, double steady, int before = 30, int after = 30) {
  std::vector<measure::Sample> s;
  for (int i = 0; i < before + after; ++i) s.push_back({i * 100, i < before ? burst : steady});
  return s;
}

TEST(Decide, Blocked) {
  Verdict v = Decide(res(8080, "timeout", 0), {res(443, "ok", 93.2), res(80, "refused", 0)});
  EXPECT_EQ(Name(v.Kind), "port_blocked");
  EXPECT_EQ(v.Why, Reason::kBlocked);
  EXPECT_EQ(Name(v.Confidence), "high");
  EXPECT_EQ(v.Title, "TCP/8080 不通");
  EXPECT_EQ(v.Detail, measure::Explain(measure::Reach::kTimeout));
  ASSERT_TRUE(v.Evidence);
  EXPECT_EQ(*v.Evidence,
            (std::vector<std::string>{"失败形态：timeout",
                                      "同时测的 TCP/443 能通（93.2 Mbps），所以不是整条链路断了"}));
  EXPECT_EQ(*v.ControlPorts, std::vector<int>{443});
  EXPECT_FALSE(v.Shape);

  Verdict alone = Decide(res(53, "refused", 0, {}, "udp"), {});
  EXPECT_EQ(alone.Title, "UDP/53 不通");
  EXPECT_EQ(alone.Evidence->size(), 1u);
  EXPECT_FALSE(alone.ControlPorts);
}

TEST(Decide, VoidSingleAndComparisons) {
  Result moved = res(8080, "ok", 50);
  moved.ObservedPort = 8081;
  Verdict v = Decide(moved, {res(443, "ok", 50)});
  EXPECT_EQ(Name(v.Kind), "inconclusive");
  EXPECT_EQ(v.Why, Reason::kPortMismatch);
  EXPECT_EQ(v.Title, "测量作废：请求端口 8080，节点实际收到 8081");
  EXPECT_FALSE(v.Evidence);

  Result unverified = res(8080, "ok", 50, flat(50));
  unverified.ObservedPort = 0;
  EXPECT_EQ(Name(Decide(unverified, {res(443, "ok", 50, flat(50))}).Kind), "ok");

  // A control that moved nothing does not count.
  v = Decide(res(8080, "ok", 50, flat(50)), {res(443, "ok", 0)});
  EXPECT_EQ(v.Why, Reason::kSinglePort);
  EXPECT_EQ(v.Title, "只测了一个端口，不下限速判定");

  struct Case {
    double target;
    std::vector<double> controls;
    const char* kind;
    const char* title;
    Reason why;
  } cases[] = {
      {40,
       {80, 100},
       "degraded",
       "TCP/8080 明显比其他端口慢（40.0 vs 100.0 Mbps）",
       Reason::kSlowFromStart},
      {50, {100}, "ok", "TCP/8080 正常，50.0 Mbps", Reason::kEven},  // exactly half is not slower
      {95, {100}, "ok", "TCP/8080 正常，95.0 Mbps", Reason::kEven},
  };
  for (const auto& c : cases) {
    std::vector<Result> others;
    int port = 9000;
    for (double m : c.controls) others.push_back(res(port++, "ok", m, flat(m)));
    v = Decide(res(8080, "ok", c.target, flat(c.target)), others);
    EXPECT_EQ(Name(v.Kind), c.kind);
    EXPECT_EQ(v.Title, c.title);
    EXPECT_EQ(v.Why, c.why);
    ASSERT_TRUE(v.Shape);
    EXPECT_FALSE(v.Shape->Shaped);
    EXPECT_EQ(v.Evidence->size(), c.controls.size());
  }
  EXPECT_EQ(v.Evidence->back(), "同时测的 TCP/9000：100.0 Mbps");
}

TEST(Decide, KneeOnTheTargetAloneOrOnTheLink) {
  Result target = res(8080, "ok", 30, knee(100, 10));
  Verdict v = Decide(target, {res(443, "ok", 100, flat(100))});
  EXPECT_EQ(Name(v.Kind), "port_shaping");
  EXPECT_EQ(Name(v.Confidence), "high");
  EXPECT_EQ(v.Why, Reason::kPortShaped);
  EXPECT_EQ(v.Title, "TCP/8080 被单独限速，稳定在 10.0 Mbps");
  EXPECT_EQ(v.Evidence->front(),
            "前 3.00 秒快、之后被压下来（掉档前比稳定速度多放行了约 32.2 MB：这是实际放过去的量，"
            "不一定等于限速器设置的突发额度）");
  EXPECT_EQ(v.Evidence->back(), "同时测的 TCP/443：100.0 Mbps");

  // Every port drops to the same rate: the link's boost, no port's own.
  v = Decide(target, {res(443, "ok", 30, knee(100, 10))});
  EXPECT_EQ(Name(v.Kind), "ok");
  EXPECT_EQ(v.Title, "TCP/8080 正常，30.0 Mbps");
  // Drops to different rates on every port: the link drops unevenly.
  v = Decide(target, {res(443, "ok", 55, knee(100, 40))});
  EXPECT_EQ(Name(v.Kind), "degraded");
  EXPECT_EQ(v.Title, "整条链路出现掉档，不止目标端口");
  EXPECT_EQ(v.Why, Reason::kLinkShaped);
  EXPECT_EQ(v.Detail, WordingOf(Reason::kLinkShaped).detail);
}

// A knee with a noisy steady part is shaped at low confidence. That alone
// decides nothing, but a port also below half the best comparable port is
// slow, as a policer's retransmission stalls look.
TEST(Decide, LowConfidenceKneeFallsBackOnSpeed) {
  auto noisy = knee(100, 10);
  for (size_t i = 30; i < noisy.size(); ++i) noisy[i].Mbps = i % 2 ? 14 : 6;
  ASSERT_EQ(Name(Analyze(noisy).Confidence), "low");
  const std::string reason = Analyze(noisy).Reason;

  // Settles at exactly 50 after the drop, also at low confidence.
  auto half = knee(200, 50);
  for (size_t i = 30; i < half.size(); ++i) half[i].Mbps = i % 2 ? 70 : 30;
  ASSERT_EQ(Name(Analyze(half).Confidence), "low");

  struct Case {
    double target;
    std::vector<measure::Sample> samples;
    std::vector<measure::Sample> control;
    double controlMbps;
    const char* kind;
    const char* title;
  } cases[] = {
      {8, noisy, flat(100), 100, "degraded", "TCP/8080 明显比其他端口慢（8.0 vs 100.0 Mbps）"},
      // A shaped neighbour does not hide that this port is far slower.
      {8, noisy, knee(100, 20), 70, "degraded", "TCP/8080 明显比其他端口慢（8.0 vs 70.0 Mbps）"},
      {75, half, flat(100), 100, "inconclusive",
       "疑似掉档，但样本质量不足以下判定"},  // half is not slower
      {8, noisy, flat(10), 10, "inconclusive", "疑似掉档，但样本质量不足以下判定"},
  };
  for (const auto& c : cases) {
    Verdict v =
        Decide(res(8080, "ok", c.target, c.samples), {res(443, "ok", c.controlMbps, c.control)});
    EXPECT_EQ(Name(v.Kind), c.kind) << c.title;
    EXPECT_EQ(v.Title, c.title);
    ASSERT_TRUE(v.Shape);
    EXPECT_EQ(Name(v.Shape->Confidence), "low");
    ASSERT_TRUE(v.Evidence);
    if (v.Kind == Kind::kDegraded) {
      EXPECT_EQ(Name(v.Confidence), "medium");
      ASSERT_EQ(v.Evidence->size(), 2u);
      EXPECT_EQ(v.Evidence->front(), "疑似掉档但样本质量不足以单独下判定：" + reason);
    } else {
      EXPECT_EQ(Name(v.Confidence), "low");
      EXPECT_EQ(v.Evidence->size(), 1u);
      EXPECT_NE(v.Detail.find(v.Shape->Reason), std::string::npos);
    }
  }

  // The run counts the slow port as a problem.
  PortVerdict slow{8080, "tcp", "down",
                   Decide(res(8080, "ok", 8, noisy), {res(443, "ok", 100, flat(100))})};
  PortVerdict free{443, "tcp", "down",
                   Decide(res(443, "ok", 100, flat(100)), {res(8080, "ok", 8, noisy)})};
  EXPECT_EQ(Name(free.Verdict.Kind), "ok");
  EXPECT_EQ(Summarize({slow, free}, true).Title,
            "2 个端口中，1 个有问题：TCP/8080 明显比其他端口慢（8.0 vs 100.0 Mbps）");
}

// A long first burst lifts a throttled port's mean; the rate it settled at
// after the drop decides whether it is below half its neighbours. Where the
// start carried clearly more than that held rate's bytes, the drop is a
// bucket even below the knee ratio: it is named, with what passed before it.
TEST(Decide, SettledRateAfterADropDecidesSlowness) {
  auto mean = [](const std::vector<measure::Sample>& s) {
    double sum = 0;
    for (const auto& x : s) sum += x.Mbps;
    return sum / static_cast<double>(s.size());
  };
  struct Case {
    std::vector<measure::Sample> samples;
    const char* kind;
    const char* title;
    std::vector<std::string> evidence;
  } cases[] = {
      // Drop too small for a knee (ratio 2.38), held at 80 for 4 of 5
      // seconds after a second that carried 2.4 times its bytes.
      {knee(190, 80, 10, 40),
       "port_shaping",
       "TCP/8080 被单独限速，稳定在 80.0 Mbps",
       {"前 1.00 秒快、之后被压下来（掉档前比稳定速度多放行了约 13.1 MB：这是实际放过去的量，"
        "不一定等于限速器设置的突发额度）",
        "同时测的 TCP/443：190.0 Mbps"}},
      // Settled at 100, above half of 190.
      {knee(190, 100, 10, 40), "ok", "TCP/8080 正常，118.0 Mbps", {"同时测的 TCP/443：190.0 Mbps"}},
      // Ratio 2.56 is a knee only at low confidence; the held level after a
      // start of 2.6 times its bytes is a bucket all the same.
      {knee(200, 78, 10, 40),
       "port_shaping",
       "TCP/8080 被单独限速，稳定在 78.0 Mbps",
       {"前 1.00 秒快、之后被压下来（掉档前比稳定速度多放行了约 14.5 MB：这是实际放过去的量，"
        "不一定等于限速器设置的突发额度）",
        "同时测的 TCP/443：190.0 Mbps"}},
      // The same start before a level it did not hold (76 to 84 and 40 in
      // turn) is no bucket: slow, on the rate it settled at.
      {[] {
         auto s = knee(200, 78, 10, 40);
         for (size_t i = 10; i < s.size(); ++i) s[i].Mbps = i % 3 == 0 ? 40 : 84;
         return s;
       }(),
       "degraded",
       "TCP/8080 明显比其他端口慢（84.0 vs 190.0 Mbps）",
       {}},
  };
  for (const auto& c : cases) {
    Verdict v =
        Decide(res(8080, "ok", mean(c.samples), c.samples), {res(443, "ok", 190, flat(190))});
    EXPECT_EQ(Name(v.Kind), c.kind) << c.title;
    EXPECT_EQ(v.Title, c.title);
    ASSERT_TRUE(v.Evidence);
    if (!c.evidence.empty()) {
      EXPECT_EQ(*v.Evidence, c.evidence) << c.title;
    }
    if (v.Kind == Kind::kPortShaping) {
      ASSERT_TRUE(v.Shape && v.Shape->Shaped) << c.title;
      EXPECT_EQ(v.Shape->KneeMs, 1000) << c.title;
    }
  }
}

// Drops that are not the port's own: the whole link's boost running out on
// the first port tested, and stalls after a fast start that leave the port's
// mean in line with its neighbours. The settled figure in the evidence is the
// shape's steady rate, never a second number for it.
TEST(Decide, DropsShownByEveryPortAreNotThePorts) {
  auto mean = [](const std::vector<measure::Sample>& s) {
    double sum = 0;
    for (const auto& x : s) sum += x.Mbps;
    return sum / static_cast<double>(s.size());
  };
  // A fast start, then stalls: 3 3 24 3 3 24 ... (mean 10, median 3).
  auto stalls = knee(50, 3, 20, 30);
  for (size_t i = 20; i < stalls.size(); ++i) stalls[i].Mbps = (i - 20) % 3 == 2 ? 24 : 3;
  // Settled at a median of 70 under a mean of 80 after a short burst.
  auto uneven = knee(190, 70, 10, 39);
  for (size_t i = 10; i < uneven.size(); ++i) uneven[i].Mbps = (i - 10) % 3 == 2 ? 100 : 70;
  // The second port finds a little of the link's bucket refilled.
  auto refilled = knee(60, 29, 2, 48);
  // One policer (20 Mbit/s, 40 Mbit burst) on the whole link, as the lab
  // recorded it: the first port drains the burst, then both swing between
  // stalls and line-rate bursts around 20 Mbit/s. The second port's median
  // is 2 Mbit/s while it carries 18.7.
  auto policedFirst =
      series({186, 199, 192, 84, 0, 44, 0, 6,  42, 0,  41, 0,  47, 0, 45, 0, 0,  47, 0,  52, 2,
              37,  5,   4,   38, 0, 47, 0, 40, 0,  41, 6,  10, 35, 0, 42, 0, 43, 0,  42, 0,  0});
  auto policedFirstNear =
      series({202, 185, 194, 191, 191, 192, 191, 191, 14, 0,   94,  0,  33, 69,  0,   115, 9,
              0,   94,  0,   76,  26,  0,   115, 5,   0,  124, 1,   66, 17, 0,   111, 0,   46,
              53,  0,   108, 4,   0,   101, 0,   55,  50, 0,   110, 0,  0,  124, 11,  1});
  auto policedSecondNear =
      series({116, 0,   75, 29,  0,   94, 0,  40, 81,  0,   91, 1,  0,   109, 0,  57, 52,
              0,   102, 6,  0,   104, 0,  55, 55, 0,   108, 10, 0,  103, 0,   68, 25, 0,
              118, 1,   5,  107, 0,   78, 13, 0,  115, 0,   40, 68, 0,   91,  0,  21});
  auto policedSecond =
      series({2, 0,  42, 0, 44, 0, 46, 0, 5,  42, 0, 45, 0, 47, 0, 0,  46, 0, 46, 0, 45,
              0, 44, 2,  2, 44, 2, 50, 0, 39, 2,  0, 44, 0, 43, 0, 44, 0,  8, 38, 0});
  // A 30 Mbit/s bucket on the whole link, 250 ms and 1 % loss, as the lab
  // recorded it (down, 2 ports side by side): both ramp up for two seconds,
  // burst, and hold 28.7. The second port's drop (about 2.5 times) is
  // smaller than the first's, and before its drop it kept nothing.
  auto lossyFirst = series({1.4,  1.6,  8.3,  12.3, 6.0,  13.1, 17.5, 20.9,  26.6,  35.3, 45.1,
                            40.7, 45.7, 55.5, 62.5, 76.1, 68.8, 88.2, 112.9, 127.7, 73.4});
  auto lossySecond =
      series({1.4,  1.4,  7.8,  12.4, 5.1,  10.3, 13.3, 16.9, 22.5,  27.5,  28.8,  33.7,
              38.7, 43.1, 53.3, 64.1, 76.7, 65.5, 62.9, 62.8, 106.3, 112.0, 107.3, 33.9});
  for (int i = 0; i < 30; ++i)
    lossyFirst.push_back({static_cast<int>(lossyFirst.size()) * 100, 28.7});
  for (int i = 0; i < 25; ++i)
    lossySecond.push_back({static_cast<int>(lossySecond.size()) * 100, 28.7});
  lossyFirst.push_back({static_cast<int>(lossyFirst.size()) * 100, 22.1});
  for (double m : {15.2, 7.5})
    lossySecond.push_back({static_cast<int>(lossySecond.size()) * 100, m});

  struct Case {
    const char* name;
    std::vector<measure::Sample> target, control;
    const char* kind;
    double settled;  // the settled figure in the evidence, 0 for none
  } cases[] = {
      {"link boost, flat control", knee(200, 29, 10, 40), flat(29), "ok", 0},
      {"link boost, control with a small refill", knee(200, 29, 10, 40), refilled, "ok", 0},
      {"bucket on this port alone", knee(200, 29, 10, 40), flat(190), "port_shaping", 0},
      {"stalls, mean in line", stalls, flat(27), "ok", 0},
      {"settled below half", uneven, flat(190), "degraded", 70},
      {"policer on the link, second port", policedSecond, policedFirst, "ok", 0},
      // The port tested after the link's boost ran out gets the rate the
      // first port held after its burst, from the start.
      {"after the link's boost", flat(28.8), knee(191, 28.7, 10, 40), "ok", 0},
      // The policer at zero delay: the second port's median (21) is half
      // what it carried after its first burst (40).
      {"policer on the link, zero delay", policedSecondNear, policedFirstNear, "ok", 0},
      // What the second port kept is its 28.7 after its drop, not its burst.
      {"the link's bucket on a lossy long path", lossyFirst, lossySecond, "ok", 0},
  };
  for (const auto& c : cases) {
    Verdict v = Decide(res(8080, "ok", mean(c.target), c.target),
                       {res(443, "ok", mean(c.control), c.control)});
    EXPECT_EQ(Name(v.Kind), c.kind) << c.name << ": " << v.Title;
    ASSERT_TRUE(v.Shape && v.Evidence) << c.name;
    const std::string boost = "开头的突发之后稳定在 29.0 Mbps，和同时测的其他端口相同（29.0 Mbps）";
    const bool boostLine = v.Evidence->front().rfind(boost, 0) == 0;
    EXPECT_EQ(boostLine, std::string(c.name).rfind("link boost", 0) == 0) << c.name;
    if (c.settled > 0) {
      EXPECT_EQ(v.Shape->SteadyMbps, c.settled) << c.name;
      EXPECT_NE(std::find(v.Evidence->begin(), v.Evidence->end(),
                          Format("掉档后稳定在 %.1f Mbps（全程平均 %.1f Mbps）", c.settled,
                                 mean(c.target))),
                v.Evidence->end())
          << c.name;
    }
  }
}

// A 200 ms path as the lab recorded it (a port behind an 80 Mbit/s bucket of
// 300 ms, and a free port on a 200 Mbit/s line; 5 s tests): both ramp up for
// over a second and the free port keeps losing and regaining its rate, so
// the means are 69.5 against 96.9 down and 54.4 against 96.9 up (4 streams).
// The held port is slow against the rate the free one reached and kept.
TEST(Decide, APortHeldBelowHalfOfWhatAnotherKeptReachingIsSlow) {
  const auto heldDown =
      series({2,  2,   5,   4,  8,  10, 14, 20, 30, 40, 58, 80, 116, 111, 136, 131, 145,
              43, 122, 146, 77, 77, 77, 71, 68, 91, 77, 77, 76, 76,  77,  77,  76,  77,
              77, 77,  77,  77, 77, 70, 85, 75, 77, 77, 77, 77, 77,  77,  77,  76});
  const auto freeDown =
      series({2,   2,   5,   4,   8,   10,  14,  20,  30,  40,  58,  80, 116, 111, 130, 120, 149,
              171, 179, 117, 171, 118, 175, 120, 165, 162, 149, 145, 86, 191, 131, 95,  149, 0,
              111, 192, 74,  66,  129, 0,   106, 184, 53,  177, 93,  80, 35,  185, 2,   135});
  const auto heldUp =
      series({4,  0,  8,  4,  7,  8,  14, 15, 25, 36, 47, 70, 101, 138, 188, 187, 112, 76,
              76, 77, 76, 77, 76, 76, 76, 76, 76, 77, 77, 76, 76,  76,  77,  76,  77,  77,
              77, 77, 76, 77, 77, 76, 77, 77, 76, 76, 77, 77, 77,  76,  76,  78});
  const auto freeUp = series({3,   0,   8,   4,   7,   8,   15,  15,  26,  35,  47,  72,  99,
                              135, 182, 158, 201, 202, 190, 101, 134, 191, 190, 172, 190, 167,
                              76,  189, 118, 175, 191, 170, 184, 192, 105, 127, 191, 190, 188,
                              137, 143, 127, 190, 189, 192, 161, 140, 92,  191, 187, 107, 2});
  auto policed = series({190, 190, 190, 190, 190});
  for (int i = 0; i < 45; ++i)
    policed.push_back({static_cast<int>(policed.size()) * 100, i % 2 ? 100.0 : 0.0});
  // Three free ports on a 150 ms path losing 0.5 %, no shaper (downloads):
  // the first swung as much as the others and lost its last second to a
  // loss burst. It read "明显比其他端口慢（136.6 vs 322.3 Mbps）" with a mean
  // of 161.8 against 165.0.
  const auto lossyA =
      series({2,   8,   9,   16,  24,  23,  35,  47,  62,  64,  114, 122, 183, 186, 217, 264, 155,
              249, 259, 213, 228, 180, 237, 214, 256, 198, 236, 220, 202, 338, 129, 255, 246, 195,
              280, 188, 203, 253, 133, 366, 165, 148, 359, 143, 169, 134, 137, 50,  72,  116, 30});
  const auto lossyC =
      series({3,   7,   9,   16,  24,  33,  44,  49,  78,  123, 158, 167, 193, 143, 250, 221, 187,
              158, 322, 156, 190, 300, 4,   307, 263, 201, 161, 326, 210, 226, 210, 263, 114, 308,
              225, 76,  390, 174, 150, 188, 371, 113, 258, 318, 24,  318, 79,  39,  174, 24});
  struct Case {
    const char* name;
    Result target, control;
    const char* kind;
    const char* title;
    std::string line;  // the comparison's evidence line, "" for none
  } cases[] = {
      {"down, held", res(9001, "ok", 69.5, heldDown), res(9002, "ok", 96.9, freeDown), "degraded",
       "TCP/9001 明显比其他端口慢（77.0 vs 179.0 Mbps）",
       "爬升之后一直压在 77.0 Mbps，同时测的端口反复跑到 179.0 Mbps（全程平均 69.5 vs 96.9 Mbps："
       "长路径上每个连接都要先爬升一两秒，平均值差得没那么多）"},
      {"up, held", res(9001, "ok", 54.4, heldUp), res(9002, "ok", 96.9, freeUp), "degraded",
       "TCP/9001 明显比其他端口慢（76.5 vs 191.0 Mbps）",
       "爬升之后一直压在 76.5 Mbps，同时测的端口反复跑到 191.0 Mbps（全程平均 54.4 vs 96.9 Mbps："
       "长路径上每个连接都要先爬升一两秒，平均值差得没那么多）"},
      // The free port against the held one: its mean is the higher one.
      {"down, free", res(9002, "ok", 96.9, freeDown), res(9001, "ok", 69.5, heldDown), "ok",
       "TCP/9002 正常，96.9 Mbps", ""},
      {"up, free", res(9002, "ok", 96.9, freeUp), res(9001, "ok", 54.4, heldUp), "ok",
       "TCP/9002 正常，96.9 Mbps", ""},
      // A port that settled at a policer's rate beside one that drained the
      // policer's burst and then swung between stalls and line-rate bursts:
      // those bursts are not a rate the other port kept (the lab's policed
      // link at zero delay).
      {"beside a policer's swings", res(9002, "ok", 40, flat(40)), res(9001, "ok", 64, policed),
       "ok", "TCP/9002 正常，40.0 Mbps", ""},
      {"a lossy path's swings", res(9001, "ok", 161.8, lossyA), res(9003, "ok", 165.0, lossyC),
       "ok", "TCP/9001 正常，161.8 Mbps", ""},
      // Two ports held alike are even, whatever the first one's ramp.
      {"both held", res(9001, "ok", 69.5, heldDown), res(9002, "ok", 70.1, heldUp), "ok",
       "TCP/9001 正常，69.5 Mbps", ""},
  };
  for (const auto& c : cases) {
    Verdict v = Decide(c.target, {c.control});
    EXPECT_EQ(Name(v.Kind), c.kind) << c.name;
    EXPECT_EQ(v.Title, c.title) << c.name;
    ASSERT_TRUE(v.Evidence) << c.name;
    const bool has = std::find(v.Evidence->begin(), v.Evidence->end(), c.line) != v.Evidence->end();
    EXPECT_EQ(has, !c.line.empty()) << c.name;
  }
}

// Free ports on lossy long paths as the lab recorded them (no shaper; 5 s
// downloads, 3 or 4 streams): every loss is recovered in a burst, so each
// port swings between tens and hundreds of Mbit/s. Neither the top of
// another port's swings nor the worse half of a port's own series makes a
// free port slow. Both read degraded before ("140.2 vs 352.3 Mbps",
// "掉档后稳定在 42.2 Mbps").
TEST(Decide, FreePortsOnALossyLongPathAreEven) {
  // 150 ms, 0.5 % loss.
  const auto a150 =
      series({2,   7,   9,   16,  25,  37,  47,  54,  85,  108, 162, 98,  196, 188, 162, 306, 157,
              171, 205, 121, 370, 217, 148, 330, 139, 291, 183, 154, 376, 73,  197, 301, 131, 389,
              178, 148, 376, 137, 257, 230, 146, 282, 245, 243, 104, 134, 179, 25,  101, 90});
  const auto b150 =
      series({2,   5,   8,   11,  19,  27,  43,  68,  85,  89,  62,  115, 173, 180, 204, 241, 195,
              223, 187, 348, 184, 233, 236, 113, 403, 143, 124, 425, 108, 211, 344, 143, 331, 155,
              170, 361, 58,  352, 278, 87,  352, 140, 211, 274, 119, 143, 171, 15,  186, 80});
  // 250 ms, 1 % loss.
  const auto a250 = series({0,  7,  8,  4,  7,  9,   14, 15, 17,  20, 17,  27, 26, 30,  43, 47, 53,
                            65, 78, 39, 57, 59, 178, 76, 39, 104, 80, 211, 61, 63, 173, 70, 74, 140,
                            18, 24, 65, 30, 64, 56,  17, 56, 0,   90, 0,   21, 75, 60,  51, 33});
  const auto b250 = series({2,   1,   7,   11,  7,   13,  15,  20,  22,  26,  38,  46,  53,
                            56,  66,  87,  93,  104, 143, 158, 148, 127, 145, 160, 276, 182,
                            184, 134, 242, 201, 198, 138, 172, 304, 14,  175, 146, 77,  198,
                            42,  47,  275, 12,  28,  175, 0,   128, 61,  1,   74,  0,   9});
  // 250 ms, 1 % loss: a port whose last second sags (the series' end) is not
  // held there.
  const auto c250 =
      series({1,   1,  6,   11,  5,   11,  12,  14, 15,  19,  25, 26,  32,  39,  44,  62, 67,
              75,  82, 67,  155, 165, 94,  173, 71, 213, 182, 62, 244, 176, 171, 218, 95, 132,
              311, 17, 126, 104, 153, 188, 60,  78, 129, 37,  88, 98,  66,  17,  7,   68, 7});
  const auto d250 =
      series({1,   1,   8,   13, 6,   11,  10,  17,  18,  15,  25,  29,  34,  47,  38,  63,  78,
              92,  92,  113, 75, 147, 163, 176, 145, 218, 204, 243, 235, 155, 197, 112, 216, 156,
              170, 227, 71,  90, 140, 146, 136, 103, 17,  133, 0,   107, 74,  0,   46,  51});
  // No delay, 0.5 % loss, no line: the namespaces' own pace on a busy
  // machine, uploads. The first port's last two seconds sit lower than its
  // first three; that is no level it was held at.
  const auto e0 = series({650, 535, 508, 256, 638, 625, 449, 482, 221, 338, 262, 327, 375,
                          390, 374, 403, 439, 388, 243, 366, 501, 493, 506, 530, 612, 711,
                          649, 519, 560, 701, 698, 670, 567, 295, 245, 398, 399, 355, 318,
                          229, 251, 292, 337, 368, 350, 435, 358, 340, 356, 302, 9,   0});
  const auto f0 = series({558, 487, 420, 727, 735, 715, 352, 431, 500, 509, 233, 437, 560,
                          341, 478, 702, 553, 322, 495, 663, 685, 579, 799, 787, 392, 273,
                          514, 490, 531, 528, 500, 407, 396, 506, 470, 522, 263, 427, 481,
                          409, 745, 729, 717, 583, 252, 214, 319, 246, 264, 213, 3,   0});
  struct Case {
    const char* name;
    Result target, control;
  } cases[] = {
      {"no delay, the machine's pace", res(9001, "ok", 414.7, e0), res(9002, "ok", 469.6, f0)},
      {"150 ms", res(9001, "ok", 162.7, a150), res(9002, "ok", 166.9, b150)},
      {"250 ms, a sagging end", res(9001, "ok", 82.8, c250), res(9002, "ok", 88.7, d250)},
      {"250 ms", res(9002, "ok", 48.4, a250), res(9001, "ok", 95.8, b250)},
  };
  for (const auto& c : cases) {
    Verdict v = Decide(c.target, {c.control});
    EXPECT_EQ(Name(v.Kind), "ok") << c.name << ": " << v.Title;
    EXPECT_EQ(v.Why, Reason::kEven) << c.name;
  }
}

// Two ports of three each behind their own 30 Mbit/s bucket, the third free
// at 190 in the same run (downloads, as the lab recorded them). Both drop
// alike, but the third held its level: each dropped port is singled out,
// against that one. Before, both read "整条链路出现掉档" as soon as the other
// throttled port dropped too.
TEST(Decide, PortsThatDropBesideOneThatHeldAreEachSingledOut) {
  const auto first = series({198.0, 191.4, 191.2, 191.1, 191.4, 191.2, 191.2, 191.2, 191.4, 184.7,
                             28.7,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,
                             28.7,  28.7,  28.6,  28.7,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,
                             28.7,  28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,  28.7,
                             28.7,  28.7,  28.6,  28.7,  28.6,  28.7,  28.7,  28.7,  28.6,  28.7});
  const auto second = series({194.6, 191.2, 191.2, 191.4, 191.2, 188.9, 193.7, 191.2, 191.2, 187.7,
                              28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,
                              28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,
                              28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.7,  28.6,  28.7,  28.7,
                              28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6,  28.7,  28.7,  28.6});
  const auto free = flat(189.7);
  const Result a = res(9001, "ok", 61.2, first), b = res(9002, "ok", 61.2, second),
               c = res(9003, "ok", 189.7, free);
  for (const auto& [target, others] :
       {std::pair{a, std::vector<Result>{b, c}}, std::pair{b, std::vector<Result>{a, c}}}) {
    Verdict v = Decide(target, others);
    EXPECT_EQ(Name(v.Kind), "port_shaping") << target.Port << ": " << v.Title;
    EXPECT_EQ(v.Why, Reason::kPortShaped);
    EXPECT_EQ(v.Title, Format("TCP/%d 被单独限速，稳定在 28.7 Mbps", target.Port));
    ASSERT_TRUE(v.Evidence);
    const int other = target.Port == 9001 ? 9002 : 9001;
    EXPECT_NE(std::find(v.Evidence->begin(), v.Evidence->end(),
                        Format("同时测的 TCP/%d 也掉了档，但 TCP/9003 一直稳定在 189.7 Mbps："
                               "以它为准，是这几个端口各自被限速，不是整条链路",
                               other)),
              v.Evidence->end())
        << testing::PrintToString(*v.Evidence);
  }
  EXPECT_EQ(Name(Decide(c, {a, b}).Kind), "ok");
  // With no port left that held its level, the drops are the link's.
  EXPECT_EQ(Decide(a, {b}).Why, Reason::kLinkBoost);
  EXPECT_EQ(Decide(a, {res(9002, "ok", 55, knee(190, 40, 10, 40))}).Why, Reason::kLinkShaped);
}

// A free port whose rate swings with competing traffic held no level, and
// is no slower for it. The lab's whole-link bucket of 30 Mbit/s with on/off
// transfers beside it (uploads): the second port swings between the
// bucket's 29 and the 10 the competing traffic leaves it, against a first
// port whose mean (45.7) its burst lifted and which kept no more than 29
// after it. It read "TCP/9002 明显比其他端口慢（21.2 vs 45.7 Mbps）" before.
TEST(Decide, APortSwingingWithCompetingTrafficIsNoFinding) {
  const auto burst =
      series({158, 164, 163, 149, 142, 141, 140, 139, 191, 190, 29, 29, 29, 29, 28, 29, 29, 29,
              28,  29,  26,  19,  14,  11,  9,   9,   9,   11,  9,  8,  8,  23, 29, 28, 29, 29,
              29,  29,  28,  29,  29,  27,  10,  8,   10,  10,  10, 10, 10, 10, 10, 7});
  const auto swinging = series({29, 29, 28, 28, 28, 29, 29, 29, 29, 28, 25, 11, 12, 11, 12, 11, 11,
                                11, 11, 11, 11, 27, 28, 28, 28, 29, 29, 29, 29, 29, 29, 24, 8,  9,
                                9,  10, 11, 10, 10, 11, 11, 11, 28, 28, 29, 29, 29, 29, 29, 29});
  Verdict v = Decide(res(9002, "ok", 21.2, swinging), {res(9001, "ok", 45.7, burst)});
  EXPECT_EQ(Name(v.Kind), "ok") << v.Title;
  // A port swinging up to the others' rate and back: its mean (71 against
  // 145) says what the traffic beside it took.
  std::vector<measure::Sample> onOff;
  for (int i = 0; i < 50; ++i) onOff.push_back({i * 100, (i / 5) % 2 ? 5.0 + i % 3 : 160.0 - i});
  double sum = 0;
  for (const auto& x : onOff) sum += x.Mbps;
  v = Decide(res(9001, "ok", sum / 50, onOff), {res(9002, "ok", 145.4, flat(145.4))});
  EXPECT_EQ(Name(v.Kind), "ok") << v.Title;
  // A policer's port swings as well, but far below the others: still slow.
  auto policed = series({190, 190, 190, 190, 190});
  for (int i = 0; i < 45; ++i)
    policed.push_back({static_cast<int>(policed.size()) * 100, i % 3 ? 3.0 : 110.0});
  v = Decide(res(9001, "ok", 50, policed), {res(9002, "ok", 191.3, flat(191.3))});
  EXPECT_EQ(Name(v.Kind), "degraded") << v.Title;
}

// A bucket that runs out inside TCP's own ramp leaves no knee: a 3 MB bucket
// at 30 Mbit/s behind a 200 Mbit/s line, 60 ms away (downloads, as the lab
// recorded them). The start carried 37.6 Mbit where the held rate carries
// 17.2 in the same 0.6 s, and the port held 28.7 after it. It read
// "TCP/9001 明显比其他端口慢" with the detector's "高低两段之比仅 1.65".
TEST(Decide, ABucketThatRanOutInTheRampIsNamed) {
  const auto shaped =
      series({9.7,  24.4, 79.6, 185.9, 47.4, 28.7, 28.7, 28.6, 28.7, 28.7, 28.6, 28.7, 28.7,
              28.6, 28.7, 28.7, 28.6,  28.7, 28.7, 28.7, 28.6, 28.7, 28.7, 28.6, 28.7, 28.7,
              28.7, 28.7, 28.7, 28.6,  28.7, 28.7, 28.6, 28.7, 28.7, 28.6, 28.7, 28.7, 28.6,
              28.7, 28.7, 28.6, 28.7,  28.7, 28.7, 28.6, 28.7, 28.7, 28.6, 28.7});
  const auto free = series({10.1,  24.7,  79.9,  180.7, 188.7, 189.6, 189.7, 186.1, 189.5, 190.2,
                            190.4, 189.6, 177.7, 188.1, 190.0, 189.9, 189.4, 190.0, 189.8, 188.5,
                            189.4, 189.6, 189.5, 189.6, 189.3, 189.4, 187.9, 189.6, 189.4, 186.5,
                            190.0, 189.9, 129.4, 189.3, 190.0, 185.2, 189.9, 190.1, 189.9, 189.4,
                            190.0, 190.0, 183.2, 182.3, 190.2, 189.2, 189.8, 188.9, 189.9, 183.3});
  ASSERT_FALSE(Analyze(shaped).Shaped);
  Verdict v = Decide(res(9001, "ok", 32.5, shaped), {res(9002, "ok", 178.3, free)});
  EXPECT_EQ(Name(v.Kind), "port_shaping") << v.Title;
  EXPECT_EQ(v.Why, Reason::kBurstBeforeHeld);
  EXPECT_EQ(Name(v.Confidence), "medium");
  EXPECT_EQ(v.Title, "TCP/9001 被单独限速，稳定在 28.7 Mbps");
  ASSERT_TRUE(v.Shape && v.Shape->Shaped);
  EXPECT_EQ(v.Shape->KneeMs, 500);  // the first sample at the level
  // The bucket as the shaper counts it, 3 MB of frames: 2.87 MB of payload.
  EXPECT_NEAR(static_cast<double>(v.Shape->BucketBytes), 3e6 * 1448 / 1514, 0.2 * 3e6);
  ASSERT_TRUE(v.Evidence);
  EXPECT_EQ(v.Evidence->front(),
            "前 0.50 秒快、之后被压下来（掉档前比稳定速度多放行了约 2.7 MB：这是实际放过去的量，"
            "不一定等于限速器设置的突发额度）");
  // The free port beside it, and the same start with no level held after it.
  EXPECT_EQ(Name(Decide(res(9002, "ok", 178.3, free), {res(9001, "ok", 32.5, shaped)}).Kind), "ok");
  auto unheld = shaped;
  for (size_t i = 5; i < unheld.size(); ++i) unheld[i].Mbps = i % 2 ? 10 : 40;
  EXPECT_FALSE(BurstBeforeHeld(unheld));
}

// Buckets behind a 200 Mbit/s line, 0 ms away, as the lab recorded them:
// 4.3 MB ahead of 80 Mbit/s passes in 0.3 s, a drop of only 2.49 times (the
// knee test wants 2.5), and 1 MB ahead of 30 Mbit/s runs out inside the
// first sample, too soon for a split that needs three samples before it.
// Both read "明显比其他端口慢" before, their bursts measured to within a few
// per cent. A single high sample worth less than a fifth of a second of the
// level (0.7 MB ahead of 80 Mbit/s) stays too short to tell.
TEST(Decide, BucketsTheKneeTestMisses) {
  struct Case {
    const char* name;
    std::vector<measure::Sample> samples;
    int kneeMs;            // 0: not named
    double bucketPayload;  // the class's bucket, in payload bytes
  } cases[] = {
      {"4.3 MB at 80 Mbit/s",
       series({195.4, 191.1, 186.6, 75.9, 77.2, 76.6, 76.5, 76.7, 76.3, 76.6, 76.5, 76.7, 76.5,
               76.6,  76.5,  76.5,  76.5, 76.6, 76.5, 76.6, 76.6, 76.5, 76.5, 76.6, 76.5, 76.7,
               76.3,  76.6,  76.5,  76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5,
               76.6,  76.5,  76.6,  76.5, 76.6, 76.5, 76.6, 76.6, 76.6, 76.3, 76.6}),
       300, 4.30e6},
      {"1 MB at 30 Mbit/s",
       series({108.9, 28.1, 28.9, 28.6, 28.8, 28.6, 28.7, 28.6, 28.7, 28.9, 28.6, 28.7, 28.7,
               28.5,  28.7, 28.6, 28.9, 28.4, 28.8, 28.7, 28.6, 28.7, 28.9, 28.6, 28.5, 29,
               28.5,  28.7, 28.7, 28.7, 28.5, 28.9, 28.7, 28.6, 28.7, 28.8, 28.5, 28.6, 28.8,
               28.7,  28.6, 28.6, 28.7, 28.8, 28.6, 28.7, 28.7, 28.5, 28.7, 28.7}),
       100, 1.02e6},
      {"0.7 MB at 80 Mbit/s",
       series({134.1, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.5,
               76.6,  76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5,
               76.5,  76.6, 76.5, 76.6, 76.6, 76.5, 76.6, 76.5, 76.5, 76.6, 76.6, 76.5, 76.6,
               76.5,  76.6, 76.5, 76.5, 76.6, 76.6, 76.5, 76.6, 76.5, 76.6, 76.5}),
       0, 0.72e6},
  };
  const auto free = flat(190.1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Analyze(c.samples).Shaped);
    double mean = 0;
    for (const auto& x : c.samples) mean += x.Mbps / static_cast<double>(c.samples.size());
    Verdict v = Decide(res(9001, "ok", mean, c.samples), {res(9002, "ok", 190.1, free)});
    EXPECT_EQ(Name(Decide(res(9002, "ok", 190.1, free), {res(9001, "ok", mean, c.samples)}).Kind),
              "ok");
    if (c.kneeMs == 0) {
      EXPECT_FALSE(BurstBeforeHeld(c.samples));
      EXPECT_EQ(Name(v.Kind), "degraded") << v.Title;
      continue;
    }
    EXPECT_EQ(Name(v.Kind), "port_shaping") << v.Title;
    EXPECT_EQ(v.Why, Reason::kBurstBeforeHeld);
    ASSERT_TRUE(v.Shape && v.Shape->Shaped);
    EXPECT_EQ(v.Shape->KneeMs, c.kneeMs);
    EXPECT_NEAR(static_cast<double>(v.Shape->BucketBytes), c.bucketPayload, 0.2 * c.bucketPayload);
  }
}

// A UDP download paced at 100 Mbit/s into a 1 MB bucket ahead of 30 Mbit/s:
// the bucket runs out inside the first 100 ms, too soon for a knee. The port
// is named for the surplus of its first sample over the level it then held,
// and the words say that the burst was too short to show the bucket's shape.
TEST(Decide, AUdpBurstShorterThanASampleIsSaidToBe) {
  auto shaped = flat(29, 50);
  shaped[0].Mbps = 100;
  auto target = res(9101, "ok", 30.4, shaped, "udp");
  target.Dir = "down";
  auto free = res(9102, "ok", 100, flat(100), "udp");
  free.Dir = "down";
  const std::string shortBurst =
      "开头 100 ms 里多到了约 866.7 KB，之后一直是 29.0 Mbps：若是限速器的突发额度，它不到一个"
      "采样格（100 ms）就用完了，太短，看不出令牌桶的形状，大小也只能粗估";
  auto says = [&](const Verdict& v) {
    return v.Evidence &&
           std::find(v.Evidence->begin(), v.Evidence->end(), shortBurst) != v.Evidence->end();
  };
  Verdict v = Decide(target, {free});
  EXPECT_EQ(Name(v.Kind), "port_shaping") << v.Title;
  EXPECT_EQ(v.Why, Reason::kBurstBeforeHeld);
  ASSERT_TRUE(v.Shape);
  EXPECT_EQ(v.Shape->KneeMs, 100);
  EXPECT_NE(v.Shape->Reason.find("突发在第一个采样格里就用完了"), std::string::npos)
      << v.Shape->Reason;
  EXPECT_TRUE(says(v));
  // Uploads are the node's counts and TCP shows its ramp: neither gets it.
  target.Dir = "up";
  EXPECT_FALSE(says(Decide(target, {free})));
  EXPECT_FALSE(says(Decide(free, {target})));
}

// Two uncapped uploads on loopback run as fast as the CPU lets them; tens of
// Gbit/s apart is no port held below another.
TEST(Decide, RatesNoLineCarriesAreTheMachines) {
  Verdict v =
      Decide(res(18080, "ok", 28235.3, flat(28235.3)), {res(18081, "ok", 58183.0, flat(58183.0))});
  EXPECT_EQ(Name(v.Kind), "ok") << v.Title;
  EXPECT_EQ(v.Why, Reason::kBeyondLine);
  // On a busy machine a loopback upload runs at a few Gbit/s with bursts and
  // sags: with the kernel's round trip under a millisecond it is the
  // machine's pace too (the demo read such a knee as inconclusive).
  Result busy = res(18080, "ok", 6423.9, knee(14137.3, 2544.7, 10, 40));
  measure::TCPStat k;
  k.MinRTTMs = 0.05;
  busy.TCP = std::make_shared<const measure::TCPStat>(k);
  EXPECT_EQ(Decide(busy, {res(18081, "ok", 6435.8, flat(6435.8))}).Why, Reason::kBeyondLine);
  k.MinRTTMs = 30;  // a real path: the knee is judged
  busy.TCP = std::make_shared<const measure::TCPStat>(k);
  EXPECT_NE(Decide(busy, {res(18081, "ok", 6435.8, flat(6435.8))}).Why, Reason::kBeyondLine);
  // A port at line rates beside one at tens of Gbit/s is still judged.
  EXPECT_EQ(Decide(res(18080, "ok", 80, flat(80)), {res(18081, "ok", 58183.0, flat(58183.0))}).Why,
            Reason::kSlowFromStart);
}

// A connection that stood, then met garbage, a reset or silence.
TEST(Decide, PeersThatAreNoNode) {
  Result garbled = res(9001, "protocol", 0);
  garbled.Err = "对端的回答不是测量节点的协议（wire: bad magic）";
  Verdict v = Decide(garbled, {res(9002, "protocol", 0)});
  EXPECT_EQ(Name(v.Kind), "inconclusive");
  EXPECT_EQ(v.Why, Reason::kNotNode);
  EXPECT_EQ(v.Title, "TCP/9001 上的对端不是测量节点，没有测成");
  EXPECT_EQ(v.Detail, measure::Explain(measure::Reach::kProtocol));
  ASSERT_TRUE(v.Evidence);
  EXPECT_EQ(v.Evidence->back(), "对端的情况：对端的回答不是测量节点的协议（wire: bad magic）");

  // Held without a word beside a port that works: a port of its own kind,
  // not "no answer to the connection attempt".
  Verdict held = Decide(res(9001, "silent", 0), {res(9002, "ok", 90, flat(90))});
  EXPECT_EQ(Name(held.Kind), "port_blocked");
  EXPECT_EQ(Name(held.Confidence), "medium");
  EXPECT_EQ(held.Why, Reason::kPeerSilent);
  EXPECT_NE(held.Detail, measure::Explain(measure::Reach::kTimeout));
  EXPECT_EQ(*held.ControlPorts, std::vector<int>{9002});

  // A run where no port gave a node's answer measured nothing.
  std::vector<PortVerdict> pvs;
  for (auto [port, reach] : {std::pair{9001, "protocol"}, {9002, "silent"}}) {
    PortVerdict p;
    p.Port = port;
    p.Proto = "tcp";
    p.Dir = "down";
    p.Verdict = Decide(res(port, reach, 0), {});
    pvs.push_back(p);
  }
  Verdict run = Summarize(pvs, false);
  EXPECT_EQ(Name(run.Kind), "inconclusive");
  EXPECT_EQ(run.Why, Reason::kNoNode);
  EXPECT_EQ(run.Title, "没有测成：2 项测试都连上了，但对端都不讲测量节点的协议");
  // One port that worked is a result, and the held port its finding.
  pvs[0].Verdict = Decide(res(9001, "ok", 90, flat(90)), {res(9002, "silent", 0)});
  pvs[1].Verdict = Decide(res(9002, "silent", 0), {res(9001, "ok", 90, flat(90))});
  EXPECT_EQ(Name(Summarize(pvs, true).Kind), "port_blocked");
}

// Every port of both directions dropped from a burst to one rate: the run
// names the whole link's shaping with its figures. A port whose knee is
// too noisy to call, down to the rate the others held, is that link's boost
// too (a whole-link bucket behind a lossy path).
TEST(Summarize, EveryPortDroppingAlikeIsTheWholeLink) {
  std::vector<measure::Sample> noisy = knee(80, 28.7, 20, 40);
  for (size_t i = 20; i < noisy.size(); i += 3) noisy[i].Mbps = 2;
  Verdict boost =
      Decide(res(9002, "ok", 22, noisy), {res(9001, "ok", 47.7, knee(171, 28.7, 10, 40))});
  EXPECT_EQ(Name(boost.Kind), "ok") << boost.Title;
  EXPECT_EQ(boost.Why, Reason::kLinkBoost);

  std::vector<PortVerdict> pvs;
  for (const char* dir : {"down", "up"}) {
    const double steady = dir[0] == 'd' ? 28.7 : 9.5;
    const Result a = res(9001, "ok", 47, knee(171, steady, 10, 40));
    const Result b = res(9002, "ok", 30, knee(110, steady * 1.05, 5, 45));
    for (const auto& [t, o] : {std::pair{a, b}, std::pair{b, a}}) {
      PortVerdict p;
      p.Port = t.Port;
      p.Proto = "tcp";
      p.Dir = dir;
      p.Verdict = Decide(t, {o});
      pvs.push_back(p);
    }
  }
  Verdict run = Summarize(pvs, true);
  EXPECT_EQ(Name(run.Kind), "ok");
  EXPECT_EQ(run.Why, Reason::kWholeLink);
  EXPECT_NE(run.Title.find("整条链路被限速"), std::string::npos) << run.Title;
  EXPECT_NE(run.Title.find("下行开头突发约 171.0 Mbps"), std::string::npos) << run.Title;
  EXPECT_NE(run.Title.find("之后稳定在 9.5 Mbps"), std::string::npos) << run.Title;
  EXPECT_EQ(run.Evidence->size(), 4u);
  // One port dropping to a rate of its own is no whole-link finding.
  pvs[1].Verdict = Decide(res(9002, "ok", 30, knee(110, 10, 5, 45)),
                          {res(9001, "ok", 47, knee(171, 28.7, 10, 40))});
  EXPECT_NE(Summarize(pvs, true).Why, Reason::kWholeLink);
}

PortVerdict pv(int port, const char* kind, const char* title, const char* dir = "down") {
  PortVerdict p;
  p.Port = port;
  p.Proto = "tcp";
  p.Dir = dir;
  p.Verdict.Kind = ParseKind(kind).value();
  p.Verdict.Title = title;
  p.Verdict.Detail = std::string("detail ") + title;
  p.Verdict.Confidence = Confidence::kHigh;
  return p;
}

TEST(Summarize, PicksTheWorstAndCountsProblems) {
  Verdict v = Summarize({pv(1, "ok", "a"), pv(2, "degraded", "b"), pv(3, "port_blocked", "c"),
                         pv(4, "degraded", "d")},
                        true);
  EXPECT_EQ(Name(v.Kind), "port_blocked");
  EXPECT_EQ(v.Title, "4 个端口中，3 个有问题：c");
  EXPECT_EQ(v.Detail, "detail c");
  EXPECT_EQ(*v.Evidence, (std::vector<std::string>{"TCP/1 下行：a", "TCP/2 下行：b",
                                                   "TCP/3 下行：c", "TCP/4 下行：d"}));

  v = Summarize({pv(1, "ok", "a"), pv(2, "inconclusive", "b")}, true);
  EXPECT_EQ(v.Title, "2 个端口中，0 个有问题：b");

  v = Summarize({pv(1, "ok", "a"), pv(2, "ok", "b")}, true);
  EXPECT_EQ(Name(v.Kind), "ok");
  EXPECT_EQ(v.Title, "2 个端口均未见端口级差异");
  EXPECT_EQ(v.Detail, "detail a");

  v = Summarize({pv(1, "ok", "a"), pv(2, "ok", "b")}, false);
  EXPECT_EQ(Name(v.Kind), "inconclusive");
  EXPECT_EQ(Name(v.Confidence), "low");
  EXPECT_EQ(v.Title, "测了 2 个端口，但能互相比较的不够，不下限速判定");

  v = Summarize({}, false);
  EXPECT_EQ(v.Title, "没有测到任何端口");

  // Ports are counted once over their directions; the tests are said apart.
  v = Summarize({pv(1, "ok", "a"), pv(2, "degraded", "b"), pv(1, "ok", "a", "up"),
                 pv(2, "port_blocked", "c", "up")},
                true);
  EXPECT_EQ(v.Title, "2 个端口（4 项测试）中，1 个有问题：c");
  v = Summarize(
      {pv(1, "ok", "a"), pv(2, "ok", "b"), pv(1, "ok", "a", "up"), pv(2, "ok", "b", "up")}, true);
  EXPECT_EQ(v.Title, "2 个端口（4 项测试）均未见端口级差异");

  // An evidence line names its port once.
  v = Summarize({pv(1, "ok", "TCP/1 正常，9.0 Mbps"), pv(2, "degraded", "TCP/2 明显比其他端口慢")},
                true);
  EXPECT_EQ(*v.Evidence, (std::vector<std::string>{"TCP/1 下行：正常，9.0 Mbps",
                                                   "TCP/2 下行：明显比其他端口慢"}));
  EXPECT_EQ(Summarize({pv(7, "ok", "only")}, false).Title, "only");
}

// Two TCP ports compared and fine beside one UDP port alone: the lone UDP
// port has nothing to be compared with and does not make the run
// inconclusive; the TCP group's verdict is the run's.
TEST(Summarize, EachProtocolInItsOwnGroup) {
  std::vector<PortVerdict> pvs;
  for (const char* dir : {"down", "up"}) {
    pvs.push_back({8080, "tcp", dir, Decide(res(8080, "ok", 95), {res(8081, "ok", 96)})});
    pvs.push_back({8081, "tcp", dir, Decide(res(8081, "ok", 96), {res(8080, "ok", 95)})});
  }
  for (const char* dir : {"down", "up"}) {
    pvs.push_back({5000, "udp", dir, Decide(res(5000, "ok", 20, {}, "udp"), {})});
  }
  ASSERT_EQ(pvs.back().Verdict.Why, Reason::kSinglePort);
  Verdict v = Summarize(pvs, true);
  EXPECT_EQ(Name(v.Kind), "ok");
  EXPECT_EQ(v.Title, "3 个端口（6 项测试）均未见端口级差异");
  EXPECT_EQ(v.Evidence->size(), 6u);
  EXPECT_EQ(v.Evidence->back(), "UDP/5000 上行：只测了一个端口，不下限速判定");
  EXPECT_FALSE(v.ControlPorts) << "a TCP port is no reference for the UDP rows";

  // A lone port that failed is judged on its own and still decides.
  pvs.back().Verdict = Decide(res(5000, "timeout", 0, {}, "udp"), {});
  v = Summarize(pvs, true);
  EXPECT_EQ(Name(v.Kind), "port_blocked");
  EXPECT_EQ(v.Title, "3 个端口（6 项测试）中，1 个有问题：UDP/5000 不通");

  // Without any comparison the run stays inconclusive.
  std::vector<PortVerdict> lone = {
      {8080, "tcp", "down", Decide(res(8080, "ok", 95), {})},
      {5000, "udp", "down", Decide(res(5000, "ok", 20, {}, "udp"), {})}};
  EXPECT_EQ(Name(Summarize(lone, false).Kind), "inconclusive");
}

// The wording table covers every reason and line, and filling leaves a
// placeholder without a value in sight rather than dropping it.
TEST(Wording, TableAndFilling) {
  for (Reason r : kAllReasons) {
    const Wording& w = WordingOf(r);
    EXPECT_EQ(w.reason, r) << static_cast<int>(r);
    const std::set<std::string_view> kinds = {"ok",       "port_shaping",     "port_blocked",
                                              "degraded", "protocol_shaping", "inconclusive"};
    EXPECT_TRUE(kinds.count(Name(w.kind))) << Name(w.kind);
    EXPECT_TRUE(std::set<std::string_view>({"low", "medium", "high"}).count(Name(w.confidence)))
        << Name(w.confidence);
    EXPECT_NE(std::string(w.title), "") << static_cast<int>(r);
    EXPECT_NE(std::string(w.detail), "") << static_cast<int>(r);
  }
  for (Line l : kAllLines) EXPECT_NE(std::string(TextOf(l)), "") << static_cast<int>(l);

  Facts f;
  f.Set("proto", "TCP").Set("port", 80).Set("rate", 2.34).SetFine("s", 2.256).Set("text", "{port}");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{proto}/{port}", "TCP/80"},
      {"{rate} Mbps, {s} s", "2.3 Mbps, 2.26 s"},
      {"{text}", "{port}"},  // values are not read again
      {"{missing} {port}", "{missing} 80"},
      {"{ {port}} {", "{ 80} {"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Fill(c.in), c.out) << c.in;

  // A rule may state its own confidence; the table gives the rest.
  Verdict v = Say(Reason::kPortShaped, f, Confidence::kMedium);
  EXPECT_EQ(Name(v.Kind), "port_shaping");
  EXPECT_EQ(Name(v.Confidence), "medium");
  EXPECT_EQ(v.Title, "TCP/80 被单独限速，稳定在 {steady} Mbps");
  EXPECT_EQ(Name(Say(Reason::kEven, f).Confidence), "high");
}

// Every kind, confidence and reach class reads back from its text as itself,
// each under a text of its own; text no value has reads as none.
TEST(Kinds, TextRoundTrip) {
  std::set<std::string_view> kinds, confidences, reaches;
  for (Kind k : kAllKinds) {
    EXPECT_EQ(ParseKind(Name(k)), k) << Name(k);
    kinds.insert(Name(k));
  }
  for (Confidence c : kAllConfidences) {
    EXPECT_EQ(ParseConfidence(Name(c)), c) << Name(c);
    confidences.insert(Name(c));
  }
  for (measure::Reach r : measure::kAllReaches) {
    EXPECT_EQ(measure::ParseReach(measure::Name(r)), r) << measure::Name(r);
    reaches.insert(measure::Name(r));
  }
  EXPECT_EQ(kinds.size(), std::size(kAllKinds));
  EXPECT_EQ(confidences.size(), std::size(kAllConfidences));
  EXPECT_EQ(reaches.size(), std::size(measure::kAllReaches));
  for (const auto* names : {&kinds, &confidences, &reaches}) EXPECT_FALSE(names->count(""));

  for (const char* unknown : {"", "OK", "port_shaping ", "shaping", "none"}) {
    EXPECT_EQ(ParseKind(unknown), std::nullopt) << unknown;
    EXPECT_EQ(ParseConfidence(unknown), std::nullopt) << unknown;
    EXPECT_EQ(measure::ParseReach(unknown), std::nullopt) << unknown;
  }
}

TEST(Verdict, LabelsAndJson) {
  EXPECT_EQ(pv(443, "ok", "x", "up").label(), "TCP/443 上行");
  PortVerdict bare;
  bare.Port = 443;
  EXPECT_EQ(bare.label(), "443");
  EXPECT_EQ(rank(Kind::kProtocolShaping), 0);
  EXPECT_EQ(ProtoLabel("UDP"), "TCP");  // only the exact word counts
  EXPECT_EQ(PortLabel("udp", 53, "down"), "UDP/53 下行");
  EXPECT_EQ(PortLabel("tcp", 22, "probe"), "TCP/22");

  Verdict v;
  v.Kind = Kind::kOk;
  EXPECT_EQ(
      ToJson(v).dump(),
      R"({"kind":"ok","title":"","detail":"","confidence":"","evidence":null,"control_ports":null})");
  v.AddControl(443);
  v.Shape = std::make_shared<const Shape>();
  auto j = ToJson(v);
  EXPECT_EQ(j["control_ports"].dump(), "[443]");
  EXPECT_TRUE(j.contains("shape"));
}

// Whether the node was there at all. Every port refused says nothing serves
// where the node should be; silence says so only with the node's own port
// silent too and no echo; any answer of a node, on a tested port or its own,
// keeps the ports' verdicts.
TEST(NodeAbsent, OnlyWhereNothingServes) {
  auto dir = [](Result r, const char* d) {
    r.Dir = d;
    return r;
  };
  const Result ownOk = res(9000, "ok", 0), ownSilent = res(9000, "timeout", 0),
               ownRefused = res(9000, "refused", 0);
  const std::vector<Result> refused = {dir(res(28080, "refused", 0), "down"),
                                       dir(res(28081, "refused", 0), "down"),
                                       dir(res(28080, "refused", 0), "up")};
  const std::vector<Result> silent = {dir(res(28080, "timeout", 0), "down"),
                                      dir(res(28081, "silent", 0), "down")};
  struct Case {
    const char* name;
    std::vector<Result> tests;
    NodeSigns signs;
    bool absent;
  } cases[] = {
      {"all refused, bare address", refused, {}, true},
      {"all refused, own port refused", refused, {ownRefused, false}, true},
      {"all refused, own port answers", refused, {ownOk, false}, false},
      {"silent, bare address", silent, {}, false},
      {"silent, own port silent, no echo", silent, {ownSilent, false}, true},
      {"silent, own port silent, echo", silent, {ownSilent, true}, false},
      {"silent, own port answers", silent, {ownOk, std::nullopt}, false},
      {"one port reached", {res(28080, "refused", 0), res(28081, "ok", 90)}, {}, false},
      {"garbage is no absence", {res(28080, "refused", 0), res(28081, "protocol", 0)}, {}, false},
      {"no route is no absence", {res(28080, "unreachable", 0)}, {ownSilent, false}, false},
      {"nothing measured", {res(22, "reserved", 0)}, {}, false},
  };
  for (const auto& c : cases) {
    auto v = NodeAbsent(c.tests, c.signs);
    EXPECT_EQ(v.has_value(), c.absent) << c.name;
    if (!v) continue;
    EXPECT_EQ(Name(v->Kind), "inconclusive") << c.name;
    EXPECT_EQ(v->Why, Reason::kNodeAbsent);
    EXPECT_EQ(v->Title.find("不通"), std::string::npos) << v->Title;
    EXPECT_NE(v->Title.find("节点不在线或没有在提供服务"), std::string::npos) << v->Title;
  }
  auto v = NodeAbsent(refused, {ownRefused, false});
  EXPECT_EQ(v->Title, "节点不在线或没有在提供服务：测的 2 个端口都没有节点应答");
  EXPECT_EQ(*v->Evidence,
            (std::vector<std::string>{"TCP/28080 下行：refused", "TCP/28081 下行：refused",
                                      "TCP/28080 上行：refused", "节点自己的端口 TCP/9000：refused",
                                      "ICMP 也没有回应"}));

  // A test cut off by a stop is no sign either way.
  std::vector<Result> cut = refused;
  cut.push_back(dir(res(28082, "ok", 3), "down"));
  cut.back().Interrupted = true;
  EXPECT_TRUE(NodeAbsent(cut, {}).has_value());
}

TEST(Stopped, KeepsWhatWasMeasuredAndSaysSo) {
  Verdict measured = Summarize({pv(1, "ok", "a"), pv(2, "ok", "b")}, true);
  Verdict v = Stopped(measured, 2, 1);
  EXPECT_EQ(Name(v.Kind), "ok");
  EXPECT_EQ(v.Title, "已中断 · 2 个端口均未见端口级差异");
  EXPECT_EQ(v.Evidence->back(), "已中断：1 项测试没有测完或没有开始，不在判定之内");

  v = Stopped(Summarize({}, false), 0, 3);
  EXPECT_EQ(Name(v.Kind), "inconclusive");
  EXPECT_EQ(v.Title, "已中断：没有测完任何端口，不下判定");
  EXPECT_EQ(*v.Evidence,
            (std::vector<std::string>{"已中断：3 项测试没有测完或没有开始，不在判定之内"}));
}

}  // namespace
}  // namespace velmora::analysis
