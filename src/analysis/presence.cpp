/*
 * Turns a run's failures into a verdict that no node is there, and marks verdicts of runs that
 * were stopped early. NodeAbsent drops tests that settle nothing, gives up as soon as one
 * remaining result or the node's own port contradicts absence, then builds the verdict with its
 * evidence. Stopped works apart from it, on a verdict already reached.
 */
#include "analysis/presence.h"

#include <algorithm>

#include "base/format.h"

namespace velmora::analysis {

namespace {

// A failure that says nothing listens, or nothing answers, where the test went.
bool nothingThere(measure::Reach r) {
  return r == measure::Reach::kRefused || r == measure::Reach::kTimeout ||
         r == measure::Reach::kSilent;
}

std::string testLabel(const Result& r) {
  PortVerdict pv;
  pv.Port = r.Port;
  pv.Proto = r.Proto;
  // A probe goes neither up nor down, so its direction is left blank.
  pv.Dir = r.Dir == "probe" ? "" : r.Dir;
  return pv.label();
}

}  // namespace

std::optional<Verdict> NodeAbsent(const std::vector<Result>& tests, const NodeSigns& signs) {
  std::vector<const Result*> counted;
  for (const auto& t : tests) {
    if (measure::Measured(t.Reach) && !t.Interrupted) counted.push_back(&t);
  }
  // all_of is true for an empty list, so without this exit a run with nothing counted would pass
  // as all refused.
  if (counted.empty()) return std::nullopt;
  if (!std::all_of(counted.begin(), counted.end(),
                   [](const Result* t) { return nothingThere(t->Reach); })) {
    return std::nullopt;
  }
  if (signs.own && signs.own->Reach == measure::Reach::kOk) return std::nullopt;
  const bool allRefused = std::all_of(counted.begin(), counted.end(), [](const Result* t) {
    return t->Reach == measure::Reach::kRefused;
  });
  // Silence alone may be a filter on the path; it reads as no node only where
  // the node's own port was silent too and no echo came back.
  if (!allRefused && !(signs.own && signs.echoed != true)) return std::nullopt;

  // Counts distinct port and protocol pairs, not tests: an upload and a download on TCP 443 give n
  // = 1, yet two evidence lines below.
  std::vector<std::pair<int, std::string>> ports;
  for (const Result* t : counted) {
    auto key = std::make_pair(t->Port, t->Proto);
    if (std::find(ports.begin(), ports.end(), key) == ports.end()) ports.push_back(key);
  }
  Facts f;
  f.Set("n", static_cast<int>(ports.size()));
  f.Set("how", allRefused ? "都收到 RST（没有程序在监听）" : "都没有节点的回应");
  f.Set("own", signs.own ? "，节点自己的端口也一样" : "");
  Verdict v = Say(Reason::kNodeAbsent, f);
  for (const Result* t : counted) {
    v.AddEvidence(
        Line::kTestFailed,
        Facts().Set("label", testLabel(*t)).Set("reach", std::string(measure::Name(t->Reach))));
  }
  if (signs.own) {
    v.AddEvidence(Line::kOwnPort, Facts()
                                      .Set("port", signs.own->Port)
                                      .Set("reach", std::string(measure::Name(signs.own->Reach))));
  }
  if (signs.echoed == false) v.AddEvidence(Line::kNoEcho, Facts());
  return v;
}

Verdict Stopped(const Verdict& measured, int judged, int unfinished) {
  // With nothing judged, the measured verdict is discarded; otherwise a copy keeps its finding and
  // only the title gains a prefix.
  if (judged == 0) {
    Verdict v = Say(Reason::kStopped, Facts());
    if (unfinished > 0) v.AddEvidence(Line::kUnfinished, Facts().Set("n", unfinished));
    return v;
  }
  Verdict v = measured;
  v.Title = "已中断 · " + v.Title;
  if (unfinished > 0) v.AddEvidence(Line::kUnfinished, Facts().Set("n", unfinished));
  return v;
}

}  // namespace velmora::analysis
