// UDP judged beside TCP: the ports of one protocol are compared with each
// other elsewhere, which cannot see a throttle on UDP as a whole (every UDP
// port alike slow, so none stands out) nor one on UDP/443, where QUIC runs.
#pragma once

#include <optional>
#include <vector>

#include "analysis/verdict.h"
#include "measure/measure.h"

namespace velmora::analysis {

// The finding on the UDP results of a run beside its TCP results, per
// direction, or nothing. sendMbps: the rate each UDP test was sent at (what
// a UDP result can reach at best). minUdpPorts: UDP ports needed before all
// of UDP is called slow (a run's check that measures UDP on one port beside
// TCP on the same port may pass 1).
std::optional<Verdict> JudgeUdpBesideTcp(const std::vector<Result>& results, double sendMbps,
                                         size_t minUdpPorts);

}  // namespace velmora::analysis
