// Reading a route trace: the hop that adds the most delay, the evidence
// lines, and the trace's verdict. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/verdict.h"
#include "measure/trace.h"

namespace velmora::analysis {

using measure::Hop;
using measure::TraceResult;

// The hop with the largest positive delay step over the previous answering
// hop, and that step; nothing and 0 when no step is positive.
std::pair<std::optional<Hop>, double> WorstStep(const std::vector<Hop>& hops);
// "第 %d 跳 %s" of the last answering hop among the first n, or "（无）".
std::string prevIP(const std::vector<Hop>& hops, size_t n);
std::string hopLine(const Hop& h);
// trace may be null (no trace taken).
Verdict DecideTrace(const TraceResult* trace);

}  // namespace velmora::analysis
