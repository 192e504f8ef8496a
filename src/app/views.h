// What a run hands the page: rows, the verdict in display form, the protocol
// × port grid and the route hops, and the pure functions that make rows out
// of measurement results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/verdict.h"
#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/trace.h"

namespace velmora::app {

// One row of the result table. State is one of "ok", "warn", "bad", "none".
struct RowView {
  std::string Label;
  int Port = 0;
  std::string Proto;  // "TCP", "UDP", "ICMP"
  std::string Dir;    // "上行", "下行", "探测", "往返"
  double Mbps = 0;
  std::string State;
  std::string Note;
  std::vector<measure::Sample> Samples;  // JSON null when none
};

struct GridCell {
  std::string Text;
  std::string State;
};

struct GridRow {
  std::string Label;
  std::vector<GridCell> Cells;
};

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
};

// A run's answer. A run that stopped early has Error set and no verdict.
struct RunView {
  std::vector<RowView> Rows;  // JSON null when none
  std::string Verdict;
  std::string Detail;
  std::string Kind;
  std::string Confidence;
  std::optional<std::vector<std::string>> Evidence;  // JSON null when none
  std::string Error;
  std::optional<GridView> Grid;  // key left out when absent
  std::vector<HopView> Hops;     // key left out when empty
};

nlohmann::json ToJson(const RowView& r);
nlohmann::json ToJson(const GridView& g);
nlohmann::json ToJson(const HopView& h);
nlohmann::json ToJson(const RunView& v);

// "低", "中", "高" for low, medium, high; "—" for anything else.
std::string confCN(const std::string& confidence);
// "上行", "下行", "探测" for up, down, probe; any other value unchanged.
std::string dirCN(const std::string& dir);

RowView pingRow(const measure::PingResult& p);
RowView rowOf(const measure::Result& r, const std::string& label);
// One row per hop, the costliest (non-destination) hop marked.
std::vector<HopView> hopRows(const measure::TraceResult& t);
// Copies the verdict's display fields into v.
void fill(RunView& v, const analysis::Verdict& verdict);

}  // namespace velmora::app
