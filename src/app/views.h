// What a run hands the page: the rows, the verdict in display form, the
// protocol × port grid and the route hops. The rows and their words come from
// the shared view module, so the center's report page shows the same.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/verdict.h"
#include "view/rows.h"

namespace velmora::app {

using view::GridCell;
using view::GridRow;
using view::GridView;
using view::HopView;
using view::RowView;
using view::VerdictView;

using view::confCN;
using view::dirCN;
using view::hopRows;
using view::matrixGrid;
using view::matrixRows;
using view::pingRow;
using view::rowOf;
using view::runGrid;
using view::runRows;

// A run's answer. A run that stopped early has Error set and no verdict.
struct RunView {
  std::vector<RowView> Rows;  // JSON null when none
  std::string Verdict;
  std::string Detail;
  std::optional<analysis::Kind> Kind;                // "" in the JSON when there is no verdict
  std::string Confidence;                            // in words: "高", "中", "低"
  std::optional<std::vector<std::string>> Evidence;  // JSON null when none
  // The verdict box as the page shows it: "word", "state", "title",
  // "conf_line" in the JSON (empty when there is no verdict).
  VerdictView Box;
  std::string Error;
  std::optional<GridView> Grid;  // key left out when absent
  std::vector<HopView> Hops;     // key left out when empty
  // Some test got an answer about its port (see measure::Answered); not in
  // the JSON. A run where none did could not measure at all.
  bool Answered = true;
};

// Samples are JSON null when there are none.
nlohmann::json ToJson(const RowView& r);
nlohmann::json ToJson(const GridView& g);
nlohmann::json ToJson(const HopView& h);
nlohmann::json ToJson(const RunView& v);

// Copies the verdict's display fields into v.
void fill(RunView& v, const analysis::Verdict& verdict);

}  // namespace velmora::app
