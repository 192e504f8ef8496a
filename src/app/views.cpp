/*
 * Turns a run's view structs into the JSON the page reads, and copies a verdict into a RunView.
 * The RunView overload is the outer one: it calls the row, grid and hop overloads and nests their
 * results. An empty part becomes null, [] or a missing key depending on the field, so these cases
 * must be kept apart.
 */
#include "app/views.h"

#include <nlohmann/json.hpp>

namespace velmora::app {

using nlohmann::json;

json ToJson(const RowView& r) {
  json samples = nullptr;
  if (!r.Samples.empty()) {
    samples = json::array();
    for (const auto& s : r.Samples) samples.push_back({{"t_ms", s.TMs}, {"mbps", s.Mbps}});
  }
  return {{"label", r.Label}, {"port", r.Port},     {"proto", r.Proto}, {"where", r.Where},
          {"dir", r.Dir},     {"mbps", r.Mbps},     {"rate", r.Rate},   {"state", r.State},
          {"note", r.Note},   {"samples", samples}, {"spark", r.Spark}};
}

json ToJson(const GridView& g) {
  // Starts as an array, so a grid without rows gives [], not the null used for a run's rows.
  json rows = json::array();
  for (const auto& row : g.Rows) {
    json cells = json::array();
    for (const auto& c : row.Cells) cells.push_back({{"text", c.Text}, {"state", c.State}});
    rows.push_back({{"label", row.Label}, {"cells", cells}});
  }
  return {{"ports", g.Ports}, {"rows", rows}};
}

json ToJson(const HopView& h) {
  return {{"ttl", h.TTL},   {"ip", h.IP},   {"rtt", h.RTT},    {"loss", h.Loss},
          {"note", h.Note}, {"bad", h.Bad}, {"state", h.State}};
}

json ToJson(const RunView& v) {
  json rows = nullptr;
  if (!v.Rows.empty()) {
    rows = json::array();
    for (const auto& r : v.Rows) rows.push_back(ToJson(r));
  }
  // Absent evidence becomes null, while a list that is present but empty stays [].
  json j = {{"rows", rows},
            {"verdict", v.Verdict},
            {"detail", v.Detail},
            {"kind", std::string(analysis::Name(v.Kind))},
            {"confidence", v.Confidence},
            {"evidence", v.Evidence ? json(*v.Evidence) : json(nullptr)},
            {"error", v.Error},
            {"word", v.Box.Word},
            {"state", v.Box.State},
            {"title", v.Box.Title},
            {"conf_line", v.Box.ConfLine}};
  if (v.Grid) j["grid"] = ToJson(*v.Grid);
  if (!v.Hops.empty()) {
    json hops = json::array();
    for (const auto& h : v.Hops) hops.push_back(ToJson(h));
    j["hops"] = hops;
  }
  return j;
}

void fill(RunView& v, const analysis::Verdict& verdict) {
  v.Verdict = verdict.Title;
  v.Detail = verdict.Detail;
  v.Kind = verdict.Kind;
  v.Box = view::verdictView(verdict);
  v.Confidence = v.Box.Confidence;
  // Cleared first so evidence of an earlier verdict cannot survive. The verdict decides whether
  // there is any; the words come from the box.
  v.Evidence.reset();
  if (verdict.Evidence) v.Evidence = v.Box.Evidence;
}

}  // namespace velmora::app
