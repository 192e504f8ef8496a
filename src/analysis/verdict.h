// Conclusions: the Verdict record every judgement is written in, the per-port
// judgement of one group of tests (Decide), and the run's conclusion
// (Summarize). Pure functions.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/kinds.h"
#include "analysis/shape.h"
#include "analysis/wording.h"
#include "measure/measure.h"

namespace velmora::analysis {

using measure::Result;

struct Verdict {
  // Kind and confidence are absent ("" in the JSON) until a rule decides.
  std::optional<analysis::Kind> Kind;
  std::string Title;
  std::string Detail;
  std::optional<analysis::Confidence> Confidence;
  // Absent (JSON null) until a line or port is added.
  std::optional<std::vector<std::string>> Evidence;
  std::optional<std::vector<int>> ControlPorts;
  // Never changed once attached, so copies may share it.
  std::shared_ptr<const analysis::Shape> Shape;
  // The rule that decided, where one of Decide's or DecideMatrix's did; not
  // serialised (the kind and texts are).
  std::optional<analysis::Reason> Why;

  void AddEvidence(std::string line);
  void AddEvidence(Line line, const Facts& facts);
  void AddControl(int port);
};

// The verdict a rule's reason reads as: kind, confidence, title and detail
// from the wording table, filled from facts. confidence, when given,
// replaces the table's.
Verdict Say(Reason why, const Facts& facts, std::optional<Confidence> confidence = std::nullopt);

struct PortVerdict {
  int Port = 0;
  std::string Proto;
  std::string Dir;
  analysis::Verdict Verdict;

  // "TCP/443 上行", "UDP/53 下行", or just "443" without a protocol.
  std::string label() const;
};

Json ToJson(const Verdict& v);
Json ToJson(const PortVerdict& p);

// Rank of a verdict kind: port_blocked 4, port_shaping 3, degraded 2,
// inconclusive 1, anything else (none included) 0.
int rank(std::optional<Kind> kind);

// Judges target against the other results of its group.
Verdict Decide(const Result& target, const std::vector<Result>& others);
// The ports of one protocol and direction that the run counts as problems
// (singled out as shaped, or slower than the others).
std::set<int> SingledOut(const std::vector<PortVerdict>& pvs, const std::string& proto,
                         const std::string& dir);
// Merges the port verdicts of a run (in measuring order).
Verdict Summarize(const std::vector<PortVerdict>& pvs, bool compared);

}  // namespace velmora::analysis
