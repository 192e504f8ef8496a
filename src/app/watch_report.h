// The report document of a watch: its rounds, with the latest round's tests
// and verdict for readers that know no rounds, and the summary as evidence.
#pragma once

#include <string>
#include <vector>

#include "history/round.h"
#include "report/report.h"

namespace velmora::app {

// client names the program that publishes it ("gui" or "cli").
report::Report WatchReport(const std::string& name, std::vector<history::Round> rounds,
                           const std::string& client);

// Drops the oldest rounds of doc until its encoding fits cap bytes, keeping
// as many of the newest as fit (and at least one): each round's encoded size
// is measured once and the cut made in one step. Fails as report::Encode
// does.
Status FitRounds(report::Report& doc, size_t cap);

}  // namespace velmora::app
