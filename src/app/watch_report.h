// The report document of a watch: its rounds, with the latest round's tests
// and verdict for readers that know no rounds, and the summary as evidence.
#pragma once

#include <string>
#include <vector>

#include "history/round.h"
#include "report/report.h"

namespace velmora::app {

report::Report WatchReport(const std::string& name, std::vector<history::Round> rounds);

}  // namespace velmora::app
