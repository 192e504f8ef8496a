// What a watch's rounds say over time: for each port and direction the spans
// of consecutive rounds in which it was singled out, and the summary lines
// that name those hours ("TCP/8443 下行 在 19:00–23:30 之间被单独限速，稳定在
// 9.6 Mbps；其余时间 180 Mbps"). Pure functions.
#pragma once

#include <string>
#include <vector>

#include "history/round.h"

namespace velmora::history {

// Rounds [first, last] (indices into the rounds) in which one port was singled
// out, with no round between them that ran and found it free. A missed round
// neither ends nor widens a span.
struct Span {
  std::string Key;    // "tcp/8443/down"
  std::string Label;  // "TCP/8443 下行"
  size_t First = 0, Last = 0;
  SysTime From{}, To{};  // start of the first round, end of the last
  std::string Kind;      // the kind of the span's first round
  double HeldMbps = 0;   // median of the held level in the span
  double OtherMbps = 0;  // median mean of the port's other measured rounds; 0: none
};

std::vector<Span> Spans(const std::vector<Round>& rounds);

// One line per span, then a line for the rounds as a whole (how many ran,
// were missed). Times in the zone of the rounds themselves.
std::vector<std::string> Summary(const std::vector<Round>& rounds);

}  // namespace velmora::history
