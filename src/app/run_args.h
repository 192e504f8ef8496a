// The argument records of the runs: what the method table reads from a
// page call's JSON array, and what velmora-cli and a watch's rounds fill in.
#pragma once

#include <cstdint>
#include <string>

#include "app/portrun.h"
#include "app/views.h"

namespace velmora::app {

// The custom port run, for RunCustom and a watch's rounds: on the node of a
// center, or straight at host when host is given (no center involved).
struct CustomArgs {
  std::string center, node, host, tcp, udp, dirs, wrap;
  int64_t durSec = 5, streams = 0, rateMbps = 50;
  bool trace = false;
  // The run's report becomes the one Publish sends; a watch's rounds leave
  // the last run's report in place.
  bool keepAsLast = true;
};

// The common-ports check: the probes and the baselines on the node's control port.
struct QuickArgs {
  std::string center, node;
  int64_t durSec = 5, streams = 2, rateMbps = 50;
};

// The protocol × port run: dirs "up", "down" or both (empty: uploads
// only), and server names sent beside the node's own (commas or spaces).
struct ProtoArgs {
  std::string center, node;
  int64_t durSec = 5;
  std::string dirs, names;
};

// What a custom run leaves: the page's view and what it measured.
struct CustomRun {
  RunView view;
  PortRunOutcome outcome;
  std::string host;
  // The settings the run used, as normalised (0 when it stopped before).
  int durSec = 0, rateMbps = 0;
  bool autoStreams = false;
  bool started = false;  // false: stopped before any test (view.Error says why)
};

}  // namespace velmora::app
