// Kernel TCP counters of an upload: reading one connection, the plausibility
// check, the merge over streams, and the texts that tell loss from a limit.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/net.h"
#include "measure/measure.h"

namespace velmora::measure {

// Counters of a plain TCP stream; nothing for TLS-wrapped or closed streams,
// or when the values are not plausible.
std::optional<TCPStat> tcpStat(Stream& s);

bool plausible(const TCPStat& s);
// Folds one stream's reading into the test's record.
void merge(TCPStat& into, const TCPStat& s);
// One line for the result row, e.g. "内核计数：重传 3（约 0.01% 的包）　RTT 12.0 ms".
std::string Line(const TCPStat& s);
// The diagnosis: loss, queueing, or a rate limit.
std::string Note(const TCPStat& s);
// The evidence line of a run from every TCP upload with counters. throttled
// holds the upload ports the run's verdict singled out: retransmits on them
// alone are the throttle's drops (a policer, a shaper's queue running over),
// not the line's; loss on every port is the line's. Without throttled ports
// the first upload speaks for the run, unless the loss is on some ports only.
std::pair<std::string, bool> LossOrLimit(const std::vector<Result>& results,
                                         const std::set<int>& throttled = {});

}  // namespace velmora::measure
