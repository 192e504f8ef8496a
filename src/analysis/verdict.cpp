#include "analysis/verdict.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"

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
  std::string s = Proto.empty() ? std::to_string(Port) : Format("%s/%d", up(Proto).c_str(), Port);
  if (Dir == "up") s += " 上行";
  if (Dir == "down") s += " 下行";
  return s;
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

std::string up(const std::string& proto) { return proto == "udp" ? "UDP" : "TCP"; }

namespace {

// The facts every port rule names its port by.
Facts portFacts(const Result& t) {
  Facts f;
  f.Set("proto", up(t.Proto)).Set("port", t.Port).Set("mbps", t.Mbps);
  return f;
}

Facts controlFacts(const Result& c) {
  Facts f;
  f.Set("proto", up(c.Proto)).Set("port", c.Port).Set("mbps", c.Mbps);
  return f;
}

// Where the target's speed and shape stand against its comparison ports.
// linkBoost: the port dropped to the rate the others held.
Reason judgeSpeed(const Shape& shape, bool slow, bool controlShaped, bool linkBoost,
                  bool settledLower) {
  if (shape.Shaped && shape.Confidence == Confidence::kLow && slow) return Reason::kSlowNoisyKnee;
  if (shape.Shaped && shape.Confidence != Confidence::kLow && linkBoost && !slow) {
    return Reason::kLinkBoost;
  }
  if (shape.Shaped) {
    if (shape.Confidence == Confidence::kLow) return Reason::kNoisyKnee;
    return controlShaped ? Reason::kLinkShaped : Reason::kPortShaped;
  }
  if (slow) return settledLower ? Reason::kSlowAfterBurst : Reason::kSlowFromStart;
  return Reason::kEven;
}

}  // namespace

Verdict Decide(const Result& t, const std::vector<Result>& others) {
  Facts facts = portFacts(t);

  // The node was busy past the queue wait or turned the test down: that
  // says nothing about whether the port gets through.
  if (t.Reach != measure::Reach::kOk && (t.busy || t.nodeFailed)) {
    Verdict v = Say(Reason::kNodeRefused, facts);
    if (!t.Err.empty()) v.AddEvidence(Line::kNodeAnswer, Facts().Set("answer", t.Err));
    return v;
  }

  if (t.Reach != measure::Reach::kOk) {
    facts.Set("reach_text", measure::Explain(t.Reach));
    Verdict v = Say(Reason::kBlocked, facts);
    v.AddEvidence(Line::kFailure, Facts().Set("reach", std::string(measure::Name(t.Reach))));
    for (const auto& o : others) {
      if (o.Reach != measure::Reach::kOk) continue;
      v.AddControl(o.Port);
      v.AddEvidence(Line::kControlPassed, controlFacts(o));
    }
    return v;
  }

  if (t.PortMismatch()) return Say(Reason::kPortMismatch, facts.Set("observed", t.ObservedPort));

  std::vector<const Result*> controls;
  std::vector<int> controlPorts;
  for (const auto& o : others) {
    if (o.Reach == measure::Reach::kOk && o.Mbps > 0) {
      controls.push_back(&o);
      controlPorts.push_back(o.Port);
    }
  }
  if (controls.empty()) return Say(Reason::kSinglePort, facts);

  double best = 0;
  for (const Result* c : controls) best = std::max(best, c->Mbps);
  auto shape = std::make_shared<const Shape>(Analyze(t.Samples));
  bool controlShaped = false;
  // What each control held: its rate after its own drop, else its median.
  double matchedHeld = 0;
  // The best rate a control kept up: after its drop where it dropped, else
  // its mean. A link that boosts each new transfer gives the first port
  // tested a burst and every later port only the rate after it; a port is
  // not slow for missing a boost another port used up.
  double bestKept = 0;
  // The highest rate a control with a higher mean reached and kept (see
  // below), with that control's mean. Only a control that held a level
  // itself counts: behind a policer a port swings between stalls and
  // line-rate bursts, and those bursts are not a rate it kept.
  double bestTop = 0, bestTopMean = 0;
  for (const Result* c : controls) {
    const Shape cs = Analyze(c->Samples);
    controlShaped |= cs.Shaped;
    if (c->Mbps > t.Mbps && cs.Held && cs.TopMbps > bestTop) {
      bestTop = cs.TopMbps;
      bestTopMean = c->Mbps;
    }
    bestKept = std::max(bestKept, cs.Shaped && cs.Confidence != Confidence::kLow
                                      ? std::min(c->Mbps, cs.SteadyMbps)
                                      : c->Mbps);
    const double held = cs.Shaped ? cs.SteadyMbps : medianMbps(c->Samples);
    // A drop to the rate the other ports hold, from the start or after a
    // drop of their own, is the whole link's boost running out (the first
    // port tested drains a bucket the others find empty or partly refilled),
    // not a throttle on this port. Only drops to different rates read as the
    // link dropping unevenly.
    if (shape->Shaped && held > 0 && shape->SteadyMbps >= 0.75 * held &&
        shape->SteadyMbps <= held / 0.75) {
      matchedHeld = held;
    }
  }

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
  // where the port held a level after a real drop. Behind a policer the
  // samples swing between stalls and line-rate bursts; their median sits
  // far below what the port carries, so there the mean decides.
  double rate = t.Mbps;
  const bool heldLevel =
      shape->BurstMbps > shape->SteadyMbps && shape->SteadyMbps >= 0.75 * shape->SteadyMeanMbps;
  if (rate >= 0.5 * best && rate < 0.75 * best &&
      (!shape->Shaped || shape->Confidence == Confidence::kLow) && shape->SteadyMbps > 0.01 &&
      heldLevel) {
    rate = std::min(rate, shape->SteadyMbps);
  }
  bool slow = rate < 0.5 * best && rate < 0.5 * bestKept;
  const bool settledLower = rate < t.Mbps;
  const Facts settled = Facts().Set("settled", rate).Set("mean", t.Mbps);
  // On a long path every transfer spends a second or more of a short test
  // in slow start, and a free port's mean also carries its losses on the way
  // to line rate: at 200 ms a port held flat at 77 Mbit/s averaged 58-72
  // against 94-130 on a free port that kept reaching 190. Where the means do
  // not show it, a port that held a level below half of what another port
  // reached and kept is slow too; that port's mean must be the higher one.
  double shownBest = best;
  bool belowTop = false;
  if (!slow && shape->Held && bestTop > 0 && shape->HeldMbps < 0.5 * bestTop) {
    slow = belowTop = true;
    rate = shape->HeldMbps;
    shownBest = bestTop;
  }
  // A verdict from that comparison gives its own figures only.
  const bool showSettled = settledLower && !belowTop;
  const Reason why = judgeSpeed(*shape, slow, controlShaped, matchedHeld > 0, showSettled);
  facts.Set("rate", rate).Set("best", shownBest).Set("steady", shape->SteadyMbps).Set("shape", shape->Reason);

  Verdict v = Say(why, facts, why == Reason::kPortShaped ? shape->Confidence : std::nullopt);
  for (int p : controlPorts) v.AddControl(p);
  v.Shape = shape;
  switch (why) {
    case Reason::kSlowNoisyKnee:
      v.AddEvidence(Line::kNoisyKneeSlow, facts);
      if (showSettled) v.AddEvidence(Line::kSettled, settled);
      break;
    case Reason::kLinkBoost:
      v.AddEvidence(Line::kLinkBoost, Facts().Set("steady", shape->SteadyMbps).Set("held", matchedHeld));
      break;
    case Reason::kPortShaped:
      v.AddEvidence(Line::kBurst, Facts()
                                      .SetFine("knee_s", shape->KneeMs / 1000.0)
                                      .Set("bucket", HumanBytes(shape->BucketBytes)));
      break;
    case Reason::kSlowAfterBurst:
      v.AddEvidence(Line::kSettled, settled);
      break;
    default:
      break;
  }
  if (belowTop) {
    v.AddEvidence(Line::kBelowTop, Facts()
                                       .Set("held", rate)
                                       .Set("top", bestTop)
                                       .Set("mean", t.Mbps)
                                       .Set("top_mean", bestTopMean));
  }
  for (const Result* c : controls) v.AddEvidence(Line::kControl, controlFacts(*c));
  return v;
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
  if (pvs.size() == 1) return pvs[0].Verdict;

  const PortVerdict* worst = &pvs[0];
  for (const auto& p : pvs) {
    if (rank(p.Verdict.Kind) > rank(worst->Verdict.Kind)) worst = &p;
  }
  Verdict v = worst->Verdict;
  v.Evidence.emplace();
  for (const auto& p : pvs) v.Evidence->push_back(Format("%s：%s", p.label().c_str(), p.Verdict.Title.c_str()));

  const int n = static_cast<int>(pvs.size());
  if (rank(worst->Verdict.Kind) > 0) {
    int bad = 0;
    for (const auto& p : pvs) bad += rank(p.Verdict.Kind) >= 2 ? 1 : 0;
    v.Title = Format("%d 个端口中，%d 有问题：%s", n, bad, worst->Verdict.Title.c_str());
  } else {
    v.Title = Format("%d 个端口均未见端口级差异", n);
    if (!compared) {
      v.Kind = Kind::kInconclusive;
      v.Confidence = Confidence::kLow;
      v.Title = Format("测了 %d 个端口，但能互相比较的不够，不下限速判定", n);
    }
    v.Detail = pvs[0].Verdict.Detail;
  }
  return v;
}

}  // namespace velmora::analysis
