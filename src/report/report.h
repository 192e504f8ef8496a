// The report document (schema "velmora/v1"): the self-describing record of
// one run that the application keeps as its last report and publishes to the
// center. Plain values; JSON keys in the order they are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/verdict.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "history/round.h"
#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/trace.h"

namespace velmora::report {

inline constexpr char kSchema[] = "velmora/v1";

struct ClientInfo {
  std::string Version;
  std::string OS;
  std::string Arch;
};

// ID always written; the others only when non-empty.
struct NodeInfo {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Host;
  std::string Mode;
};

// The public address the client was seen from; each only when non-empty.
struct EgressInfo {
  std::string IP;
  std::string ASN;
  std::string ISP;
};

struct Method {
  std::string Timing;
  int64_t DurationMs = 0;
  int64_t Streams = 0;
  int64_t BucketMs = 0;
  std::string RateLimit;
  std::string ControlPorts;
  std::string Clock;
  std::string Notes;  // only when non-empty
};

struct Limitation {
  std::string Capability;
  std::string Reason;
  bool Soon = false;  // only when true
};

struct MTUResult {
  int64_t PathMTU = 0;
  int64_t LocalMTU = 0;  // only when non-zero
  int64_t Probes = 0;
  bool Unsupported = false;  // only when true
  std::string Err;           // "error", only when non-empty
};

struct Report {
  std::string Schema = kSchema;
  std::string ID;
  SysTime CreatedAt{};
  std::string Source;
  std::string Title;
  ClientInfo Client;
  NodeInfo Node;
  EgressInfo Egress;
  std::optional<measure::PingResult> Ping;
  std::optional<measure::TraceResult> Trace;
  std::optional<MTUResult> MTU;
  std::vector<measure::Result> Tests;
  analysis::Verdict Verdict;
  report::Method Method;
  bool Public = false;
  std::string Owner;
  std::vector<Limitation> Untested;
  // A watch's rounds, oldest first ("rounds", only when there are any). Tests
  // and Verdict then describe the latest round, so a reader that knows no
  // rounds still shows that round.
  std::vector<history::Round> Rounds;
};

// The document; created_at in the machine's zone offset.
measure::Json ToJson(const Report& r);

// Compact JSON text of the document. Fails, with the writer's text, on a value
// JSON cannot carry (a number that is not finite).
Expected<std::string> Encode(const Report& r);

// What a run hands over when it stores itself as the last report.
struct StashInput {
  std::string nodeId;
  std::string nodeHost;
  std::vector<measure::Result> tests;  // in run order
  int durSec = 0;
  analysis::Verdict verdict;
  int streams = 0;
  bool autoStreams = false;    // the count was picked by the round trip to the node
  int controlPort = 0;         // 0: none
  int rateMbps = 0;            // as the run normalised it
  std::string clientVersion;   // the build's version text
  std::string client = "gui";  // the program that ran it: "gui" or "cli"
};

// The report of a finished run of the application (source: the client that
// ran it), stamped now.
Report Stash(const StashInput& in);

}  // namespace velmora::report
