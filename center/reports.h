// Reports: the check a document passes before it is stored, publishing one
// (with an account or within the anonymous budget), and reading it back as
// JSON or as its page.
#pragma once

#include <string>

#include "center/accounts.h"
#include "center/center.h"
#include "center/http/http.h"
#include "center/http/limits.h"
#include "center/store/store.h"

namespace velmora::center {

// What the store keeps beside an accepted report.
struct ReportSummary {
  std::string title;
  std::string kind;
  std::string verdictTitle;
};

// Whether the JSON text stays within what any request of ours needs: at most
// 256 keys in one object and 64 levels of nesting. Checked in one linear pass
// before a document is parsed into a tree, so a body of a million keys costs
// no more than reading it.
bool JsonWithinLimits(const std::string& text);

// Accepts a "velmora/v1" report document: a JSON object with the schema, a
// node object, a tests array of objects and a verdict object. The error text
// is Chinese and fit to show to the user.
Expected<ReportSummary> CheckReport(const std::string& body);

class Reports {
 public:
  Reports(const Config& cfg, Store& store, Store& counters, Limits& limits, Accounts& accounts)
      : cfg_(cfg), store_(store), counters_(counters), limits_(limits), accounts_(accounts) {}

  // POST /api/reports: stores a report, answers its share link.
  Response Post(const Request& req, const std::string&);
  // GET /api/reports/ID: the report as sent.
  Response Document(const Request& req, const std::string& id);
  // GET /r/ID: the report's page.
  Response Page(const Request& req, const std::string& id);

 private:
  const Config& cfg_;
  Store& store_;
  Store& counters_;  // the anonymous byte budget
  Limits& limits_;
  Accounts& accounts_;
};

}  // namespace velmora::center
