#include "cli/run_text.h"

#include <ostream>

#include "base/format.h"
#include "cli/words.h"

namespace velmora::cli {

void PrintRunView(std::ostream& out, const app::RunView& v) {
  for (const auto& r : v.Rows) {
    // "—" is one column wide but three bytes long.
    const std::string rate = view::rateText(r);
    out << Format("%-22s %-10s %-6s %*s  %-4s  ", r.Label.c_str(), r.Where.c_str(), r.Dir.c_str(),
                  r.Mbps > 0 ? 16 : 18, rate.c_str(), r.State.c_str())
        << r.Note << "\n";
  }
  if (v.Grid) {
    out << Format("%-22s", "");
    for (int p : v.Grid->Ports) out << Format("  TCP/%-6d", p);
    out << "\n";
    for (const auto& row : v.Grid->Rows) {
      out << Format("%-22s", row.Label.c_str());
      for (const auto& c : row.Cells) out << Format("  %-6s %-4s", c.Text.c_str(), c.State.c_str());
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
    return;
  }
  out << words::kVerdict << "[" << analysis::Name(v.Kind) << ", " << v.Confidence << "] "
      << v.Box.Title << "\n";
  if (!v.Box.Detail.empty()) out << "  " << v.Box.Detail << "\n";
  for (const auto& e : v.Box.Evidence) out << "  - " << e << "\n";
}

}  // namespace velmora::cli
