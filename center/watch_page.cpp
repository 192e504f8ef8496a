// A watch's rounds on its report page: the chart as inline SVG and the
// summary lines.
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/portlabel.h"
#include "center/page.h"
#include "history/round.h"
#include "view/watch_chart.h"

namespace velmora::center {

namespace {

// The newest rounds read for a chart (as many as a history keeps), and the
// summary lines listed; the chart's own bounds are the view's.
constexpr size_t kMaxRounds = 2000;
// Bounds the span lines alone; the totals line that closes the summary is added on top of it.
constexpr size_t kMaxSummary = 40;

// A watch's chart as inline SVG, drawn from the layout the window's page
// draws too: one line per port and direction, the spans in which a port was
// singled out shaded, and every point's verdict in its tooltip (an SVG
// title, no script).
Expected<std::string> watchChart(const view::WatchChart& c, const RenderBudget& budget) {
  using P = view::WatchPlot;
  const P plot = view::PlotOf(c);
  std::string out = Format(
      "<svg class=\"watch\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
      "aria-label=\"各端口速率随时间\">",
      P::Width, P::Height);
  // SVG paints in document order, so the shaded spans go first and stay beneath the grid, the
  // series and the points. Written later, they would tint the lines and take the hover from the
  // points' tooltips.
  for (const auto& s : plot.Spans) {
    out += Format(
               "<rect class=\"span\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" "
               "fill=\"%s\" fill-opacity=\".12\"><title>",
               s.X, s.Y, s.W, s.H, plot.SpanColour) +
           EscapeHtml(s.Label) + "</title></rect>";
  }
  for (const auto& l : plot.Lines) {
    out += Format(
               "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>"
               "<text class=\"axis\" x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">",
               P::X0, P::X1, l.Y, l.Y, plot.GridColour, P::X0 - 6, l.Y + 4) +
           EscapeHtml(l.Text) + "</text>";
  }
  out += Format("<text class=\"axis unit\" x=\"%.0f\" y=\"14\" text-anchor=\"end\">Mbps</text>",
                P::X0 - 6);
  for (const auto& t : plot.Ticks) {
    out += Format(
               "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"%s\"/>"
               "<text class=\"axis\" x=\"%.1f\" y=\"%.0f\" text-anchor=\"%s\">",
               t.X, t.X, P::Y1, P::Y1 + 4, plot.AxisColour, t.X, P::Y1 + 18, t.Anchor.c_str()) +
           EscapeHtml(t.Text) + "</text>";
  }
  for (double m : plot.Missed) {
    out += Format(
        "<line class=\"missed\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" "
        "stroke=\"%s\" stroke-width=\"2\"/>",
        m, m, P::Y1 - 6, P::Y1, plot.AxisColour);
  }
  std::string legend = "<div class=\"legend\">";
  for (const auto& s : plot.Series) {
    // Time is checked once per series, so one series' line and marks are always written whole. On
    // a timeout the partial markup is dropped and only the error is returned.
    if (budget.over()) return Error::Timeout();
    // Built once, with its leading space, so that the polyline and its legend swatch show the same
    // pattern; an empty Dash adds no attribute at all.
    const std::string dash =
        s.Dash.empty() ? "" : Format(" stroke-dasharray=\"%s\"", s.Dash.c_str());
    out += Format(
        "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
        "stroke-width=\"%.0f\" stroke-linejoin=\"round\"%s/>",
        s.Points.c_str(), s.Colour.c_str(), s.Width, dash.c_str());
    // The rounds' means, faint: the line is the level each port held.
    for (const auto& p : s.Marks) {
      // A mean within half a unit of its point is left out: with Y at 100, a mean at 100.4 is
      // skipped and one at 103 is drawn. The means have a loop of their own before the points so
      // that no mean covers a point of its series.
      if (std::abs(p.MeanY - p.Y) <= 0.5) continue;
      out += Format(
          "<circle class=\"mean\" cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\" "
          "fill-opacity=\".35\"/>",
          p.X, p.MeanY, s.Colour.c_str());
    }
    for (const auto& p : s.Marks) {
      out += Format(
                 "<circle class=\"pt\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\" stroke=\"#fff\">"
                 "<title>",
                 p.X, p.Y, p.Fill.c_str()) +
             EscapeHtml(p.Tip) + "</title></circle>";
    }
    legend += Format(
                  "<span><svg class=\"sw\" width=\"22\" height=\"8\" viewBox=\"0 0 22 8\">"
                  "<line x1=\"0\" x2=\"22\" y1=\"4\" y2=\"4\" stroke=\"%s\" "
                  "stroke-width=\"%.0f\"%s/></svg>",
                  s.Colour.c_str(), s.Width, dash.c_str()) +
              EscapeHtml(s.Label) + "</span>";
  }
  out += "</svg>" + legend + "<span class=\"drawn\">" + EscapeHtml(c.Drawn) + "</span></div>";
  return out;
}

}  // namespace

// Checks the shape of the rounds and stops at the first fault, naming the round by its 1-based
// number. A round without ports passes, and so does a port whose rate is absent or not a number;
// only a numeric rate is held to the range.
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
        // Written as a negated range so that a NaN, which fails both comparisons, is refused as
        // well. Both ends are allowed: 0 and kMaxWatchMbps pass.
        if (!(d >= 0 && d <= kMaxWatchMbps)) {
          return Error::New(Format("报告格式不对：第 %zu 轮的 %s 为 %g，不在 0–%.0f Mbps 之内", n,
                                   k, d, kMaxWatchMbps));
        }
      }
    }
  }
  return Status::Ok();
}

// Yields an empty string, not an error, when no round can be read, so the caller gets no empty
// panel. ChartOf takes no budget, which is why the time is checked just before and just after it.
Expected<std::string> WatchSection(const nlohmann::ordered_json& rounds,
                                   const RenderBudget& budget) {
  std::vector<history::Round> read;
  const size_t total = rounds.is_array() ? rounds.size() : 0;
  // The newest rounds, oldest first as the chart wants them.
  for (size_t i = total > kMaxRounds ? total - kMaxRounds : 0; i < total; ++i) {
    if (i % 256 == 0 && budget.over()) return Error::Timeout();
    // An unreadable round is left out of the chart, yet the caption still counts it, since total
    // is the length of the array.
    if (auto round = history::RoundFromJson(rounds[i])) read.push_back(std::move(*round));
  }
  if (read.empty()) return std::string();
  if (budget.over()) return Error::Timeout();
  const view::WatchChart c = view::ChartOf(read);
  if (budget.over()) return Error::Timeout();
  auto chart = watchChart(c, budget);
  if (!chart) return chart.error();
  std::string out = "<section class=\"panel\"><div class=\"cap\">" +
                    Format("长期监测 · %zu 轮", total) + "</div>" + *chart;
  if (total > kMaxRounds) {
    out += "<p class=\"note\">" +
           EscapeHtml(Format("只画出最新的 %zu 轮（共 %zu 轮）", kMaxRounds, total)) + "</p>";
  }
  for (const auto& n : c.Notes) out += "<p class=\"note\">" + EscapeHtml(n) + "</p>";
  out += "<ul class=\"summary\">";
  // The summary: its span lines (as many as fit), then the line of totals.
  const size_t spanLines = c.Summary.empty() ? 0 : c.Summary.size() - 1;
  for (size_t i = 0; i < spanLines && i < kMaxSummary; ++i)
    out += "<li>" + EscapeHtml(c.Summary[i]) + "</li>";
  // With 51 summary lines there are 50 spans: 40 are listed, this line reports the other 10, and
  // the totals follow.
  if (spanLines > kMaxSummary)
    out += "<li>" + EscapeHtml(Format("另有 %zu 段未列出", spanLines - kMaxSummary)) + "</li>";
  if (!c.Summary.empty()) out += "<li>" + EscapeHtml(c.Summary.back()) + "</li>";
  return out + "</ul></section>";
}

// Updates the rows in place from the newest round that is readable and was not missed. Only State
// and Note change, and only in rows whose port that round singled out; without such a round the
// rows stay as they were.
void FollowLatestRound(const nlohmann::ordered_json& rounds, std::vector<view::RowView>& rows) {
  if (!rounds.is_array()) return;
  std::optional<history::Round> latest;
  // From the newest back, as far as a chart reads.
  for (size_t i = rounds.size(), seen = 0; i-- > 0 && seen < kMaxRounds; ++seen) {
    if (auto round = history::RoundFromJson(rounds[i]); round && !round->Missed) {
      latest = std::move(*round);
      break;
    }
  }
  if (!latest) return;
  for (auto& row : rows) {
    for (const auto& p : latest->Ports) {
      // A row matches on port, direction and protocol together. The rfind at position 0 is a
      // prefix test: the port's label has to begin with the row's Proto.
      if (p.Port != row.Port || view::dirCN(p.Dir) != row.Dir ||
          PortLabel(p.Proto, p.Port, p.Dir).rfind(row.Proto, 0) != 0) {
        continue;
      }
      if (p.singledOut()) {
        row.State = p.Kind == "degraded" ? "warn" : "bad";
        std::string note = p.Title;
        // The drop is added only when a knee was found: KneeMs 3200 with SteadyMbps 8 gives
        // "@3.2s" and "8.0 Mbps".
        if (p.KneeMs > 0) {
          note += Format("  掉档 @%.1fs，之后稳定在 %.1f Mbps", p.KneeMs / 1000.0, p.SteadyMbps);
        }
        row.Note = note;
      }
    }
  }
}

// Takes the offset of the first readable round, counting from the front of the list. Unreadable
// rounds use up the limit too, so at most kMaxRounds are tried before it gives up with no value.
std::optional<int> RoundsZone(const nlohmann::ordered_json& rounds) {
  size_t seen = 0;
  for (const auto& r : rounds) {
    if (++seen > kMaxRounds) break;
    if (auto round = history::RoundFromJson(r)) return round->OffsetMin;
  }
  return std::nullopt;
}

}  // namespace velmora::center
