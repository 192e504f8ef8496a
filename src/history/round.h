// One round of a watch: when it ran, against which node, and what each port
// carried (mean, the level it held, knee and bucket) with its verdict, or why
// the round did not run. One JSON object per round, one line in a history.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"

namespace velmora::history {

// What one port in one direction carried in a round.
struct PortRound {
  std::string Proto;  // "tcp", "udp"
  int Port = 0;
  std::string Dir;  // "down", "up"
  double MeanMbps = 0;
  double SteadyMbps = 0;  // the level it held (after a knee: below it)
  int64_t KneeMs = 0;     // 0: no knee
  int64_t BucketBytes = 0;
  std::string Reach;     // "ok", "timeout", "refused", ...
  int ObservedPort = 0;  // the port the node said it served; 0: not said (or an older history)
  std::string Kind;      // this port's verdict kind against the others
  std::string Title;

  // "TCP/8443 下行".
  std::string label() const;
  // The port was set apart from the others of its group: throttled, blocked
  // or clearly slower.
  bool singledOut() const;
};

struct Round {
  SysTime Start{};
  int OffsetMin = 0;  // the zone the start was written in, minutes east of UTC
  SysTime End{};
  std::string Node;
  std::string Host;
  // Missed: the round was due but did not run (the computer slept, the node
  // was unreachable, the round before it was still running); Reason says why.
  bool Missed = false;
  bool Interrupted = false;  // stopped while it ran; Ports holds what finished
  std::string Reason;
  std::vector<PortRound> Ports;
  std::string Kind;  // the run's verdict
  std::string Title;
  std::string Confidence;  // of that verdict: "low", "medium", "high"; "" when not recorded
  // What the round ran with; 0 in histories written before these were kept.
  int DurSec = 0;
  int Streams = 0;
  bool AutoStreams = false;  // the count was picked by the round trip to the node
  int RateMbps = 0;
};

nlohmann::ordered_json ToJson(const Round& r);
// Lenient: missing keys read as empty; fails only where there is no object or
// no readable start time.
Expected<Round> RoundFromJson(const nlohmann::ordered_json& j);
// One line of a history file (no line break).
std::string Line(const Round& r);
// The round of one line; an error for a torn or foreign line.
Expected<Round> ParseLine(std::string_view line);

// "HH:MM" (or "HH:MM:SS") of t in the zone offsetMin east of UTC.
std::string ClockText(SysTime t, int offsetMin, bool withSeconds = false);
// "MM-DD" likewise.
std::string DayText(SysTime t, int offsetMin);

}  // namespace velmora::history
