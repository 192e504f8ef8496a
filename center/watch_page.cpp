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

// At most this many rounds of a watch are read for its chart; a document
// posted with millions of tiny rounds still makes a page of bounded size.
constexpr size_t kMaxRounds = 5000;

// A watch's chart as inline SVG, drawn from the layout the window's page
// draws too: one line per port and direction, the spans in which a port was
// singled out shaded, and every point's verdict in its tooltip (an SVG
// title, no script).
std::string watchChart(const view::WatchChart& c) {
  using P = view::WatchPlot;
  const P plot = view::PlotOf(c);
  std::string out = Format(
      "<svg class=\"watch\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
      "aria-label=\"各端口速率随时间\">",
      P::Width, P::Height);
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
    const std::string dash =
        s.Dash.empty() ? "" : Format(" stroke-dasharray=\"%s\"", s.Dash.c_str());
    out += Format(
        "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
        "stroke-width=\"%.0f\" stroke-linejoin=\"round\"%s/>",
        s.Points.c_str(), s.Colour.c_str(), s.Width, dash.c_str());
    // The rounds' means, faint: the line is the level each port held.
    for (const auto& p : s.Marks) {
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

std::string WatchSection(const nlohmann::ordered_json& rounds) {
  std::vector<history::Round> read;
  for (const auto& r : rounds) {
    if (read.size() >= kMaxRounds) break;
    if (auto round = history::RoundFromJson(r)) read.push_back(std::move(*round));
  }
  if (read.empty()) return "";
  const view::WatchChart c = view::ChartOf(read);
  std::string out = "<section class=\"panel\"><div class=\"cap\">" +
                    Format("长期监测 · %zu 轮", read.size()) + "</div>" + watchChart(c) +
                    "<ul class=\"summary\">";
  for (const auto& line : c.Summary) out += "<li>" + EscapeHtml(line) + "</li>";
  return out + "</ul></section>";
}

void FollowLatestRound(const nlohmann::ordered_json& rounds, std::vector<view::RowView>& rows) {
  std::optional<history::Round> latest;
  size_t seen = 0;
  for (const auto& r : rounds) {
    if (++seen > kMaxRounds) break;
    if (auto round = history::RoundFromJson(r); round && !round->Missed) latest = std::move(*round);
  }
  if (!latest) return;
  for (auto& row : rows) {
    for (const auto& p : latest->Ports) {
      if (p.Port != row.Port || view::dirCN(p.Dir) != row.Dir ||
          PortLabel(p.Proto, p.Port, p.Dir).rfind(row.Proto, 0) != 0) {
        continue;
      }
      if (p.singledOut()) {
        row.State = p.Kind == "degraded" ? "warn" : "bad";
        std::string note = p.Title;
        if (p.KneeMs > 0) {
          note += Format("  掉档 @%.1fs，之后稳定在 %.1f Mbps", p.KneeMs / 1000.0, p.SteadyMbps);
        }
        row.Note = note;
      }
    }
  }
}

std::optional<int> RoundsZone(const nlohmann::ordered_json& rounds) {
  size_t seen = 0;
  for (const auto& r : rounds) {
    if (++seen > kMaxRounds) break;
    if (auto round = history::RoundFromJson(r)) return round->OffsetMin;
  }
  return std::nullopt;
}

}  // namespace velmora::center
