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

// At most this many rounds of a watch are read for its chart; a document
// posted with millions of tiny rounds still makes a page of bounded size.
constexpr size_t kMaxRounds = 5000;
constexpr const char* kSeriesColours[] = {"#0E7C6B", "#3B6FB6", "#B7791F", "#7A4FB3",
                                          "#2F8F9D", "#9C4A6B", "#5B6B2F", "#5B574F"};

// A watch's chart as inline SVG, the same drawing as the app's: one line per
// port and direction, the spans in which a port was singled out shaded, and
// every point's verdict in its tooltip (an SVG title, no script).
std::string watchChart(const view::WatchChart& c) {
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
  for (const auto& s : c.Spans) {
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
  for (int64_t m : c.MissedMs) {
    out += Format(
        "<line class=\"missed\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" "
        "stroke=\"#A9A49A\" stroke-width=\"2\"/>",
        x(m), x(m), Y1 - 6, Y1);
  }
  std::string legend = "<div class=\"legend\">";
  for (size_t i = 0; i < c.Series.size(); ++i) {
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
             EscapeHtml(p.Tip) + "</title></circle>";
    }
    legend +=
        Format("<span><i style=\"background:%s\"></i>", colour) + EscapeHtml(s.Label) + "</span>";
  }
  out += "</svg>" + legend + "</div>";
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

}  // namespace velmora::center
