// The custom port run's measuring loop, shared by the desktop application and
// `velmora-cli compare`: ping the node, measure every port in every direction
// one test after another, judge each protocol/direction group, trace on
// request, and merge everything into one verdict.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/verdict.h"
#include "base/context.h"
#include "base/error.h"
#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/trace.h"

namespace velmora::app {

inline constexpr int kMaxPortsPerRun = 8;

// Directions named in text ("down,up", "UP", "both"): down before up, others ignored.
std::vector<std::string> parseDirs(const std::string& text);
// (rate × 1000) / streams kbit/s, at least 200.
uint32_t perStreamKbps(int rateMbps, int streams);
// Streams a test needs on a path with this round trip (ms): 2, and one more
// for every whole 50 ms past 100 (4 at 200 ms), at most 8.
int StreamsForRoundTrip(double rttMs);
// TCP uploads go uncapped; everything else at the per-stream rate.
uint32_t RateFor(const std::string& proto, const std::string& dir, uint32_t kbps);

// What to measure, normalised.
struct PortPlan {
  std::string host;
  std::vector<int> tcpPorts;  // ascending, distinct
  std::vector<int> udpPorts;
  std::vector<std::string> dirs;
  std::set<int> reserved;  // ports the node does not test
  // The ports the node's record says it serves; absent for a bare address.
  // A port outside them is not tested: it shows as not provided.
  std::optional<std::set<int>> servedTcp, servedUdp;
  // A port the node itself serves (its control port, else the first it
  // announces): a handshake there before the tests tells whether the node
  // is there at all. 0: none known.
  int nodePort = 0;
  int durSec = 5;
  int streams = 2;
  bool autoStreams = false;  // streams picked by the node's round trip
  int rateMbps = 50;
  // Dressing of the TCP tests.
  std::shared_ptr<const TlsConfig> tls;
  bool http = false;
  bool rdp = false;
  bool trace = false;
  uint64_t testId = 0;  // 0: drawn by the run
};

// Reads the run's text inputs into a plan, or the message that stops the
// run: no port, no direction. Applies the normalisation of page inputs
// (durations, streams, rate). The port count is checked apart.
Expected<PortPlan> readPlan(const std::string& tcpPorts, const std::string& udpPorts,
                            const std::string& dirs, int64_t durSec, int64_t streams,
                            int64_t rateMbps);
// The throughput tests a plan runs: every port it does not reserve, in every
// direction. The run's progress counts them as one series.
int PlannedTests(const PortPlan& p);
// The limit of kMaxPortsPerRun distinct ports (TCP and UDP together).
Status checkPortCount(const PortPlan& p);
// readPlan, then checkPortCount.
Expected<PortPlan> planPorts(const std::string& tcpPorts, const std::string& udpPorts,
                             const std::string& dirs, int durSec, int streams, int rateMbps);

struct PortRunHooks {
  std::function<void(const std::string&)> phase;
  std::function<void(const measure::Progress&)> progress;
  std::function<void(Duration)> queued;
  // Each result as it is made (reserved ports too).
  std::function<void(const measure::Result&)> result;
};

struct PortRunOutcome {
  uint64_t testId = 0;
  int streams = 0;  // streams of each test, as picked for the path
  measure::PingResult ping;
  std::vector<measure::Result> tests;  // in run order
  std::vector<analysis::PortVerdict> portVerdicts;
  bool compared = false;
  std::optional<measure::TraceResult> trace;
  std::optional<analysis::Verdict> traceVerdict;
  analysis::Verdict verdict;
  // The handshake on the node's own port, when the plan named one.
  std::optional<measure::Result> nodeCheck;
  // Nothing serves where the node should be: no test learned anything.
  bool nodeAbsent = false;
  // The run was stopped: tests not finished or never started are left out
  // of the judgement (unfinished counts them).
  bool stopped = false;
  int unfinished = 0;
};

PortRunOutcome RunPorts(const Context& ctx, const PortPlan& plan, const PortRunHooks& hooks);

measure::Json ToJson(const PortRunOutcome& o);

}  // namespace velmora::app
