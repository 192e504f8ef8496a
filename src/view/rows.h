// How a run's results are shown, shared by the desktop app, the center's
// report page and velmora-cli: result rows with their labels, rate text and
// sparkline levels, route hop rows with the costliest hop marked, the
// protocol × port grid, the verdict box, and the Chinese words for
// directions, confidence and verdict kinds. Every text a result is shown
// with is made here once; the window, the page and the CLI only lay it out.
// Pure functions over the engine's records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/kinds.h"
#include "analysis/verdict.h"
#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/trace.h"

namespace velmora::view {

// What one view of a report shows at most; the document itself keeps
// everything. A posted report of many thousands of tiny tests, hops or
// evidence lines still makes a page of bounded size.
inline constexpr size_t kMaxRows = 400;
inline constexpr size_t kMaxHops = 64;
inline constexpr size_t kMaxEvidence = 32;
// Points of a row's sparkline.
inline constexpr size_t kSparkPoints = 240;

// One row of the result table. State is one of "ok", "warn", "bad", "none".
struct RowView {
  std::string Label;
  int Port = 0;
  std::string Proto;  // "TCP", "UDP", "ICMP"
  std::string Where;  // "TCP/8080"; "ICMP/—" where there is no port
  std::string Dir;    // "上行", "下行", "探测", "往返"
  double Mbps = 0;
  std::string Rate;  // "12.34" (Mbit/s), or "—" where the row carries no rate
  std::string State;
  std::string Note;
  std::vector<measure::Sample> Samples;
  std::vector<double> Spark;  // sparkLevels of the samples, kSparkPoints at most
};

struct GridCell {
  std::string Text;
  std::string State;
};

struct GridRow {
  std::string Label;
  std::vector<GridCell> Cells;
};

// The protocol × port grid of a matrix run: uploads in Mbps per wrap and port.
struct GridView {
  std::vector<int> Ports;
  std::vector<GridRow> Rows;
};

struct HopView {
  int TTL = 0;
  std::string IP;
  std::string RTT;
  std::string Loss;
  std::string Note;
  bool Bad = false;
  std::string State;  // "bad" for the costliest hop, "none" without an answer, else "ok"
};

// The verdict as a view shows it.
struct VerdictView {
  std::string Word;   // kindWord
  std::string State;  // kindState
  std::string Title;  // the verdict's title, or a placeholder when it has none
  std::string Detail;
  std::vector<std::string> Evidence;  // the lines shown (shownEvidence)
  std::string Confidence;             // confCN
  // "置信度 高", with " · 参照端口 8080, 8443" when the verdict names them.
  std::string ConfLine;
};

// "低", "中", "高" for low, medium, high; "—" for none (a report's text
// that names no confidence).
std::string confCN(std::optional<analysis::Confidence> confidence);
// "上行", "下行", "探测" for up, down, probe; any other value unchanged.
std::string dirCN(const std::string& dir);
// The short word of a verdict kind ("正常", "端口限速", ...); "结论" for none
// (a report's text that names no kind this version knows).
std::string kindWord(std::optional<analysis::Kind> kind);
// The state colour a verdict kind is shown in: "ok", "warn", "bad" or "none".
std::string kindState(std::optional<analysis::Kind> kind);

RowView pingRow(const measure::PingResult& p);
// A row's rate with its unit, "12.34 Mbit/s", or "—" where it carries none.
std::string rateText(const RowView& r);
// The row of one result: its state and the note that explains it.
RowView rowOf(const measure::Result& r, const std::string& label);

// Whether results are those of a protocol × port run (their wraps say so).
bool isMatrixRun(const std::vector<measure::Result>& results);
// What a result's row is called: "保留" (a port the node does not test),
// "探测" (a reachability probe), the wrap in a protocol × port run, "基线下行",
// "基线上行", "基线 UDP" on the run's baseline port (controlPort; 0: none),
// else "被测", with the wrap when the test had one ("被测 · TLS").
std::string rowLabel(const measure::Result& r, int controlPort, bool matrix);
// The rows of one run, for the app's answer and the report page alike: the
// ping's row first when there is one, then one row per result in run order,
// labelled by rowLabel (slow cells of a protocol × port run shown bad).
std::vector<RowView> runRows(const measure::PingResult* ping,
                             const std::vector<measure::Result>& results, int controlPort);
// The grid of a protocol × port run; none for any other run.
std::optional<GridView> runGrid(const std::vector<measure::Result>& results);
// One row per hop for the first kMaxHops hops, the costliest (non-destination)
// hop among them marked.
std::vector<HopView> hopRows(const std::vector<measure::Hop>& hops);
std::vector<HopView> hopRows(const measure::TraceResult& t);

// The levels of a sparkline over the samples: the mean rate of each of at most
// maxPoints equal runs of samples, as a fraction (0..1) of the highest mean.
// Rates that are negative, infinite or NaN count as 0; all-zero samples give
// zeros. Empty when there are fewer than two samples.
std::vector<double> sparkLevels(const std::vector<measure::Sample>& samples, size_t maxPoints);

// The verdict's evidence lines a view shows: the first kMaxEvidence.
std::vector<std::string> shownEvidence(const std::vector<std::string>& evidence);

// The verdict box of a verdict, or of the parts of one read from a document.
VerdictView verdictView(const analysis::Verdict& v);
VerdictView verdictView(std::optional<analysis::Kind> kind, const std::string& title,
                        const std::string& detail, const std::vector<std::string>& evidence,
                        std::optional<analysis::Confidence> confidence,
                        const std::vector<int>& controlPorts);

// The rows of a matrix run, labelled by wrap, slow cells shown bad.
// slow: one flag per result, as analysis::SlowCells gives it.
std::vector<RowView> matrixRows(const std::vector<measure::Result>& results,
                                const std::optional<std::vector<bool>>& slow);
// The grid of a matrix run over analysis::kMatrixWraps × kMatrixPorts.
GridView matrixGrid(const std::vector<measure::Result>& results,
                    const std::optional<std::vector<bool>>& slow);

}  // namespace velmora::view
