#include "view/watch_chart.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "analysis/kinds.h"
#include "base/format.h"
#include "history/summary.h"
#include "view/rows.h"
#include "view/tokens_css.h"

namespace velmora::view {

namespace {

int64_t unixMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A round figure (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten) at
// least v.
double niceAbove(double v) {
  if (v <= 1) return 1;
  double p = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
    if (m * p >= v) return m * p;
  }
  return 10 * p;
}

}  // namespace

std::string ZoneName(int offsetMin) {
  if (offsetMin == 0) return "UTC";
  const int a = offsetMin < 0 ? -offsetMin : offsetMin;
  return Format("UTC%c%02d:%02d", offsetMin < 0 ? '-' : '+', a / 60, a % 60);
}

WatchChart ChartOf(const std::vector<history::Round>& rounds) {
  WatchChart c;
  if (rounds.empty()) return c;
  c.FromMs = unixMs(rounds.front().Start);
  c.ToMs = std::max(unixMs(rounds.back().End), c.FromMs + 1000);
  const int off = rounds.front().OffsetMin;
  std::map<std::string, size_t> index;
  double top = 0;
  for (const auto& r : rounds) {
    if (r.Missed) {
      c.MissedMs.push_back(unixMs(r.Start));
      continue;
    }
    for (const auto& p : r.Ports) {
      const std::string label = p.label();
      auto [it, added] = index.emplace(label, c.Series.size());
      if (added) c.Series.push_back({label, {}});
      ChartPoint pt;
      pt.TMs = unixMs(r.Start);
      // The level the port held is what a throttle leaves; the mean of a
      // shaped round still carries the fast start before the knee.
      pt.Mbps = p.SteadyMbps > 0 ? p.SteadyMbps : p.MeanMbps;
      pt.MeanMbps = p.MeanMbps;
      pt.Singled = p.singledOut();
      pt.Tip =
          Format("%s %s 稳定 %.2f Mbps（平均 %.2f） · %s", history::ClockText(r.Start, off).c_str(),
                 label.c_str(), pt.Mbps, p.MeanMbps, kindWord(analysis::ParseKind(p.Kind)).c_str());
      if (!p.Title.empty()) pt.Tip += " · " + p.Title;
      top = std::max({top, pt.Mbps, p.MeanMbps});
      c.Series[it->second].Points.push_back(std::move(pt));
    }
  }
  c.TopMbps = niceAbove(top * 1.05);
  c.Zone = ZoneName(off);
  c.Drawn = "线：每轮的稳定速率（限速后保持的水平）；浅色小点：每轮平均速率。时间为 " + c.Zone;
  c.Summary = history::Summary(rounds);
  const auto spans = history::Spans(rounds);
  for (size_t i = 0; i < spans.size(); ++i) {
    // Summary holds one line per span, in the same order, then the total.
    c.Spans.push_back({unixMs(spans[i].From), unixMs(spans[i].To), c.Summary[i]});
  }
  // Ticks on whole seconds, minutes, hours or days so about five fit.
  const int64_t span = c.ToMs - c.FromMs;
  int64_t step = 5'000;
  for (int64_t s : {5'000LL, 10'000LL, 15'000LL, 30'000LL, 60'000LL, 120'000LL, 300'000LL,
                    600'000LL, 900'000LL, 1'800'000LL, 3'600'000LL, 7'200'000LL, 10'800'000LL,
                    21'600'000LL, 43'200'000LL, 86'400'000LL}) {
    step = s;
    if (span / s <= 6) break;
  }
  const int64_t offMs = int64_t{off} * 60'000;
  for (int64_t t = ((c.FromMs + offMs) / step + 1) * step - offMs; t < c.ToMs; t += step) {
    SysTime st{std::chrono::milliseconds(t)};
    c.Ticks.push_back({t, step >= 86'400'000 ? history::DayText(st, off)
                                             : history::ClockText(st, off, step < 60'000)});
  }
  if (c.Ticks.empty()) c.Ticks.push_back({c.FromMs, history::ClockText(rounds.front().Start, off)});
  return c;
}

namespace {

// One colour per series, in order; a singled-out point takes the "bad" colour.
constexpr const char* kSeriesColours[] = {"#0E7C6B", "#3B6FB6", "#B7791F", "#7A4FB3",
                                          "#2F8F9D", "#9C4A6B", "#5B6B2F", "#5B574F"};
// And one line pattern and width per series, so a later line drawn over an
// earlier one at the same rate leaves the earlier one's colour showing.
constexpr const char* kSeriesDashes[] = {"", "7 4", "2 3", "10 3 2 3"};
// Half the width of a time label, in viewBox units: a tick closer than this
// to an edge anchors its label there.
constexpr double kTickHalf = 26;

}  // namespace

WatchPlot PlotOf(const WatchChart& c) {
  using P = WatchPlot;
  WatchPlot out;
  out.SpanColour = tokens::kBad;
  const double from = static_cast<double>(c.FromMs);
  const double to = std::max(static_cast<double>(c.ToMs), from + 1);
  const double top = std::max(c.TopMbps, 1.0);
  auto x = [&](int64_t t) {
    return P::X0 + (P::X1 - P::X0) * (static_cast<double>(t) - from) / (to - from);
  };
  auto y = [&](double v) { return P::Y1 - (P::Y1 - P::Y0) * std::clamp(v, 0.0, top) / top; };
  for (const auto& s : c.Spans) {
    const double a = x(s.FromMs), b = std::max(x(s.ToMs), a + 4);
    out.Spans.push_back({a, P::Y0, b - a, P::Y1 - P::Y0, s.Label});
  }
  for (double f : {0.0, 0.5, 1.0}) {
    out.Lines.push_back({y(top * f), Format("%.*f", (top * f >= 10 || f == 0) ? 0 : 1, top * f)});
  }
  for (const auto& t : c.Ticks) {
    const double tx = x(t.TMs);
    if (tx < P::X0 - 0.5 || tx > P::X1 + 0.5) continue;  // a tick outside the plot
    const char* anchor = tx - P::X0 < kTickHalf   ? "start"
                         : P::X1 - tx < kTickHalf ? "end"
                                                  : "middle";
    out.Ticks.push_back({tx, t.Text, anchor});
  }
  for (int64_t m : c.MissedMs) out.Missed.push_back(x(m));
  for (size_t i = 0; i < c.Series.size(); ++i) {
    const auto& s = c.Series[i];
    PlotSeries ps;
    ps.Label = s.Label;
    ps.Colour = kSeriesColours[i % std::size(kSeriesColours)];
    ps.Dash = kSeriesDashes[i % std::size(kSeriesDashes)];
    ps.Width = i == 0 ? 3 : 2;
    for (const auto& p : s.Points) {
      const double px = x(p.TMs), py = y(p.Mbps);
      ps.Points += Format("%s%.1f,%.1f", ps.Points.empty() ? "" : " ", px, py);
      ps.Marks.push_back(
          {px, py, y(p.MeanMbps), p.Singled, p.Singled ? tokens::kBad : ps.Colour, p.Tip});
    }
    out.Series.push_back(std::move(ps));
  }
  return out;
}

}  // namespace velmora::view
