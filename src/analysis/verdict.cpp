#include "analysis/verdict.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/portlabel.h"

namespace velmora::analysis {

void Verdict::AddEvidence(std::string line) {
  if (!Evidence) Evidence.emplace();
  Evidence->push_back(std::move(line));
}

void Verdict::AddEvidence(Line line, const Facts& facts) { AddEvidence(facts.Fill(TextOf(line))); }

Verdict Say(Reason why, const Facts& facts, std::optional<Confidence> confidence) {
  const Wording& w = WordingOf(why);
  Verdict v;
  v.Kind = w.kind;
  v.Confidence = confidence ? *confidence : w.confidence;
  v.Title = facts.Fill(w.title);
  v.Detail = facts.Fill(w.detail);
  v.Why = why;
  return v;
}

void Verdict::AddControl(int port) {
  if (!ControlPorts) ControlPorts.emplace();
  ControlPorts->push_back(port);
}

std::string PortVerdict::label() const {
  if (!Proto.empty()) return PortLabel(Proto, Port, Dir);
  const std::string dir = DirLabel(Dir);
  return dir.empty() ? std::to_string(Port) : std::to_string(Port) + " " + dir;
}

Json ToJson(const Verdict& v) {
  Json j{{"kind", std::string(Name(v.Kind))},
         {"title", v.Title},
         {"detail", v.Detail},
         {"confidence", std::string(Name(v.Confidence))}};
  j["evidence"] = v.Evidence ? Json(*v.Evidence) : Json(nullptr);
  j["control_ports"] = v.ControlPorts ? Json(*v.ControlPorts) : Json(nullptr);
  if (v.Shape) j["shape"] = ToJson(*v.Shape);
  return j;
}

Json ToJson(const PortVerdict& p) {
  Json j{{"port", p.Port}, {"proto", p.Proto}};
  if (!p.Dir.empty()) j["dir"] = p.Dir;
  j["verdict"] = ToJson(p.Verdict);
  return j;
}

int rank(std::optional<Kind> kind) {
  if (!kind) return 0;
  switch (*kind) {
    case Kind::kPortBlocked:
      return 4;
    case Kind::kPortShaping:
      return 3;
    case Kind::kDegraded:
      return 2;
    case Kind::kInconclusive:
      return 1;
    case Kind::kOk:
    case Kind::kProtocolShaping:
      break;
  }
  return 0;
}

namespace {

// The facts every port rule names its port by.
Facts portFacts(const Result& t) {
  Facts f;
  f.Set("proto", ProtoLabel(t.Proto)).Set("port", t.Port).Set("mbps", t.Mbps);
  return f;
}

Facts controlFacts(const Result& c) {
  Facts f;
  f.Set("proto", ProtoLabel(c.Proto)).Set("port", c.Port).Set("mbps", c.Mbps);
  return f;
}

// What the comparison ports kept, read once for every rule.
struct Comparison {
  // The best mean of a comparison port.
  double best = 0;
  // The best rate a control kept up: after its drop where it dropped, else
  // its mean. A link that boosts each new transfer gives the first port
  // tested a burst and every later port only the rate after it; a port is
  // not slow for missing a boost another port used up.
  double bestKept = 0;
  // The highest rate a control with a higher mean reached and kept (its
  // 90th percentile after its ramp), with that control's mean. Only a
  // control that held a level itself counts: behind a policer a port swings
  // between stalls and line-rate bursts, and those bursts are not a rate it
  // kept.
  double bestTop = 0, bestTopMean = 0;
  // Some control dropped too.
  bool controlShaped = false;
  // Some control dropped to a level it then held, shaped or not (see
  // Shape::Dropped).
  bool controlHeldDrop = false;
  // What a control held where the target dropped to the same rate (its rate
  // after its own drop, else its median); 0 when none did.
  double matchedHeld = 0;
  // Every control dropped too (shaped, or a drop to a level; see
  // Shape::Dropped): only then is a drop the whole link's.
  bool everyControlDropped = false;
  // The controls that dropped, and the best one that did not but held a
  // level: the yardstick that singles out ports dropping beside it.
  std::vector<const Result*> dropped;
  const Result* yardstick = nullptr;
  double yardstickHeld = 0;
};

Comparison compare(const Result& t, const Shape& shape,
                   const std::vector<const Result*>& controls) {
  Comparison c;
  for (const Result* o : controls) c.best = std::max(c.best, o->Mbps);
  c.everyControlDropped = !controls.empty();
  for (const Result* o : controls) {
    const Shape cs = Analyze(o->Samples);
    c.controlShaped |= cs.Shaped;
    const bool dropped = cs.Shaped || cs.Dropped;
    c.everyControlDropped &= dropped;
    if (dropped) {
      c.dropped.push_back(o);
    } else if (cs.Held && (cs.Capped() || cs.CappedThroughout) && cs.HeldMbps > c.yardstickHeld) {
      c.yardstick = o;
      c.yardstickHeld = cs.HeldMbps;
    }
    c.controlHeldDrop |= cs.Dropped && cs.Capped();
    if (o->Mbps > t.Mbps && cs.Held && cs.TopMbps > c.bestTop) {
      c.bestTop = cs.TopMbps;
      c.bestTopMean = o->Mbps;
    }
    // A knee too noisy to call still ends a burst: what the control kept
    // after it reached no higher than its top there (a link's bucket shared
    // with competing traffic: 29 at best, against a mean of 46 that its
    // burst lifted).
    double kept = o->Mbps;
    if (cs.Shaped && cs.Confidence != Confidence::kLow) kept = std::min(kept, cs.SteadyMbps);
    if (cs.Shaped && cs.Confidence == Confidence::kLow && cs.Dropped && cs.TopMbps > 0)
      kept = std::min(kept, cs.TopMbps);
    c.bestKept = std::max(c.bestKept, kept);
    const double held = cs.Shaped ? cs.SteadyMbps : medianMbps(o->Samples);
    // A drop to the rate the other ports hold, from the start or after a
    // drop of their own, is the whole link's boost running out (the first
    // port tested drains a bucket the others find empty or partly refilled),
    // not a throttle on this port. Only drops to different rates read as the
    // link dropping unevenly.
    if (shape.Shaped && held > 0 && shape.SteadyMbps >= 0.75 * held &&
        shape.SteadyMbps <= held / 0.75) {
      c.matchedHeld = held;
    }
  }
  return c;
}

// Where the target's speed stands against the comparison.
struct Speed {
  double rate = 0;       // the rate judged: the mean, or what the port settled at
  double shownBest = 0;  // what it is shown against
  bool slow = false;
  bool swinging = false;     // no level held, and it kept reaching the others' rate
  bool belowTop = false;     // slow only against what another port reached and kept
  bool showSettled = false;  // the settled rate is below the mean and is the one judged
};

// A knee too noisy to call a shaper still leaves the port's speed: a port
// that is also below half the best comparable port is judged as slow, with
// the shape's reason kept in the evidence. Policers and retransmission
// stalls give exactly this picture, and calling them "inconclusive" would
// report a port many times slower than its neighbours as no problem.
//
// Slowness is judged on the rate the port settled at: where the detector
// found a drop it does not call a shaper (too small, not held, or too
// noisy), the shape's steady rate counts when it is below the test's mean,
// so a long first burst cannot lift a throttled port's average above half
// its neighbours'. A token bucket 2.5 times below the line looks so. It
// counts only while the port's own mean is below three quarters of the
// best: a port whose mean is in line with its neighbours is not slow
// because of a few stalls after a drop. The test's mean decides whenever
// it alone is slow.
//
// The steady rate is a median: it stands for what the port carried only
// where the port held a level after a real drop and stayed near it. Behind a
// policer the samples swing between stalls and line-rate bursts; their
// median sits far below what the port carries, so there the mean decides.
// On a lossy long path a free port's rate swings as each loss is recovered
// (a 150 ms path with 0.5 % loss: 28 to 389 Mbit/s in one second), and a
// split of such a series finds a "drop" that is only its worse half.
Speed judgeSpeed(const Result& t, const Shape& shape, const Comparison& c) {
  Speed s;
  s.rate = t.Mbps;
  s.shownBest = c.best;
  const bool heldLevel = shape.BurstMbps > shape.SteadyMbps &&
                         shape.SteadyMbps >= 0.75 * shape.SteadyMeanMbps && shape.Capped();
  if (s.rate >= 0.5 * c.best && s.rate < 0.75 * c.best &&
      (!shape.Shaped || shape.Confidence == Confidence::kLow) && shape.SteadyMbps > 0.01 &&
      heldLevel) {
    s.rate = std::min(s.rate, shape.SteadyMbps);
  }
  s.slow = s.rate < 0.5 * c.best && s.rate < 0.5 * c.bestKept;
  // A port is slower than the others only where it held a level. One that
  // swings with competing traffic (on a 150 ms path with 0.5 % loss and
  // on/off transfers beside it, 0 to 173 Mbit/s, mean 71 against 145) held
  // none, and it kept reaching what the others carried: its mean says how
  // much the traffic beside it took, not that the port is held. A policer's
  // port swings too, but its bursts stay well below the others (a 5 MiB/s
  // policer's 90th percentile is 110 against 191). What it reached is its
  // top after a drop, where it dropped (a burst is not a swing).
  s.swinging = !shape.Capped() && !shape.CappedThroughout && shape.TopMbps >= 0.75 * c.best;
  if (s.swinging) s.slow = false;
  const bool settledLower = s.rate < t.Mbps;
  // On a long path every transfer spends a second or more of a short test
  // in slow start, and a free port's mean also carries its losses on the way
  // to line rate: at 200 ms a port held flat at 77 Mbit/s averaged 58-72
  // against 94-130 on a free port that kept reaching 190. Where the means do
  // not show it, a port that held a level below half of what another port
  // reached and kept is slow too; that port's mean must be the higher one.
  // The port must have stayed near its level: a port that swings as much as
  // the other one on a lossy path is not held for missing the top of its
  // swings. And the level must be one: held from the start, or after a
  // drop; the later half of a swinging rate, lower than its first, is not
  // (at zero delay at the machine's own pace, 500 Mbit/s give or take 250,
  // a port's last two seconds sat at 340 against another's top of 730).
  // A port whose mean came to the other's is held below nothing, whatever
  // its later samples (150 ms, 0.5 % loss, no shaper: 161.8 against 165.0,
  // its last second lost to a loss burst, against a top of 322).
  if (!s.slow && shape.Capped() && (shape.Dropped || shape.CappedThroughout) && c.bestTop > 0 &&
      shape.HeldMbps < 0.5 * c.bestTop && t.Mbps < 0.85 * c.bestTopMean) {
    s.slow = s.belowTop = true;
    s.rate = shape.HeldMbps;
    s.shownBest = c.bestTop;
  }
  // A verdict from that comparison gives its own figures only.
  s.showSettled = settledLower && !s.belowTop;
  return s;
}

// One port as the rules see it: the test, what it is compared with, and the
// figures drawn from both.
struct PortCase {
  const Result& t;
  const std::vector<Result>& others;
  std::vector<const Result*> controls;  // comparison ports that carried traffic
  std::shared_ptr<const Shape> shape;
  // A bucket the knee test missed (see BurstBeforeHeld), when there is one.
  std::optional<Shape> heldBurst;
  Comparison cmp;
  Speed speed;
  Facts facts;  // the port's own, and the comparison's once there is one

  bool knee() const { return shape->Shaped; }
  bool noisyKnee() const { return shape->Shaped && shape->Confidence == Confidence::kLow; }
  Facts settled() const { return Facts().Set("settled", speed.rate).Set("mean", t.Mbps); }
};

PortCase examine(const Result& t, const std::vector<Result>& others) {
  PortCase c{t, others, {}, nullptr, std::nullopt, {}, {}, portFacts(t)};
  for (const auto& o : others) {
    if (o.Reach == measure::Reach::kOk && o.Mbps > 0) c.controls.push_back(&o);
  }
  c.shape = std::make_shared<const Shape>(Analyze(t.Samples));
  if (!c.shape->Shaped || c.shape->Confidence == Confidence::kLow)
    c.heldBurst = BurstBeforeHeld(t.Samples);
  c.cmp = compare(t, *c.shape, c.controls);
  c.speed = judgeSpeed(t, *c.shape, c.cmp);
  c.facts.Set("rate", c.speed.rate)
      .Set("best", c.speed.shownBest)
      .Set("steady", c.shape->SteadyMbps)
      .Set("shape", c.shape->Reason);
  return c;
}

// A port rule: the verdict when it applies. Rules run in table order and the
// first that applies decides. A rule marked `compared` judges the port
// against its controls: its verdict names them and carries the shape.
struct PortRule {
  const char* name;
  bool compared;
  std::optional<Verdict> (*apply)(const PortCase& c);
};

// The node was busy past the queue wait or turned the test down: that says
// nothing about whether the port gets through.
std::optional<Verdict> nodeRefused(const PortCase& c) {
  if (c.t.Reach == measure::Reach::kOk || !(c.t.busy || c.t.nodeFailed)) return std::nullopt;
  Verdict v = Say(Reason::kNodeRefused, c.facts);
  if (!c.t.Err.empty()) v.AddEvidence(Line::kNodeAnswer, Facts().Set("answer", c.t.Err));
  return v;
}

// The connection stood, then the peer spoke something other than the node
// protocol, or held it without a word.
std::optional<Verdict> notANode(const PortCase& c) {
  const bool garbled = c.t.Reach == measure::Reach::kProtocol;
  if (!garbled && c.t.Reach != measure::Reach::kSilent) return std::nullopt;
  Facts f = c.facts;
  f.Set("reach_text", measure::Explain(c.t.Reach, c.t.Proto));
  Verdict v = Say(garbled ? Reason::kNotNode : Reason::kPeerSilent, f);
  v.AddEvidence(Line::kFailure, Facts().Set("reach", std::string(measure::Name(c.t.Reach))));
  if (!c.t.Err.empty()) v.AddEvidence(Line::kPeerError, Facts().Set("error", c.t.Err));
  for (const auto& o : c.others) {
    if (o.Reach != measure::Reach::kOk) continue;
    v.AddControl(o.Port);
    v.AddEvidence(Line::kControlPassed, controlFacts(o));
  }
  return v;
}

std::optional<Verdict> blocked(const PortCase& c) {
  if (c.t.Reach == measure::Reach::kOk) return std::nullopt;
  Facts f = c.facts;
  f.Set("reach_text", measure::Explain(c.t.Reach, c.t.Proto));
  Verdict v = Say(Reason::kBlocked, f);
  v.AddEvidence(Line::kFailure, Facts().Set("reach", std::string(measure::Name(c.t.Reach))));
  for (const auto& o : c.others) {
    if (o.Reach != measure::Reach::kOk) continue;
    v.AddControl(o.Port);
    v.AddEvidence(Line::kControlPassed, controlFacts(o));
  }
  return v;
}

std::optional<Verdict> portMismatch(const PortCase& c) {
  if (!c.t.PortMismatch()) return std::nullopt;
  Facts f = c.facts;
  return Say(Reason::kPortMismatch, f.Set("observed", c.t.ObservedPort));
}

std::optional<Verdict> singlePort(const PortCase& c) {
  if (!c.controls.empty()) return std::nullopt;
  return Say(Reason::kSinglePort, portFacts(c.t));
}

// Tens of Gbit/s are no line's rate: on loopback, or between two programs of
// one machine, the CPU sets the pace of each transfer, and two ports that
// both run at gigabits differ by what else the machine was doing.
constexpr double kBeyondLineMbps = 10000;

// Gigabits with a round trip under a millisecond (the kernel's count of an
// upload) are the same: nothing but the machine lies between the ends, and a
// busy machine paces a loopback transfer at a few Gbit/s with bursts and
// sags that look like a knee.
constexpr double kGigabitMbps = 1000;
constexpr double kSameMachineRttMs = 1;

std::optional<Verdict> beyondLine(const PortCase& c) {
  if (c.t.Mbps < kGigabitMbps) return std::nullopt;
  const bool nearby = c.t.TCP && c.t.TCP->MinRTTMs > 0 && c.t.TCP->MinRTTMs < kSameMachineRttMs;
  if (c.cmp.best < kBeyondLineMbps && !(nearby && c.cmp.best >= kGigabitMbps)) return std::nullopt;
  return Say(Reason::kBeyondLine, c.facts);
}

// The start carried clearly more than the level the port then held, below
// half of what the other ports kept: a bucket that ran out while the
// transfer still ramped up, or one whose drop is smaller than a knee needs.
// It is named as a bucket, with what passed before the drop, wherever one
// other port held its level (or did not drop at all): ports that all drop
// are the link's.
std::optional<Verdict> burstBeforeHeld(const PortCase& c) {
  if (!c.heldBurst || c.cmp.everyControlDropped) return std::nullopt;
  const Shape& s = *c.heldBurst;
  if (s.SteadyMbps >= 0.5 * c.cmp.bestKept || s.SteadyMbps >= 0.5 * c.cmp.best) return std::nullopt;
  Facts f = c.facts;
  f.Set("steady", s.SteadyMbps).Set("shape", s.Reason);
  Verdict v = Say(Reason::kBurstBeforeHeld, f);
  v.Shape = std::make_shared<const Shape>(s);
  v.AddEvidence(
      Line::kBurst,
      Facts().SetFine("knee_s", s.KneeMs / 1000.0).Set("bucket", HumanBytes(s.BucketBytes)));
  return v;
}

std::optional<Verdict> slowNoisyKnee(const PortCase& c) {
  if (!c.noisyKnee() || !c.speed.slow) return std::nullopt;
  Verdict v = Say(Reason::kSlowNoisyKnee, c.facts);
  v.AddEvidence(Line::kNoisyKneeSlow, c.facts);
  if (c.speed.showSettled) v.AddEvidence(Line::kSettled, c.settled());
  return v;
}

// A knee too noisy to call counts too where another port dropped as well:
// behind a lossy path a whole-link bucket's rate keeps being lost and
// regained, and the rate it dropped to is still the one the others held.
std::optional<Verdict> linkBoost(const PortCase& c) {
  if (!c.knee() || c.cmp.matchedHeld <= 0 || c.speed.slow) return std::nullopt;
  // Another port held a level twice as high without a drop: the ports that
  // dropped are each held, not boosted by the link.
  if (c.cmp.yardstickHeld >= 2 * c.shape->SteadyMbps) return std::nullopt;
  if (c.noisyKnee() && !c.cmp.controlShaped && !c.cmp.controlHeldDrop) return std::nullopt;
  Verdict v = Say(Reason::kLinkBoost, c.facts);
  v.AddEvidence(Line::kLinkBoost,
                Facts().Set("steady", c.shape->SteadyMbps).Set("held", c.cmp.matchedHeld));
  return v;
}

std::optional<Verdict> noisyKnee(const PortCase& c) {
  if (!c.noisyKnee()) return std::nullopt;
  return Say(Reason::kNoisyKnee, c.facts);
}

// The whole link drops only where every measured port dropped.
std::optional<Verdict> linkShaped(const PortCase& c) {
  if (!c.knee() || !c.cmp.controlShaped || !c.cmp.everyControlDropped) return std::nullopt;
  return Say(Reason::kLinkShaped, c.facts);
}

std::optional<Verdict> portShaped(const PortCase& c) {
  if (!c.knee()) return std::nullopt;
  Verdict v = Say(Reason::kPortShaped, c.facts, c.shape->Confidence);
  v.AddEvidence(Line::kBurst, Facts()
                                  .SetFine("knee_s", c.shape->KneeMs / 1000.0)
                                  .Set("bucket", HumanBytes(c.shape->BucketBytes)));
  return v;
}

// Other ports dropped beside this one while one held its level: that port
// is the yardstick, and each port that dropped is singled out against it.
void addYardstick(Verdict& v, const PortCase& c) {
  if (c.cmp.dropped.empty() || c.cmp.yardstick == nullptr) return;
  if (v.Kind != Kind::kPortShaping) return;
  std::string ports;
  for (const Result* o : c.cmp.dropped) {
    if (!ports.empty()) ports += "、";
    ports += PortLabel(o->Proto, o->Port, "");
  }
  Facts f = controlFacts(*c.cmp.yardstick);
  v.AddEvidence(Line::kYardstick, f.Set("dropped", ports).Set("held", c.cmp.yardstickHeld));
}

std::optional<Verdict> slowAfterBurst(const PortCase& c) {
  if (!c.speed.slow || !c.speed.showSettled) return std::nullopt;
  Verdict v = Say(Reason::kSlowAfterBurst, c.facts);
  v.AddEvidence(Line::kSettled, c.settled());
  return v;
}

std::optional<Verdict> slowFromStart(const PortCase& c) {
  if (!c.speed.slow) return std::nullopt;
  return Say(Reason::kSlowFromStart, c.facts);
}

std::optional<Verdict> even(const PortCase& c) { return Say(Reason::kEven, c.facts); }

constexpr PortRule kPortRules[] = {
    {"node refused", false, nodeRefused},
    {"not a node", false, notANode},
    {"blocked", false, blocked},
    {"port mismatch", false, portMismatch},
    {"single port", false, singlePort},
    {"beyond any line", true, beyondLine},
    {"burst before a held level", true, burstBeforeHeld},
    {"slow, noisy knee", true, slowNoisyKnee},
    {"link boost", true, linkBoost},
    {"noisy knee", true, noisyKnee},
    {"link shaped", true, linkShaped},
    {"port shaped", true, portShaped},
    {"slow after a burst", true, slowAfterBurst},
    {"slow from the start", true, slowFromStart},
    {"even", true, even},
};

// A UDP download is paced by the node, so a shaper's bucket on the way
// drains at the pace less the shaper's rate: 1 MB ahead of 30 Mbit/s runs
// out inside the first 100 ms of a 100 Mbit/s test. Too short for a knee
// (it needs three samples), but the surplus of the first samples over the
// level the port then held is there, and the user is told what was seen.
std::optional<std::string> shortBurstNote(const PortCase& c) {
  const auto& x = c.t.Samples;
  if (c.t.Proto != "udp" || c.t.Dir != "down" || x.size() < 20 || c.shape->Shaped)
    return std::nullopt;
  size_t burst = 0;
  const auto rest = std::span<const Sample>(x).subspan(2);
  const double level = Round2(medianMbps(rest));
  if (level <= 0.01 || percentileMbps(rest, 0.9) > 1.25 * level) return std::nullopt;
  while (burst < 2 && x[burst].Mbps >= 1.5 * level) ++burst;
  if (burst == 0) return std::nullopt;
  double surplus = 0;
  for (size_t i = 0; i < burst; ++i) surplus += (x[i].Mbps - level) * 1e6 * 0.125 * 0.1;
  return Facts()
      .Set("ms", static_cast<int>(burst * 100))
      .Set("bytes", HumanBytes(static_cast<int64_t>(surplus)))
      .Set("held", level)
      .Fill(TextOf(Line::kShortBurst));
}

// What every compared verdict carries: its controls, the shape, the figures
// of a comparison against what another port kept, and each control's rate.
void addComparison(Verdict& v, const PortCase& c) {
  for (const Result* o : c.controls) v.AddControl(o->Port);
  if (!v.Shape) v.Shape = c.shape;  // a rule may attach the shape it found
  addYardstick(v, c);
  if (c.speed.belowTop) {
    v.AddEvidence(Line::kBelowTop, Facts()
                                       .Set("held", c.speed.rate)
                                       .Set("top", c.cmp.bestTop)
                                       .Set("mean", c.t.Mbps)
                                       .Set("top_mean", c.cmp.bestTopMean));
  }
  if (auto note = shortBurstNote(c)) v.AddEvidence(*std::move(note));
  for (const Result* o : c.controls) v.AddEvidence(Line::kControl, controlFacts(*o));
}

}  // namespace

Verdict Decide(const Result& t, const std::vector<Result>& others) {
  const PortCase c = examine(t, others);
  for (const PortRule& rule : kPortRules) {
    std::optional<Verdict> v = rule.apply(c);
    if (!v) continue;
    if (rule.compared) addComparison(*v, c);
    return *std::move(v);
  }
  return Say(Reason::kEven, c.facts);  // the last rule always applies
}

namespace {

// Every port of every direction dropped from a burst to one steady rate, and
// none is worse off than the others: the whole link is shaped, and the run
// says so with its figures, one clause per direction. Directions differ (a
// line shaped to 30 Mbit/s down and 10 up).
std::optional<std::string> wholeLinkShape(const std::vector<PortVerdict>& pvs) {
  std::map<std::string, std::vector<const Shape*>> byDir;
  for (const auto& p : pvs) {
    const auto& s = p.Verdict.Shape;
    if (!s || !s->Shaped || rank(p.Verdict.Kind) >= 2) return std::nullopt;
    byDir[ProtoLabel(p.Proto) + " " + p.Dir].push_back(s.get());
  }
  std::string text;
  for (const auto& [dir, shapes] : byDir) {
    if (shapes.size() < 2) return std::nullopt;
    std::vector<double> steadies;
    double burst = 0;
    int64_t bucket = 0;
    for (const Shape* s : shapes) {
      steadies.push_back(s->SteadyMbps);
      burst = std::max(burst, s->BurstMbps);
      bucket = std::max(bucket, s->BucketBytes);
    }
    std::sort(steadies.begin(), steadies.end());
    const double steady = steadies[(steadies.size() - 1) / 2];
    if (steadies.front() < 0.75 * steady || steadies.back() > steady / 0.75) return std::nullopt;
    const bool down = dir.ends_with(" down");
    if (!text.empty()) text += "；";
    text += Format("%s开头突发约 %.1f Mbps（约 %s），之后稳定在 %.1f Mbps", down ? "下行" : "上行",
                   burst, HumanBytes(bucket).c_str(), steady);
  }
  return text;
}

// Each protocol is judged in its own group: where ports of one protocol were
// compared, a protocol tested on one port alone (nothing to compare it with)
// does not decide the run, though its line stays in the evidence.
std::vector<PortVerdict> deciding(const std::vector<PortVerdict>& pvs, bool compared) {
  if (!compared) return pvs;
  std::map<std::string, std::set<int>> portsOf;
  for (const auto& p : pvs) portsOf[ProtoLabel(p.Proto)].insert(p.Port);
  std::vector<PortVerdict> out;
  for (const auto& p : pvs) {
    const bool lone =
        portsOf[ProtoLabel(p.Proto)].size() == 1 && p.Verdict.Why == Reason::kSinglePort;
    if (!lone) out.push_back(p);
  }
  return out.empty() ? pvs : out;
}

// Distinct ports among the verdicts (a port counts once over its
// directions); with problems, only those of rank 2 or more.
int portCount(const std::vector<PortVerdict>& pvs, bool problems) {
  std::set<std::pair<std::string, int>> ports;
  for (const auto& p : pvs) {
    if (!problems || rank(p.Verdict.Kind) >= 2) ports.insert({ProtoLabel(p.Proto), p.Port});
  }
  return static_cast<int>(ports.size());
}

// "3 个端口" or, where ports were tested in more than one direction,
// "3 个端口（6 项测试）".
std::string countText(const std::vector<PortVerdict>& pvs) {
  const int ports = portCount(pvs, false);
  const int tests = static_cast<int>(pvs.size());
  if (tests == ports) return Format("%d 个端口", ports);
  return Format("%d 个端口（%d 项测试）", ports, tests);
}

// "TCP/443 下行：正常，93.2 Mbps": the entry's label, then its title without
// the port the label already names.
std::string evidenceLine(const PortVerdict& p) {
  std::string title = p.Verdict.Title;
  const std::string named = Format("%s/%d ", ProtoLabel(p.Proto).c_str(), p.Port);
  if (!p.Proto.empty() && title.starts_with(named) && title.size() > named.size()) {
    title = title.substr(named.size());
  }
  return Format("%s：%s", p.label().c_str(), title.c_str());
}

}  // namespace

std::set<int> SingledOut(const std::vector<PortVerdict>& pvs, const std::string& proto,
                         const std::string& dir) {
  std::set<int> ports;
  for (const auto& p : pvs) {
    const bool problem = p.Verdict.Kind == Kind::kPortShaping || p.Verdict.Kind == Kind::kDegraded;
    if (problem && p.Proto == proto && p.Dir == dir) ports.insert(p.Port);
  }
  return ports;
}

Verdict Summarize(const std::vector<PortVerdict>& pvs, bool compared) {
  if (pvs.empty()) {
    Verdict v;
    v.Kind = Kind::kInconclusive;
    v.Confidence = Confidence::kLow;
    v.Title = "没有测到任何端口";
    v.Detail = "填写的端口都被节点保留，节点不测这些端口。";
    return v;
  }
  // No port gave a node's answer: whatever listens there is no node, or
  // something takes every connection and holds it. Nothing was measured.
  const bool noNode = std::all_of(pvs.begin(), pvs.end(), [](const PortVerdict& p) {
    return p.Verdict.Why == Reason::kNotNode || p.Verdict.Why == Reason::kPeerSilent;
  });
  if (noNode) {
    Verdict v = Say(Reason::kNoNode, Facts().Set("n", static_cast<int>(pvs.size())));
    for (const auto& p : pvs) v.AddEvidence(evidenceLine(p));
    return v;
  }
  if (pvs.size() == 1) return pvs[0].Verdict;

  const std::vector<PortVerdict> judged = deciding(pvs, compared);
  const PortVerdict* worst = &judged[0];
  for (const auto& p : judged) {
    if (rank(p.Verdict.Kind) > rank(worst->Verdict.Kind)) worst = &p;
  }
  Verdict v = worst->Verdict;
  v.Evidence.emplace();
  for (const auto& p : pvs) v.Evidence->push_back(evidenceLine(p));

  const int n = portCount(pvs, false);
  const std::string counted = countText(pvs);
  if (rank(worst->Verdict.Kind) > 0) {
    v.Title = Format("%s中，%d 个有问题：%s", counted.c_str(), portCount(pvs, true),
                     worst->Verdict.Title.c_str());
  } else {
    v.Title = Format("%s均未见端口级差异", counted.c_str());
    // The first port's comparison ports are of its protocol alone: a run of
    // several protocols names none rather than TCP ports beside UDP rows.
    if (std::any_of(pvs.begin(), pvs.end(), [&](const PortVerdict& p) {
          return ProtoLabel(p.Proto) != ProtoLabel(pvs[0].Proto);
        })) {
      v.ControlPorts.reset();
    }
    if (auto shape = compared ? wholeLinkShape(judged) : std::nullopt) {
      Verdict link = Say(Reason::kWholeLink, Facts().Set("n", n).Set("shape", *shape));
      link.Evidence = std::move(v.Evidence);
      return link;
    }
    if (!compared) {
      v.Kind = Kind::kInconclusive;
      v.Confidence = Confidence::kLow;
      v.Title = Format("测了 %s，但能互相比较的不够，不下限速判定", counted.c_str());
    }
    v.Detail = judged[0].Verdict.Detail;
  }
  return v;
}

}  // namespace velmora::analysis
