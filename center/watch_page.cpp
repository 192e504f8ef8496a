// A watch's rounds on its report page: the chart as inline SVG and the
// summary lines.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "center/page.h"
#include "history/round.h"
#include "view/tokens_css.h"
#include "view/watch_chart.h"

namespace velmora::center {

namespace {

// What one watch's section may hold. The newest kMaxRounds rounds are read
// (as many as a history keeps), the first kMaxWatchPorts ports of each; at
// most kMaxSeries lines are drawn with kMaxPoints points among them (a line
// of more is thinned to the lowest and highest point of each stretch, so a
// dip stays in sight), kMaxSpans shaded spans, kMaxSummary summary lines.
constexpr size_t kMaxRounds = 2000;
constexpr size_t kMaxSeries = 16;
constexpr size_t kMaxPoints = 2400;
constexpr size_t kMaxSpans = 200;
constexpr size_t kMaxSummary = 40;
constexpr size_t kMaxTipBytes = 240;
constexpr const char* kSeriesColours[] = {"#0E7C6B", "#3B6FB6", "#B7791F", "#7A4FB3",
                                          "#2F8F9D", "#9C4A6B", "#5B6B2F", "#5B574F"};

// A watch's chart as inline SVG, the same drawing as the app's: one line per
// port and direction, the spans in which a port was singled out shaded, and
// every point's verdict in its tooltip (an SVG title, no script).
Expected<std::string> watchChart(const view::WatchChart& c, const RenderBudget& budget) {
  constexpr double X0 = 48, X1 = 708, Y0 = 26, Y1 = 204;
  const double from = static_cast<double>(c.FromMs);
  const double to = std::max(static_cast<double>(c.ToMs), from + 1);
  const double top = std::max(c.TopMbps, 1.0);
  auto x = [&](int64_t t) {
    return X0 + (X1 - X0) * (static_cast<double>(t) - from) / (to - from);
  };
  auto y = [&](double v) { return Y1 - (Y1 - Y0) * std::clamp(v, 0.0, top) / top; };
  std::string out =
      "<svg class=\"watch\" viewBox=\"0 0 720 240\" role=\"img\" aria-label=\"各端口速率随时间\">";
  for (size_t i = 0; i < c.Spans.size() && i < kMaxSpans; ++i) {
    const auto& s = c.Spans[i];
    const double a = x(s.FromMs), b = std::max(x(s.ToMs), a + 4);
    out += Format(
               "<rect class=\"span\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" "
               "fill=\"%s\" fill-opacity=\".12\"><title>",
               a, Y0, b - a, Y1 - Y0, view::tokens::kBad) +
           EscapeHtml(s.Label) + "</title></rect>";
  }
  for (double f : {0.0, 0.5, 1.0}) {
    const double yy = y(top * f);
    out += Format(
        "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#E3DFD8\"/>"
        "<text class=\"axis\" x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.*f</text>",
        X0, X1, yy, yy, X0 - 6, yy + 4, (top * f >= 10 || f == 0) ? 0 : 1, top * f);
  }
  out += Format("<text class=\"axis\" x=\"%.0f\" y=\"12\" text-anchor=\"end\">Mbps</text>", X0 - 6);
  for (const auto& t : c.Ticks) {
    out += Format(
               "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"#A9A49A\"/>"
               "<text class=\"axis\" x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">",
               x(t.TMs), x(t.TMs), Y1, Y1 + 4, x(t.TMs), Y1 + 18) +
           EscapeHtml(t.Text) + "</text>";
  }
  double lastMissed = -1;
  for (int64_t m : c.MissedMs) {
    // One mark per pixel is all the eye can tell apart.
    if (x(m) - lastMissed < 1) continue;
    lastMissed = x(m);
    out += Format(
        "<line class=\"missed\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" "
        "stroke=\"#A9A49A\" stroke-width=\"2\"/>",
        x(m), x(m), Y1 - 6, Y1);
  }
  std::string legend = "<div class=\"legend\">";
  for (size_t i = 0; i < c.Series.size() && i < kMaxSeries; ++i) {
    if (budget.over()) return Error::Timeout();
    const auto& s = c.Series[i];
    const char* colour = kSeriesColours[i % std::size(kSeriesColours)];
    std::string pts;
    for (const auto& p : s.Points)
      pts += Format("%s%.1f,%.1f", pts.empty() ? "" : " ", x(p.TMs), y(p.Mbps));
    out += Format(
        "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
        "stroke-width=\"2\" stroke-linejoin=\"round\"/>",
        pts.c_str(), colour);
    for (const auto& p : s.Points) {
      out += Format(
                 "<circle class=\"pt\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\" stroke=\"#fff\">"
                 "<title>",
                 x(p.TMs), y(p.Mbps), p.Singled ? view::tokens::kBad : colour) +
             EscapeHtml(Utf8Prefix(p.Tip, kMaxTipBytes)) + "</title></circle>";
    }
    legend +=
        Format("<span><i style=\"background:%s\"></i>", colour) + EscapeHtml(s.Label) + "</span>";
  }
  out += "</svg>" + legend + "</div>";
  return out;
}

}  // namespace

Status CheckWatch(const nlohmann::ordered_json& rounds) {
  if (!rounds.is_array()) return Error::New("报告格式不对：rounds 应为数组");
  size_t n = 0;
  for (const auto& r : rounds) {
    ++n;
    if (!r.is_object()) return Error::New("报告格式不对：rounds 的每一项应为对象");
    auto ports = r.find("ports");
    if (ports == r.end()) continue;
    if (!ports->is_array())
      return Error::New(Format("报告格式不对：第 %zu 轮的 ports 应为数组", n));
    if (ports->size() > kMaxWatchPorts) {
      return Error::New(Format("报告格式不对：一轮最多 %zu 个端口，第 %zu 轮有 %zu 个",
                               kMaxWatchPorts, n, ports->size()));
    }
    for (const auto& p : *ports) {
      if (!p.is_object()) return Error::New(Format("报告格式不对：第 %zu 轮的端口应为对象", n));
      for (const char* k : {"mean_mbps", "steady_mbps"}) {
        auto v = p.find(k);
        if (v == p.end() || !v->is_number()) continue;
        const double d = v->get<double>();
        if (!(d >= 0 && d <= kMaxWatchMbps)) {
          return Error::New(Format("报告格式不对：第 %zu 轮的 %s 为 %g，不在 0–%.0f Mbps 之内", n,
                                   k, d, kMaxWatchMbps));
        }
      }
    }
  }
  return Status::Ok();
}

namespace {

// At most `keep` points of a line: as they are when they fit, else the
// lowest and the highest of each of keep/2 stretches, in time order.
std::vector<view::ChartPoint> thinned(std::vector<view::ChartPoint> pts, size_t keep) {
  if (pts.size() <= keep || keep < 2) return pts;
  const size_t buckets = keep / 2;
  std::vector<view::ChartPoint> out;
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

}  // namespace

Expected<std::string> WatchSection(const nlohmann::ordered_json& rounds,
                                   const RenderBudget& budget) {
  std::vector<history::Round> read;
  const size_t total = rounds.is_array() ? rounds.size() : 0;
  size_t portsCut = 0;
  // The newest rounds, oldest first as the chart wants them.
  for (size_t i = total > kMaxRounds ? total - kMaxRounds : 0; i < total; ++i) {
    if (i % 256 == 0 && budget.over()) return Error::Timeout();
    auto round = history::RoundFromJson(rounds[i]);
    if (!round) continue;
    if (round->Ports.size() > kMaxWatchPorts) {
      portsCut += round->Ports.size() - kMaxWatchPorts;
      round->Ports.resize(kMaxWatchPorts);
    }
    // Rates outside what any link carries (a document stored before they
    // were checked) are drawn at the edge of the range, never scaled as is.
    for (auto& p : round->Ports) {
      p.MeanMbps = std::clamp(p.MeanMbps, 0.0, kMaxWatchMbps);
      p.SteadyMbps = std::clamp(p.SteadyMbps, 0.0, kMaxWatchMbps);
    }
    read.push_back(std::move(*round));
  }
  if (read.empty()) return std::string();
  if (budget.over()) return Error::Timeout();
  view::WatchChart c = view::ChartOf(read);
  if (budget.over()) return Error::Timeout();

  std::vector<std::string> notes;
  if (total > kMaxRounds)
    notes.push_back(Format("只画出最新的 %zu 轮（共 %zu 轮）", kMaxRounds, total));
  if (portsCut > 0) notes.push_back(Format("每轮只画前 %zu 个端口", kMaxWatchPorts));
  if (c.Series.size() > kMaxSeries) {
    notes.push_back(Format("只画出前 %zu 条线（共 %zu 条）", kMaxSeries, c.Series.size()));
    c.Series.resize(kMaxSeries);
  }
  const size_t perSeries = std::max<size_t>(2, kMaxPoints / std::max<size_t>(1, c.Series.size()));
  size_t thinnedLines = 0;
  for (auto& s : c.Series) {
    if (s.Points.size() <= perSeries) continue;
    s.Points = thinned(std::move(s.Points), perSeries);
    ++thinnedLines;
  }
  if (thinnedLines > 0) {
    notes.push_back(
        Format("点太多，每条线只画出各时段的最低和最高点（每条最多 %zu 个）", perSeries));
  }
  if (c.Spans.size() > kMaxSpans) {
    notes.push_back(Format("只标出前 %zu 段（共 %zu 段）", kMaxSpans, c.Spans.size()));
  }
  auto chart = watchChart(c, budget);
  if (!chart) return chart.error();
  std::string out = "<section class=\"panel\"><div class=\"cap\">" +
                    Format("长期监测 · %zu 轮", total) + "</div>" + *chart;
  for (const auto& n : notes) out += "<p class=\"note\">" + EscapeHtml(n) + "</p>";
  out += "<ul class=\"summary\">";
  // The summary: its span lines (as many as fit), then the line of totals.
  const size_t spanLines = c.Summary.empty() ? 0 : c.Summary.size() - 1;
  for (size_t i = 0; i < spanLines && i < kMaxSummary; ++i)
    out += "<li>" + EscapeHtml(c.Summary[i]) + "</li>";
  if (spanLines > kMaxSummary)
    out += "<li>" + EscapeHtml(Format("另有 %zu 段未列出", spanLines - kMaxSummary)) + "</li>";
  if (!c.Summary.empty()) out += "<li>" + EscapeHtml(c.Summary.back()) + "</li>";
  return out + "</ul></section>";
}

}  // namespace velmora::center
