#include "app/views.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "analysis/shape.h"
#include "analysis/trace_verdict.h"
#include "base/fold.h"
#include "base/format.h"
#include "measure/tcpstat.h"

namespace velmora::app {

using nlohmann::json;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string trim(const std::string& s) { return TrimSpace(s); }

}  // namespace

json ToJson(const RowView& r) {
  json samples = nullptr;
  if (!r.Samples.empty()) {
    samples = json::array();
    for (const auto& s : r.Samples) samples.push_back({{"t_ms", s.TMs}, {"mbps", s.Mbps}});
  }
  return {{"label", r.Label}, {"port", r.Port},   {"proto", r.Proto}, {"dir", r.Dir},
          {"mbps", r.Mbps},   {"state", r.State}, {"note", r.Note},   {"samples", samples}};
}

json ToJson(const GridView& g) {
  json rows = json::array();
  for (const auto& row : g.Rows) {
    json cells = json::array();
    for (const auto& c : row.Cells) cells.push_back({{"text", c.Text}, {"state", c.State}});
    rows.push_back({{"label", row.Label}, {"cells", cells}});
  }
  return {{"ports", g.Ports}, {"rows", rows}};
}

json ToJson(const HopView& h) {
  return {{"ttl", h.TTL},   {"ip", h.IP},     {"rtt", h.RTT},
          {"loss", h.Loss}, {"note", h.Note}, {"bad", h.Bad}};
}

json ToJson(const RunView& v) {
  json rows = nullptr;
  if (!v.Rows.empty()) {
    rows = json::array();
    for (const auto& r : v.Rows) rows.push_back(ToJson(r));
  }
  json j = {{"rows", rows},
            {"verdict", v.Verdict},
            {"detail", v.Detail},
            {"kind", v.Kind},
            {"confidence", v.Confidence},
            {"evidence", v.Evidence ? json(*v.Evidence) : json(nullptr)},
            {"error", v.Error}};
  if (v.Grid) j["grid"] = ToJson(*v.Grid);
  if (!v.Hops.empty()) {
    json hops = json::array();
    for (const auto& h : v.Hops) hops.push_back(ToJson(h));
    j["hops"] = hops;
  }
  return j;
}

std::string confCN(const std::string& c) {
  if (c == "low") return "低";
  if (c == "medium") return "中";
  if (c == "high") return "高";
  return "—";
}

std::string dirCN(const std::string& d) {
  if (d == "up") return "上行";
  if (d == "down") return "下行";
  if (d == "probe") return "探测";
  return d;
}

RowView pingRow(const measure::PingResult& p) {
  RowView r;
  r.Label = "ICMP";
  r.Proto = "ICMP";
  r.Dir = "往返";
  if (p.Unsupported || p.Recv == 0) {
    r.State = "none";
  } else if (p.LossPct > 0) {
    r.State = "warn";
  } else {
    r.State = "ok";
  }
  r.Note = p.Explain();
  return r;
}

RowView rowOf(const measure::Result& res, const std::string& label) {
  RowView r;
  r.Label = label;
  r.Port = res.Port;
  r.Proto = upper(res.Proto);
  r.Dir = dirCN(res.Dir);
  r.Mbps = res.Mbps;
  r.Samples = res.Samples;
  if (res.Reach == measure::kReachReserved) {
    r.State = "none";
    r.Note = res.Reach.Explain();
    return r;
  }
  if (res.Reach == measure::kReachOK && res.ObservedPort != 0 && res.ObservedPort != res.Port) {
    r.State = "bad";
    r.Note = Format("节点实际收到端口 %d —— 本次数据不描述目标端口", res.ObservedPort);
    return r;
  }
  if (res.Reach == measure::kReachOK) {
    r.State = "ok";
    analysis::Shape s = analysis::Analyze(res.Samples);
    if (s.Shaped) {
      r.State = "warn";
      r.Note = Format("掉档 @%.2fs · 桶 ≈ %s", s.KneeMs / 1000.0, HumanBytes(s.BucketBytes).c_str());
    }
    if (res.Proto == "udp" && res.LossPct > 0) {
      r.Note = trim(r.Note + Format("  丢包 %.2f%% · 抖动 %.2f ms", res.LossPct, res.JitterMs));
    }
    if (res.ObservedPort == 0) r.Note = trim(r.Note + "  端口号未经节点回证");
    if (res.TCP) r.Note = trim(r.Note + "  " + measure::Line(*res.TCP));
    return r;
  }
  r.State = "bad";
  r.Note = res.Reach.Explain();
  return r;
}

std::vector<HopView> hopRows(const measure::TraceResult& t) {
  auto [worst, step] = analysis::WorstStep(t.Hops);
  std::vector<HopView> out;
  for (const auto& h : t.Hops) {
    HopView v;
    v.TTL = h.TTL;
    v.RTT = "—";
    v.Loss = "—";
    if (!h.IP.empty()) {
      v.IP = h.IP;
      v.RTT = Format("%.1f", h.RTTMs);
      v.Loss = Format("%d", h.Loss);
      if (h.Dest) {
        v.Note = "目标";
      } else if (worst && worst->TTL == h.TTL) {
        v.Note = Format("这一段 +%.1f ms，路径上最贵的一跳", step);
        v.Bad = true;
      }
    } else {
      v.IP = "*";
      v.Loss = "100";
      v.Note = "无应答：这台设备通常只是不回 ICMP";
    }
    out.push_back(std::move(v));
  }
  return out;
}

void fill(RunView& v, const analysis::Verdict& verdict) {
  v.Verdict = verdict.Title;
  v.Detail = verdict.Detail;
  v.Kind = verdict.Kind;
  v.Confidence = confCN(verdict.Confidence);
  v.Evidence = verdict.Evidence;
}

}  // namespace velmora::app
