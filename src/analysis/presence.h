// What a run learned beside its ports: whether a node was there at all, and
// what a stopped run may still say. Pure functions.
#pragma once

#include <optional>
#include <vector>

#include "analysis/verdict.h"

namespace velmora::analysis {

// Signs of the node apart from the ports under test.
struct NodeSigns {
  // A handshake on a port the node itself serves (its control port or the
  // first port it announces), made before the tests; absent when the run
  // knows no such port (a bare address).
  std::optional<Result> own;
  // Whether the run's ping got an echo; absent when ICMP was not sent.
  std::optional<bool> echoed;
};

// The run's verdict when no test reached a node because nothing serves
// there: every port refused, or every port and the node's own port silent
// with no echo either. Such a run has learned nothing about the link and
// blames no port. nullopt when some test reached the node, when the node's
// own port answered, or when nothing was measured. Tests not measured
// (reserved) or cut off by a stop do not count.
std::optional<Verdict> NodeAbsent(const std::vector<Result>& tests, const NodeSigns& signs);

// The verdict of a run that was stopped: what the finished tests gave
// (measured, from Summarize over them), marked as cut short, with the count
// of tests not finished or not started. With nothing finished (judged 0) the
// run says only that it was stopped.
Verdict Stopped(const Verdict& measured, int judged, int unfinished);

}  // namespace velmora::analysis
