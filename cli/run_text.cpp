/*
 * Lays a finished run's view out as text: the rows, then the grid if there is one, the hops, and
 * last either the error or the verdict. The rows are walked twice, first for the column widths and
 * then to print, so the whole view must be ready beforehand. The only effect is what it writes to
 * the stream.
 */
#include "cli/run_text.h"

#include <algorithm>
#include <ostream>

#include "base/format.h"
#include "cli/words.h"

namespace velmora::cli {

void PrintRunView(std::ostream& out, const app::RunView& v) {
  // Columns are counted on screen: a Chinese label or "—" is wider in
  // columns than in characters and narrower than in bytes.
  size_t labelW = 8, whereW = 10;
  for (const auto& r : v.Rows) {
    labelW = std::max(labelW, DisplayWidth(r.Label));
    whereW = std::max(whereW, DisplayWidth(r.Where));
  }
  for (const auto& r : v.Rows) {
    out << PadRight(r.Label, labelW) << " " << PadRight(r.Where, whereW) << " "
        << PadRight(r.Dir, 6) << " " << PadLeft(view::rateText(r), 14) << "  "
        << PadRight(r.State, 4) << "  " << r.Note << "\n";
  }
  if (v.Grid) {
    size_t gridW = 8;
    for (const auto& row : v.Grid->Rows) gridW = std::max(gridW, DisplayWidth(row.Label));
    out << PadRight("", gridW);
    // A heading's 11 columns equal a cell's 6 + 1 + 4, which keeps "TCP/8080" above its text and
    // state.
    for (int p : v.Grid->Ports) out << "  " << PadRight("TCP/" + std::to_string(p), 11);
    out << "\n";
    for (const auto& row : v.Grid->Rows) {
      out << PadRight(row.Label, gridW);
      for (const auto& c : row.Cells)
        out << "  " << PadRight(c.Text, 6) << " " << PadRight(c.State, 4);
      out << "\n";
    }
  }
  for (const auto& h : v.Hops) {
    out << Format("  %2d  %-16s %8s ms  %4s%%  ", h.TTL, h.IP.c_str(), h.RTT.c_str(),
                  h.Loss.c_str())
        << h.Note << "\n";
  }
  if (!v.Error.empty()) {
    out << words::kError << v.Error << "\n";
    // An error takes the verdict's place; rows and hops are already printed.
    return;
  }
  out << words::kVerdict << "[" << analysis::Name(v.Kind) << ", " << v.Confidence << "] "
      << v.Box.Title << "\n";
  if (!v.Box.Detail.empty()) out << "  " << v.Box.Detail << "\n";
  for (const auto& e : v.Box.Evidence) out << "  - " << e << "\n";
}

}  // namespace velmora::cli
