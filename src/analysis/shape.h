// The burst-then-steady detector: does a test's 100 ms series show a token
// bucket (fast start, one drop, then a held lower rate)? Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "analysis/kinds.h"
#include "measure/measure.h"

namespace velmora::analysis {

using measure::Json;
using measure::Sample;

struct Shape {
  bool Shaped = false;
  double BurstMbps = 0;
  double SteadyMbps = 0;
  // Mean of the samples after the split (not in the JSON): what the port
  // carried there, where SteadyMbps is the level it held.
  double SteadyMeanMbps = 0;
  // Not in the JSON either, and set from 20 samples on: the level the port
  // held after its ramp (after its strongest drop where it had one) and
  // whether it held it (the median at least 3/4 of the mean there: a
  // policer's stalls and bursts hold no level), and the rate it reached and
  // kept, the 90th percentile of the same samples (after a drop only, see
  // Dropped: a boost it used up is not what it kept).
  double HeldMbps = 0;
  bool Held = false;
  // The 90th percentile of those same samples: a port held by a throttle
  // stays near its level (capped), a port on a lossy path keeps swinging
  // well above its median as each loss is recovered.
  double HeldTopMbps = 0;
  // The share of those samples within a quarter of the held level.
  double HeldShare = 0;
  // The port dropped and what it kept is the level after the drop: a drop of
  // 2.5 times or more, or of 1.5 times to a level it then held (Capped).
  // On a lossy long path a whole link's bucket can run out late in a short
  // test, after a burst only 2.5 times its rate, and the port then holds the
  // bucket's rate like every other.
  bool Dropped = false;
  // The whole series after the ramp stayed near one level (the test of
  // Capped over all of it): a port held flat from the start. Where neither
  // this nor Dropped holds, the part after the split is only the lower half
  // of a swinging rate, not a level the port was held at.
  bool CappedThroughout = false;
  double TopMbps = 0;
  int KneeMs = 0;
  int64_t BucketBytes = 0;
  std::optional<analysis::Confidence> Confidence;  // absent ("") until judged
  std::string Reason;

  // The port held a level and stayed near it (see HeldTopMbps): most of its
  // samples there sit at that level and few go far above it.
  bool Capped() const { return Held && HeldTopMbps <= 1.5 * HeldMbps && HeldShare >= 0.6; }
};

Json ToJson(const Shape& s);

// Reads the samples of one test (in time order, 100 ms each).
Shape Analyze(std::span<const Sample> samples);

// A bucket the knee test misses: the start carried clearly more than the
// level the port then held (a burst that ran out inside the transfer's own
// ramp, or a drop smaller than the knee ratio asks for), and the port held
// that level closely afterwards. The shape returned is shaped at medium
// confidence with its knee and allowance; nothing where the start carried no
// such surplus or no level was held after it.
std::optional<Shape> BurstBeforeHeld(std::span<const Sample> samples);

// Index of the first sample after the strongest drop (the split Analyze
// judges), or 0 when there is none or fewer than 20 samples.
size_t bestSplit(std::span<const Sample> x);

double medianMbps(std::span<const Sample> s);
double meanMbps(std::span<const Sample> s);
// The p-quantile (0..1) of the rates, nearest rank; 0 when empty.
double percentileMbps(std::span<const Sample> s, double p);
// Sample standard deviation / mean; 1 when fewer than 2 samples or mean <= 0.
double coeffVar(std::span<const Sample> s);

}  // namespace velmora::analysis
