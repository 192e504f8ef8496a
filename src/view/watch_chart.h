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
  int64_t TMs = 0;      // Unix milliseconds of the round's start
  double Mbps = 0;      // the rate the port held in that round (its mean when none is known)
  double MeanMbps = 0;  // the port's mean in that round
  bool Singled = false;
  std::string Tip;  // "19:15 TCP/9001 下行 稳定 9.60 Mbps（平均 20.10） · 端口限速 · <title>"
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
  std::vector<std::string> Notes;  // what the chart left out or thinned, to show beside it
  // The zone every time of the chart is written in, named ("UTC+08:00"):
  // the zone the first round was recorded in.
  std::string Zone;
  // What the lines and the faint marks are, for the legend.
  std::string Drawn;
};

// "UTC+08:00", "UTC-03:30", "UTC" for an offset in minutes east of UTC.
std::string ZoneName(int offsetMin);

// What one chart holds, whatever the rounds: the first kMaxChartPorts ports
// of a round, rates within [0, kMaxChartMbps] (clamped before any scale), at
// most kMaxChartSeries lines with kMaxChartPoints points among them (a line
// of more is thinned to the lowest and highest point of each stretch, so a
// dip stays in sight), kMaxChartSpans shaded spans and kMaxChartTicks time
// ticks, spaced from the span drawn (seconds up to decades). Notes says what
// was left out.
inline constexpr size_t kMaxChartPorts = 32;  // a run measures at most 8 ports both ways
inline constexpr double kMaxChartMbps = 1e6;  // 1 Tbit/s
inline constexpr size_t kMaxChartSeries = 16;
inline constexpr size_t kMaxChartPoints = 2400;
inline constexpr size_t kMaxChartSpans = 200;
inline constexpr size_t kMaxChartTicks = 8;
inline constexpr size_t kMaxTipBytes = 240;

WatchChart ChartOf(const std::vector<history::Round>& rounds);

// The chart laid out for drawing, in the units of an SVG viewBox of
// Width × Height, each mark with its colour: the window's page and the
// center's report page draw exactly this, and compute no scale of their own.
struct PlotSpan {
  double X = 0, Y = 0, W = 0, H = 0;
  std::string Label;
};
struct PlotLine {  // a rate gridline with its label at the left
  double Y = 0;
  std::string Text;
};
struct PlotTick {  // a time tick with its label below the axis
  double X = 0;
  std::string Text;
  // The label's SVG text-anchor: "middle", or "start"/"end" near the edges
  // so that it stays inside the drawing.
  std::string Anchor = "middle";
};
struct PlotPoint {
  double X = 0, Y = 0;
  double MeanY = 0;  // the round's mean, drawn as a faint mark
  bool Singled = false;
  std::string Fill;
  std::string Tip;
};
struct PlotSeries {
  std::string Label, Colour;
  // The line's stroke-dasharray (empty: solid) and width: each series its
  // own, so two ports at the same rate still show as two lines.
  std::string Dash;
  double Width = 2;
  std::string Points;  // the polyline: "x,y x,y …"
  std::vector<PlotPoint> Marks;
};
struct WatchPlot {
  static constexpr double Width = 720, Height = 240;
  static constexpr double X0 = 48, X1 = 708, Y0 = 26, Y1 = 204;  // the plotting area
  const char* GridColour = "#E3DFD8";
  const char* AxisColour = "#A9A49A";
  const char* SpanColour = "";  // the "bad" state colour
  std::vector<PlotSpan> Spans;
  std::vector<PlotLine> Lines;
  std::vector<PlotTick> Ticks;
  std::vector<double> Missed;  // x of each missed round
  std::vector<PlotSeries> Series;
};

WatchPlot PlotOf(const WatchChart& c);

}  // namespace velmora::view
