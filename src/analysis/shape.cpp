#include "analysis/shape.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"

namespace velmora::analysis {

Json ToJson(const Shape& s) {
  return Json{{"shaped", s.Shaped},
              {"burst_mbps", s.BurstMbps},
              {"steady_mbps", s.SteadyMbps},
              {"knee_ms", s.KneeMs},
              {"bucket_bytes", s.BucketBytes},
              {"confidence", std::string(Name(s.Confidence))},
              {"reason", s.Reason}};
}

double medianMbps(std::span<const Sample> s) {
  if (s.empty()) return 0;
  std::vector<double> v;
  v.reserve(s.size());
  for (const auto& x : s) v.push_back(x.Mbps);
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentileMbps(std::span<const Sample> s, double p) {
  if (s.empty()) return 0;
  std::vector<double> v;
  v.reserve(s.size());
  for (const auto& x : s) v.push_back(x.Mbps);
  std::sort(v.begin(), v.end());
  const auto at = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(at, v.size() - 1)];
}

double meanMbps(std::span<const Sample> s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (const auto& x : s) sum += x.Mbps;
  return sum / static_cast<double>(s.size());
}

double coeffVar(std::span<const Sample> s) {
  double mean = meanMbps(s);
  if (s.size() < 2 || mean <= 0) return 1;
  double sq = 0;
  for (const auto& x : s) sq += (x.Mbps - mean) * (x.Mbps - mean);
  return std::sqrt(sq / static_cast<double>(s.size() - 1)) / mean;
}

size_t bestSplit(std::span<const Sample> x) {
  const size_t n = x.size();
  if (n < 20) return 0;
  // Best single split by between-group variance (burst >= 3, steady >= 10).
  // Running sums give both means of every split in one pass; they are kept
  // in extended precision so sums of samples stay exact where the samples
  // allow it (a flat series has no split).
  std::vector<long double> prefix(n + 1, 0.0L);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + static_cast<long double>(x[i].Mbps);
  size_t k = 0;
  double best = 0;
  for (size_t i = 3; i <= n - 10; ++i) {
    double before = static_cast<double>(prefix[i] / static_cast<long double>(i));
    double after = static_cast<double>((prefix[n] - prefix[i]) / static_cast<long double>(n - i));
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

namespace {

// Where the transfer's own ramp ends: the first sample that reaches half the
// series' peak. Slow start takes a few round trips, over a second on a long
// path, and its samples are not the rate the path allowed. No ramp is cut
// when that sample comes after the first half of the series.
size_t rampEnd(std::span<const Sample> x) {
  double peak = 0;
  for (const auto& s : x) peak = std::max(peak, s.Mbps);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].Mbps >= 0.5 * peak) return i <= x.size() / 2 ? i : 0;
  }
  return 0;
}

// The level a run of samples held: its median, whether it held it at all
// (the median at least 3/4 of the mean), its 90th percentile and the share
// of samples within a quarter of the median.
struct Level {
  double median = 0, top = 0, share = 0;
  bool held = false;
  bool capped() const { return held && top <= 1.5 * median && share >= 0.6; }
};

Level levelOf(std::span<const Sample> s) {
  Level l;
  l.median = Round2(medianMbps(s));
  l.held = l.median > 0.01 && l.median >= 0.75 * meanMbps(s);
  l.top = Round2(percentileMbps(s, 0.9));
  size_t near = 0;
  for (const auto& x : s) near += x.Mbps >= 0.75 * l.median && x.Mbps <= 1.25 * l.median ? 1 : 0;
  l.share = s.empty() ? 0 : static_cast<double>(near) / static_cast<double>(s.size());
  return l;
}

// The level x held after the split at k (all of x when k is 0), how closely
// it held it, whether it dropped to it, the top rate of the part that counts,
// and whether all of x held one level.
void describeHeld(Shape& out, std::span<const Sample> x, size_t k) {
  const auto part = x.subspan(k);
  const Level after = levelOf(part);
  out.HeldMbps = after.median;
  out.Held = after.held;
  out.HeldTopMbps = after.top;
  out.HeldShare = after.share;
  const double before = k > 0 ? medianMbps(x.first(k)) : 0;
  out.Dropped =
      k > 0 && (before >= 2.5 * after.median || (before >= 1.5 * after.median && after.capped()));
  out.TopMbps = Round2(percentileMbps(out.Dropped ? part : x, 0.9));
  out.CappedThroughout = levelOf(x).capped();
}

// What the bucket let through above its rate in the samples before the knee.
// While the transfer sent slower (its ramp) the bucket stayed full: no
// credit, no debt.
int64_t allowanceBytes(std::span<const Sample> beforeKnee, double steady) {
  double allowance = 0;
  for (const auto& s : beforeKnee) {
    allowance += std::max(0.0, s.Mbps - steady) * 1e6 * 0.125 * 0.1;
  }
  return allowance > 0 ? static_cast<int64_t>(allowance) : 0;
}

// How sure a found knee is: a deep drop to a steady rate over a long series
// is sure; a shallow or noisy one less so.
Confidence kneeConfidence(double ratio, double cv, size_t n) {
  if (ratio >= 5 && cv < 0.15 && n >= 50) return Confidence::kHigh;
  if (ratio >= 3 && cv < 0.35) return Confidence::kMedium;
  return Confidence::kLow;
}

// Where the series' ramp ends, kept only when at least 20 samples follow it.
size_t usableRamp(std::span<const Sample> all) {
  const size_t ramp = rampEnd(all);
  return all.size() - ramp < 20 ? 0 : ramp;
}

// The sample a bucket ran out in: part burst, part steady rate (see Analyze).
size_t edgeSample(std::span<const Sample> x, size_t k, double burst, double steady) {
  return x[k].Mbps > 1.5 * steady && x[k].Mbps < burst && x.size() - k > 10 ? 1 : 0;
}

}  // namespace

Shape Analyze(std::span<const Sample> all) {
  Shape out;
  if (all.size() < 20) {
    out.Confidence = Confidence::kLow;
    out.Reason = "样本不足（需要至少 2 秒），不做限速判定";
    return out;
  }
  // The drop is looked for after the ramp; the ramp's bytes still count
  // toward the allowance, and times stay the transfer's.
  const size_t ramp = usableRamp(all);
  const auto x = all.subspan(ramp);
  const size_t n = x.size();

  const size_t k = bestSplit(x);
  describeHeld(out, x, k);
  if (k == 0) {
    out.Confidence = Confidence::kHigh;
    out.Reason = "全程平稳，未见掉档";
    return out;
  }

  auto burstPart = x.first(k);
  auto steadyPart = x.subspan(k);
  const double burst = Round2(medianMbps(burstPart));
  const double steady = Round2(medianMbps(steadyPart));
  out.BurstMbps = burst;
  out.SteadyMbps = steady;
  out.SteadyMeanMbps = Round2(meanMbps(steadyPart));
  if (steady <= 0.01) {
    out.Confidence = Confidence::kLow;
    out.Reason = "后半段没有流量，分不清是被限速还是断了";
    return out;
  }
  const double ratio = burst / steady;
  if (ratio < 2.5) {
    out.Confidence = Confidence::kHigh;
    out.Reason = Format("最佳分割点处高低两段之比仅 %.2f，未见掉档", ratio);
    return out;
  }
  // A bucket seldom runs out on a sample boundary: the sample it runs out in
  // is part burst, part steady rate, and belongs to neither level. Its bytes
  // above the steady rate count toward the allowance; it is left out of the
  // steady part's share and spread, where one such sample among a few dozen
  // held ones would read as a noisy steady rate.
  const size_t edge = edgeSample(x, k, burst, steady);
  const auto heldPart = steadyPart.subspan(edge);
  const double lowLine = steady + 0.25 * (burst - steady);
  size_t low = 0;
  for (const auto& s : heldPart) low += s.Mbps < lowLine ? 1 : 0;
  const double share = static_cast<double>(low) / static_cast<double>(heldPart.size());
  if (share < 0.85) {
    out.Confidence = Confidence::kMedium;
    out.Reason = Format("掉档后仅 %.0f%% 的样本维持在低位，更像瞬时抖动而非限速", share * 100);
    return out;
  }

  out.Shaped = true;
  out.KneeMs = x[k].TMs;
  // The ramp's bytes count toward the allowance too.
  if (int64_t bytes = allowanceBytes(all.first(ramp + k + edge), steady); bytes > 0) {
    out.BucketBytes = bytes;
  }
  const double cv = coeffVar(heldPart);
  out.Confidence = kneeConfidence(ratio, cv, n);
  out.Reason = Format("突发 %.1f Mbps 持续 %.2f s 后跌至 %.1f Mbps（比值 %.1f，稳态变异系数 %.2f）",
                      burst, out.KneeMs / 1000.0, steady, ratio, cv);
  return out;
}

// The start is judged by its bytes, not by a ratio of medians: a bucket that
// drains while the transfer still ramps up (a 10 MB bucket on a 400 Mbit/s
// line, 20 ms away) or a small one behind a long path (3 MB at 30 Mbit/s,
// 60 ms) leaves a start of a few uneven samples whose median is not the
// burst. What counts is that the start carried half as much again as the
// held level would have in the same time, at least a fifth of a second of
// that level above it, and that the port then held the level: most samples
// within a quarter of it, few far above, and little spread. A policer's
// stalls and bursts, and a free port's swings on a lossy path, hold no
// such level.
//
// A fifth of a second, not more: a bucket of 4.3 MB ahead of 80 Mbit/s
// behind a 200 Mbit/s line passes in 0.3 s and drops only 2.5 times, and
// 1 MB ahead of 30 Mbit/s runs out inside the first sample. One sample well
// above a flat level and no more (0.7 MB ahead of 80 Mbit/s) is too short
// to tell from a start that read high.
std::optional<Shape> BurstBeforeHeld(std::span<const Sample> all) {
  if (all.size() < 20) return std::nullopt;
  const size_t ramp = usableRamp(all);
  const auto x = all.subspan(ramp);
  size_t k = bestSplit(x);
  if (k == 0) return std::nullopt;
  // The split keeps at least three samples before it, so a burst shorter
  // than that leaves its last ones at the held level already: the level, and
  // the knee, begin at the first of them.
  const double level0 = medianMbps(x.subspan(k));
  while (k > 1 && x[k - 1].Mbps >= 0.75 * level0 && x[k - 1].Mbps <= 1.25 * level0) --k;
  const double burst = Round2(medianMbps(x.first(k)));
  const double steady = Round2(medianMbps(x.subspan(k)));
  if (steady <= 0.01) return std::nullopt;
  const size_t edge = edgeSample(x, k, burst, steady);
  const auto held = x.subspan(k + edge);
  const Level level = levelOf(held);
  const double cv = coeffVar(held);
  if (!level.capped() || level.share < 0.8 || cv >= 0.25) return std::nullopt;

  const auto start = all.first(ramp + k + edge);
  double startMbit = 0;  // Mbit carried before the level was reached
  for (const auto& s : start) startMbit += s.Mbps * 0.1;
  const double kneeSec = x[k].TMs / 1000.0;
  const double heldMbit = steady * kneeSec;
  const int64_t allowance = allowanceBytes(start, steady);
  if (startMbit < 1.5 * heldMbit || static_cast<double>(allowance) < steady * 1e6 / 8 * 0.2) {
    return std::nullopt;
  }
  Shape out;
  describeHeld(out, x, k);
  out.Shaped = true;
  out.BurstMbps = burst;
  out.SteadyMbps = steady;
  out.SteadyMeanMbps = Round2(meanMbps(x.subspan(k)));
  out.KneeMs = x[k].TMs;
  out.BucketBytes = allowance;
  out.Confidence = Confidence::kMedium;
  // A burst gone within the first sample has no ramp to run out in, and its
  // drop may be deep: it is only too short to show more.
  out.Reason = Format("开头 %.2f s 内多走了约 %s，之后稳定在 %.1f Mbps（稳态变异系数 %.2f）：%s",
                      kneeSec, HumanBytes(allowance).c_str(), steady, cv,
                      ramp + k == 1 ? "突发在第一个采样格里就用完了"
                                    : "突发在连接爬升时就用完了，落差不像典型的掉档那样大");
  return out;
}

}  // namespace velmora::analysis
