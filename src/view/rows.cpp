/*
 * Turns measurement results, ping and trace data and analysis verdicts into display records: table
 * rows, a protocol by port grid, hop lines and a verdict card. Test results go through
 * rowOfResult, which picks the state and note, and then finish, which derives the text columns
 * from the raw numbers. runRows and runGrid first ask isMatrixRun what sort of run they hold; a
 * matrix run's slow flags come from the analysis as a list matched to the results by index, so
 * both must keep the same order. States are the words "ok", "warn", "bad" and "none", the last
 * meaning no finding. Nothing here keeps state between calls.
 */
#include "view/rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "analysis/matrix.h"
#include "analysis/shape.h"
#include "analysis/trace_verdict.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/portlabel.h"
#include "measure/tcpstat.h"

namespace velmora::view {

namespace {

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold for bytes of UTF-8 text.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string trim(const std::string& s) { return TrimSpace(s); }

// The columns every row fills the same way, whatever its state.
void finish(RowView& r) {
  // Runs after Proto, Port, Mbps and Samples are set, since it derives its texts from them. A TCP
  // row on port 443 at 12.3 gives "TCP/443" and "12.30"; a port or rate of zero or less becomes a
  // dash.
  r.Where = r.Proto + "/" + (r.Port > 0 ? std::to_string(r.Port) : std::string("—"));
  r.Rate = r.Mbps > 0 ? Format("%.2f", r.Mbps) : std::string("—");
  r.Spark = sparkLevels(r.Samples, kSparkPoints);
}

// Checks run from least to most trustworthy outcome, and the first match returns: not measured,
// interrupted, wrong port seen by the node, success, then failure. Moving the success branch up
// would let a cut-off or misdirected test show as "ok". The caller must still run finish on the
// row.
RowView rowOfResult(const measure::Result& res, const std::string& label) {
  RowView r;
  r.Label = label;
  r.Port = res.Port;
  r.Proto = res.Proto.empty() ? "TCP" : upper(res.Proto);
  r.Dir = dirCN(res.Dir);
  r.Mbps = res.Mbps;
  r.Samples = res.Samples;
  if (!measure::Measured(res.Reach)) {
    // Why it was not measured, where the run says (no certificate), else
    // what the class says.
    r.State = "none";
    r.Note = res.Reach == measure::Reach::kUnserved && !res.Err.empty()
                 ? res.Err
                 : measure::Explain(res.Reach);
    return r;
  }
  if (res.Interrupted) {
    // What it moved stands, but a cut-off test is no finding either way.
    r.State = "none";
    // The length shown is worked out from ten samples per second: 37 samples read as 3.7 seconds.
    r.Note = res.Reach == measure::Reach::kOk
                 ? Format("已中断：只测了 %.1f 秒，不参与判定", res.Samples.size() / 10.0)
                 : "已中断，没有测成";
    return r;
  }
  // An ObservedPort of 0 means the node confirmed nothing, so it is no mismatch; the success
  // branch adds a remark for it instead.
  if (res.Reach == measure::Reach::kOk && res.ObservedPort != 0 && res.ObservedPort != res.Port) {
    r.State = "bad";
    r.Note = Format("节点实际收到端口 %d —— 本次数据不描述目标端口", res.ObservedPort);
    return r;
  }
  if (res.Reach == measure::Reach::kOk) {
    r.State = "ok";
    analysis::Shape s = analysis::Analyze(res.Samples);
    // A shaped curve lowers "ok" to "warn" and starts the note with the time of the drop, so a
    // KneeMs of 2500 shows as 2.50s. The remarks below append to that note and leave the state
    // alone.
    if (s.Shaped) {
      r.State = "warn";
      r.Note =
          Format("掉档 @%.2fs · 桶 ≈ %s", s.KneeMs / 1000.0, HumanBytes(s.BucketBytes).c_str());
    }
    // Compares the raw lower-case protocol, not r.Proto, which was upper-cased above. Each added
    // part starts with two spaces as a separator, and trim removes them when the note was empty.
    if (res.Proto == "udp" && res.LossPct > 0) {
      r.Note = trim(r.Note + Format("  丢包 %.2f%% · 抖动 %.2f ms", res.LossPct, res.JitterMs));
    }
    if (res.ObservedPort == 0) r.Note = trim(r.Note + "  端口号未经节点回证");
    if (res.TCP) r.Note = trim(r.Note + "  " + measure::Line(*res.TCP));
    return r;
  }
  // What is left was measured but did not get through, so it counts as a finding against the port.
  r.State = "bad";
  r.Note = measure::Explain(res.Reach, res.Proto);
  if (!res.Err.empty()) r.Note += " · " + res.Err;
  return r;
}

}  // namespace

std::string confCN(std::optional<analysis::Confidence> c) {
  if (!c) return "—";
  switch (*c) {
    case analysis::Confidence::kLow:
      return "低";
    case analysis::Confidence::kMedium:
      return "中";
    case analysis::Confidence::kHigh:
      return "高";
  }
  // Reached only by a value outside the listed enumerators; it reads the same as no confidence at
  // all.
  return "—";
}

std::string dirCN(const std::string& d) {
  if (d == "probe") return "探测";
  std::string label = DirLabel(d);
  // A direction DirLabel has no text for is shown as it came, so the column does not go blank.
  return label.empty() ? d : label;
}

std::string kindWord(std::optional<analysis::Kind> k) {
  if (!k) return "结论";
  switch (*k) {
    case analysis::Kind::kOk:
      return "正常";
    case analysis::Kind::kPortShaping:
      return "端口限速";
    case analysis::Kind::kPortBlocked:
      return "端口不通";
    case analysis::Kind::kDegraded:
      return "偏慢";
    case analysis::Kind::kProtocolShaping:
      return "协议限速";
    case analysis::Kind::kInconclusive:
      return "无法判定";
  }
  return "结论";
}

std::string kindState(std::optional<analysis::Kind> k) {
  if (!k) return "none";
  switch (*k) {
    case analysis::Kind::kOk:
      return "ok";
    case analysis::Kind::kDegraded:
      return "warn";
    case analysis::Kind::kPortShaping:
    case analysis::Kind::kPortBlocked:
    case analysis::Kind::kProtocolShaping:
      return "bad";
    // Inconclusive shares the "none" of a missing kind, so an undecided verdict is not coloured as
    // good or bad.
    case analysis::Kind::kInconclusive:
      break;
  }
  return "none";
}

RowView pingRow(const measure::PingResult& p) {
  RowView r;
  r.Label = "ICMP";
  r.Proto = "ICMP";
  r.Dir = "往返";
  // No reply at all is "none" rather than "bad": silence to ICMP is not treated as a fault.
  // Partial loss is a warning.
  if (p.Unsupported || p.Recv == 0) {
    r.State = "none";
  } else if (p.LossPct > 0) {
    r.State = "warn";
  } else {
    r.State = "ok";
  }
  r.Note = p.Explain();
  finish(r);
  return r;
}

// Needs a row that finish has filled, as it reuses Rate; the unit is left off when Rate is the
// dash.
std::string rateText(const RowView& r) { return r.Mbps > 0 ? r.Rate + " Mbit/s" : r.Rate; }

RowView rowOf(const measure::Result& res, const std::string& label) {
  RowView r = rowOfResult(res, label);
  finish(r);
  return r;
}

bool isMatrixRun(const std::vector<measure::Result>& rs) {
  // Only a protocol × port run dresses its tests in these: a custom run's
  // wraps are "tls", "http" and "rdp".
  for (const auto& r : rs) {
    if (r.Wrap == "https" || r.Wrap == "http-tool" || r.Wrap == "native") return true;
  }
  return false;
}

// The order of the tests decides the label: reserved and unserved ports are named as such even
// when they equal the baseline port. A controlPort of 0 turns the baseline labels off.
std::string rowLabel(const measure::Result& r, int controlPort, bool matrix) {
  if (matrix) return r.Wrap.empty() ? ProtoLabel(r.Proto) : analysis::WrapLabel(r.Wrap);
  if (r.Reach == measure::Reach::kReserved) return "保留";
  if (r.Reach == measure::Reach::kUnserved) return "未提供";
  if (r.Dir == "probe") return "探测";
  // A run with a baseline port (the common-ports check) measures nothing
  // but its baselines; its UDP one is on a UDP port of the node's own.
  if (controlPort > 0 && (r.Port == controlPort || r.Proto == "udp")) {
    if (r.Proto == "udp") return "基线 UDP";
    return r.Dir == "up" ? "基线上行" : "基线下行";
  }
  if (r.Wrap.empty()) return "被测";
  return "被测 · " + upper(r.Wrap);
}

std::vector<RowView> runRows(const measure::PingResult* ping,
                             const std::vector<measure::Result>& results, int controlPort) {
  std::vector<RowView> rows;
  if (ping) rows.push_back(pingRow(*ping));
  if (isMatrixRun(results)) {
    for (auto& r : matrixRows(results, analysis::SlowCells(results))) rows.push_back(std::move(r));
    return rows;
  }
  for (const auto& r : results) rows.push_back(rowOf(r, rowLabel(r, controlPort, false)));
  return rows;
}

std::optional<GridView> runGrid(const std::vector<measure::Result>& results) {
  if (!isMatrixRun(results)) return std::nullopt;
  return matrixGrid(results, analysis::SlowCells(results));
}

std::vector<HopView> hopRows(const std::vector<measure::Hop>& all) {
  // Cut to kMaxHops before the search for the worst step, so the hop it picks is among the rows
  // shown.
  const std::vector<measure::Hop> hops(
      all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kMaxHops)));
  auto [worst, step] = analysis::WorstStep(hops);
  std::vector<HopView> out;
  for (const auto& h : hops) {
    HopView v;
    v.TTL = h.TTL;
    v.RTT = "—";
    v.Loss = "—";
    if (!h.IP.empty()) {
      v.IP = h.IP;
      if (h.RTTMs > 0) v.RTT = Format("%.1f", h.RTTMs);
      v.Loss = Format("%d", h.Loss);
      // The destination is tested first, so it keeps its own note and is not marked bad even when
      // the worst step ends there.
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
    v.State = v.IP == "*" ? "none" : v.Bad ? "bad" : "ok";
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<HopView> hopRows(const measure::TraceResult& t) { return hopRows(t.Hops); }

std::vector<double> sparkLevels(const std::vector<measure::Sample>& s, size_t maxPoints) {
  if (s.size() < 2 || maxPoints == 0) return {};
  // Rounds up so the result never exceeds maxPoints: 250 samples with a limit of 100 give a step
  // of 3 and 84 points, the last from a single sample.
  const size_t step = (s.size() + maxPoints - 1) / maxPoints;
  std::vector<double> v;
  for (size_t i = 0; i < s.size(); i += step) {
    const size_t k = std::min(step, s.size() - i);
    // Each value divided first: the mean of huge rates does not overflow.
    double m = 0;
    for (size_t q = 0; q < k; ++q) {
      const double x = s[i + q].Mbps;
      // Negative or non-finite samples add nothing but still count in k, so 10, NaN and 20 average
      // to 10.
      if (std::isfinite(x) && x > 0) m += x / static_cast<double>(k);
    }
    v.push_back(m);
  }
  const double top = *std::max_element(v.begin(), v.end());
  // Scales the highest point to 1. With no positive value the zeros stay, which avoids dividing by
  // zero.
  if (top > 0) {
    for (double& x : v) x /= top;
  }
  return v;
}

std::vector<std::string> shownEvidence(const std::vector<std::string>& evidence) {
  return {evidence.begin(),
          evidence.begin() + static_cast<std::ptrdiff_t>(std::min(evidence.size(), kMaxEvidence))};
}

VerdictView verdictView(const analysis::Verdict& v) {
  // Absent evidence or control ports become empty lists, which the other overload shows as
  // nothing.
  return verdictView(v.Kind, v.Title, v.Detail,
                     v.Evidence ? *v.Evidence : std::vector<std::string>{}, v.Confidence,
                     v.ControlPorts ? *v.ControlPorts : std::vector<int>{});
}

VerdictView verdictView(std::optional<analysis::Kind> kind, const std::string& title,
                        const std::string& detail, const std::vector<std::string>& evidence,
                        std::optional<analysis::Confidence> confidence,
                        const std::vector<int>& controlPorts) {
  VerdictView v;
  v.Word = kindWord(kind);
  v.State = kindState(kind);
  v.Title = title.empty() ? "（没有结论）" : title;
  v.Detail = detail;
  v.Evidence = shownEvidence(evidence);
  v.Confidence = confCN(confidence);
  v.ConfLine = "置信度 " + v.Confidence;
  std::string ports;
  for (int p : controlPorts) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  if (!ports.empty()) v.ConfLine += " · 参照端口 " + ports;
  return v;
}

namespace {

// An empty direction counts as upload, so such results still find their grid row.
std::string dirOf(const measure::Result& r) { return r.Dir.empty() ? "up" : r.Dir; }

// Whether a matrix run measured downloads too: its rows and grid then name
// the direction of every cell. An upload-only run reads as it always has.
bool bothWays(const std::vector<measure::Result>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const measure::Result& r) { return r.Dir == "down"; });
}

std::string matrixLabel(const measure::Result& r, bool dirs) {
  std::string label = rowLabel(r, 0, true);
  if (!r.Sni.empty()) label += "（服务器名 " + r.Sni + "）";
  if (dirs) label += dirOf(r) == "down" ? " · 下行" : " · 上行";
  return label;
}

}  // namespace

std::vector<RowView> matrixRows(const std::vector<measure::Result>& results,
                                const std::optional<std::vector<bool>>& slow) {
  const bool dirs = bothWays(results);
  std::vector<RowView> rows;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    RowView row = rowOf(r, matrixLabel(r, dirs));
    // The slow flag overrides the state rowOf chose but leaves its note. The bounds check allows a
    // flag list shorter than the results.
    if (slow && i < slow->size() && (*slow)[i]) row.State = "bad";
    rows.push_back(std::move(row));
  }
  return rows;
}

GridView matrixGrid(const std::vector<measure::Result>& results,
                    const std::optional<std::vector<bool>>& slow) {
  GridView grid;
  grid.Ports = analysis::kMatrixPorts;
  // One grid row: the results of wrap under server name sni in dir, one
  // cell per port (the last result of a cell wins).
  auto addRow = [&](const std::string& label, const std::string& wrap, const std::string& sni,
                    const std::string& dir) {
    GridRow row;
    row.Label = label;
    for (int port : grid.Ports) {
      GridCell cell{"—", "none"};
      for (size_t j = 0; j < results.size(); ++j) {
        const auto& r = results[j];
        // Results with a server name do not match the plain wrap rows, which pass an empty sni;
        // they get rows of their own below.
        if (r.Wrap != wrap || r.Port != port || r.Sni != sni || dirOf(r) != dir) continue;
        if (r.Reach == measure::Reach::kOk) {
          cell.Text = Format("%.1f", r.Mbps);
          cell.State = (slow && j < slow->size() && (*slow)[j]) ? "bad" : "ok";
        } else if (measure::Measured(r.Reach)) {
          cell = {"不通", "bad"};
        }
      }
      row.Cells.push_back(cell);
    }
    grid.Rows.push_back(std::move(row));
  };
  const bool dirs = bothWays(results);
  for (const char* dir : {"up", "down"}) {
    const bool any = std::any_of(results.begin(), results.end(),
                                 [dir](const measure::Result& r) { return dirOf(r) == dir; });
    // A direction without results is skipped once downloads exist. In a run without downloads the
    // upload rows are drawn regardless, so even empty results give a full grid of dashes.
    if (!any && (dirs || std::string(dir) == "down")) continue;
    const std::string suffix = !dirs ? "" : std::string(dir) == "down" ? " · 下行" : " · 上行";
    for (const auto& wrap : analysis::kMatrixWraps) {
      addRow(analysis::WrapLabel(wrap) + suffix, wrap, "", dir);
    }
    std::vector<std::string> names;
    for (const auto& r : results) {
      // Collects each server name once, in order of first appearance, which sets the order of the
      // extra https rows.
      if (!r.Sni.empty() && dirOf(r) == dir &&
          std::find(names.begin(), names.end(), r.Sni) == names.end()) {
        names.push_back(r.Sni);
      }
    }
    for (const auto& n : names) {
      addRow(analysis::WrapLabel("https") + "（服务器名 " + n + "）" + suffix, "https", n, dir);
    }
  }
  return grid;
}

}  // namespace velmora::view
