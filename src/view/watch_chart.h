// The chart of a watch, shared by the window (drawn by the page) and the
// center's report page (drawn as SVG on the server): one line per port and
// direction over the rounds' start times, the spans in which a port was
// singled out, the time ticks and the tip of every point. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/round.h"

namespace velmora::view {

struct ChartPoint {
  int64_t TMs = 0;  // Unix milliseconds of the round's start
  double Mbps = 0;  // the port's mean in that round
  bool Singled = false;
  std::string Tip;  // "19:15 TCP/9001 下行 9.60 Mbps · 端口限速 · <title>"
};

struct ChartSeries {
  std::string Label;  // "TCP/9001 下行"
  std::vector<ChartPoint> Points;
};

struct ChartSpan {
  int64_t FromMs = 0, ToMs = 0;
  std::string Label;  // the summary line of the span
};

struct ChartTick {
  int64_t TMs = 0;
  std::string Text;  // "19:00"
};

struct WatchChart {
  int64_t FromMs = 0, ToMs = 0;  // the time axis (a round's start to the last one's end)
  double TopMbps = 1;            // the rate axis, a round figure above every point
  std::vector<ChartSeries> Series;
  std::vector<ChartSpan> Spans;
  std::vector<ChartTick> Ticks;
  std::vector<int64_t> MissedMs;  // starts of missed rounds
  std::vector<std::string> Summary;
};

WatchChart ChartOf(const std::vector<history::Round>& rounds);

}  // namespace velmora::view
