// Reports: publishing one (with an account or within the anonymous
// budget), and reading it back as JSON or as its page.
#pragma once

#include <string>

#include "center/accounts.h"
#include "center/center.h"
#include "center/http.h"
#include "center/limits.h"
#include "center/store.h"

namespace velmora::center {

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
