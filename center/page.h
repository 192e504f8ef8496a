// The center's HTML pages (zh-CN, the app's visual language): the shareable
// report page, "我的报告", short message pages and the front page; and the
// check a report document passes before it is stored. Every text taken from a
// report is escaped before it reaches the HTML. Pages are self-contained: no
// script, no outside resource.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "center/store.h"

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

// The report page of an accepted document; jsonHref links the raw JSON.
std::string ReportPage(const std::string& body, const std::string& jsonHref);
std::string MyReportsPage(const std::string& email, const std::vector<ReportEntry>& reports);
std::string MessagePage(const std::string& title, const std::string& text);
std::string IndexPage(int nodes, int online);

// Text for HTML element content and attribute values; broken UTF-8 shows as
// U+FFFD.
std::string EscapeHtml(std::string_view s);

}  // namespace velmora::center
