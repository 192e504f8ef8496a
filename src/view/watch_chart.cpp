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
  // Covers zero and negative rates too, for which log10 has no usable result. Above 1, 10.08 has
  // the power 10, and 1.5 × 10 is the first figure to reach it, so the answer is 15.
  if (v <= 1) return 1;
  double p = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
    if (m * p >= v) return m * p;
  }
  return 10 * p;
}

// At most `keep` points of a line: as they are when they fit, else the
// lowest and the highest of each of keep/2 stretches, in time order.
std::vector<ChartPoint> thinned(std::vector<ChartPoint> pts, size_t keep) {
  if (pts.size() <= keep || keep < 2) return pts;
  const size_t buckets = keep / 2;
  std::vector<ChartPoint> out;
  out.reserve(buckets * 2);
  for (size_t b = 0; b < buckets; ++b) {
    const size_t from = pts.size() * b / buckets, to = pts.size() * (b + 1) / buckets;
    if (from >= to) continue;
    size_t lo = from, hi = from;
    for (size_t i = from; i < to; ++i) {
      // A point that was singled out wins a tie, so the shaded spans keep it.
      if (pts[i].Mbps < pts[lo].Mbps || (pts[i].Mbps == pts[lo].Mbps && pts[i].Singled)) lo = i;
      if (pts[i].Mbps > pts[hi].Mbps) hi = i;
    }
    out.push_back(std::move(pts[std::min(lo, hi)]));
    if (lo != hi) out.push_back(std::move(pts[std::max(lo, hi)]));
  }
  return out;
}

constexpr int64_t kSecondMs = 1000, kMinuteMs = 60 * kSecondMs, kHourMs = 60 * kMinuteMs,
                  kDayMs = 24 * kHourMs, kMonthMs = 30 * kDayMs;

// A tick step: a fixed length up to two weeks, whole calendar months (in
// the rounds' zone) beyond.
struct TickStep {
  int64_t ms = 0;  // the step, or about it for months
  int months = 0;  // > 0: the step is this many calendar months
};

// The smallest step of whole seconds, minutes, hours, days, weeks, months
// or years that puts at most kMaxChartTicks - 1 ticks in the span.
TickStep tickStep(int64_t span) {
  static constexpr int64_t kFixed[] = {
      5 * kSecondMs, 10 * kSecondMs, 15 * kSecondMs, 30 * kSecondMs, kMinuteMs,
      2 * kMinuteMs, 5 * kMinuteMs,  10 * kMinuteMs, 15 * kMinuteMs, 30 * kMinuteMs,
      kHourMs,       2 * kHourMs,    3 * kHourMs,    6 * kHourMs,    12 * kHourMs,
      kDayMs,        2 * kDayMs,     7 * kDayMs,     14 * kDayMs};
  static constexpr int kMonths[] = {1,   3,    6,    12,   24,    60,    120,   240,
                                    600, 1200, 2400, 6000, 12000, 24000, 60000, 120000};
  const auto fits = [&](int64_t step) {
    return span / step < static_cast<int64_t>(kMaxChartTicks);
  };
  for (int64_t s : kFixed) {
    if (fits(s)) return {s, 0};
  }
  for (int m : kMonths) {
    if (fits(m * kMonthMs)) return {m * kMonthMs, m};
  }
  return {span, 120000};
}

// The ticks of a step from `from` to `to` (Unix ms), in the zone off
// minutes east of UTC: fixed steps on whole multiples in that zone (weeks
// from a Monday), calendar months on the first of a month whose number
// (counted from year 0) is a multiple of the step.
std::vector<ChartTick> ticksOf(int64_t from, int64_t to, TickStep step, int off) {
  using namespace std::chrono;
  std::vector<ChartTick> out;
  const int64_t offMs = int64_t{off} * kMinuteMs;
  if (step.months == 0) {
    // 1970-01-01 was a Thursday: weeks count from the Monday after it.
    const int64_t base = step.ms >= 7 * kDayMs ? 4 * kDayMs : 0;
    const int64_t local = from + offMs - base;
    const int64_t first =
        (local / step.ms - (local % step.ms < 0 ? 1 : 0) + 1) * step.ms - offMs + base;
    for (int64_t t = first; t < to && out.size() < kMaxChartTicks; t += step.ms) {
      SysTime st{milliseconds(t)};
      out.push_back({t, step.ms >= kDayMs ? history::DayText(st, off)
                                          : history::ClockText(st, off, step.ms < kMinuteMs)});
    }
    return out;
  }
  const year_month_day start{floor<days>(sys_days{} + milliseconds(from + offMs))};
  int64_t index = int64_t{int(start.year())} * 12 + (unsigned(start.month()) - 1);
  index = (index / step.months + 1) * step.months;
  for (; out.size() < kMaxChartTicks; index += step.months) {
    const year_month_day ymd{year(static_cast<int>(index / 12)), month(index % 12 + 1), day(1)};
    const int64_t t = duration_cast<milliseconds>(sys_days(ymd).time_since_epoch()).count() - offMs;
    if (t >= to) break;
    out.push_back({t, step.months % 12 == 0
                          ? Format("%d", int(ymd.year()))
                          : Format("%d-%02u", int(ymd.year()), unsigned(ymd.month()))});
  }
  return out;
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
    for (size_t i = 0; i < r.Ports.size() && i < kMaxChartPorts; ++i) {
      history::PortRound p = r.Ports[i];
      // Rates outside what any link carries are drawn at the edge of the
      // range, never scaled as they are.
      p.MeanMbps = std::clamp(p.MeanMbps, 0.0, kMaxChartMbps);
      p.SteadyMbps = std::clamp(p.SteadyMbps, 0.0, kMaxChartMbps);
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
      pt.Tip = Utf8Prefix(pt.Tip, kMaxTipBytes);
      top = std::max({top, pt.Mbps, p.MeanMbps});
      c.Series[it->second].Points.push_back(std::move(pt));
    }
  }
  c.TopMbps = niceAbove(top * 1.05);
  c.Zone = ZoneName(off);
  c.Drawn = "线：每轮的稳定速率（限速后保持的水平）；浅色小点：每轮平均速率。时间为 " + c.Zone;
  c.Summary = history::Summary(rounds);
  const auto spans = history::Spans(rounds);
  for (size_t i = 0; i < spans.size() && i < kMaxChartSpans; ++i) {
    // Summary holds one line per span, in the same order, then the total.
    c.Spans.push_back({unixMs(spans[i].From), unixMs(spans[i].To), c.Summary[i]});
  }
  size_t portsCut = 0;
  for (const auto& r : rounds) {
    if (!r.Missed && r.Ports.size() > kMaxChartPorts) portsCut += r.Ports.size() - kMaxChartPorts;
  }
  if (portsCut > 0) c.Notes.push_back(Format("每轮只画前 %zu 个端口", kMaxChartPorts));
  if (c.Series.size() > kMaxChartSeries) {
    c.Notes.push_back(Format("只画出前 %zu 条线（共 %zu 条）", kMaxChartSeries, c.Series.size()));
    c.Series.resize(kMaxChartSeries);
  }
  const size_t perSeries =
      std::max<size_t>(2, kMaxChartPoints / std::max<size_t>(1, c.Series.size()));
  bool thinnedAny = false;
  for (auto& s : c.Series) {
    if (s.Points.size() <= perSeries) continue;
    s.Points = thinned(std::move(s.Points), perSeries);
    thinnedAny = true;
  }
  if (thinnedAny) {
    c.Notes.push_back(
        Format("点太多，每条线只画出各时段的最低和最高点（每条最多 %zu 个）", perSeries));
  }
  if (spans.size() > kMaxChartSpans) {
    c.Notes.push_back(Format("只标出前 %zu 段（共 %zu 段）", kMaxChartSpans, spans.size()));
  }
  // Ticks on whole seconds, minutes, hours, days, weeks, months or years,
  // spaced from the span drawn so at most kMaxChartTicks fit, whatever its
  // length.
  c.Ticks = ticksOf(c.FromMs, c.ToMs, tickStep(c.ToMs - c.FromMs), off);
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
  for (int64_t m : c.MissedMs) {
    // One mark per pixel is all the eye can tell apart.
    if (out.Missed.empty() || x(m) - out.Missed.back() >= 1) out.Missed.push_back(x(m));
  }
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
