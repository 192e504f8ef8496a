// The center's HTML pages (zh-CN, the app's visual language): the shareable
// report page (with a watch's chart), "我的报告", short message pages and the
// front page. Every text taken from a report is escaped before it reaches the
// HTML. Pages are self-contained: no script, no outside resource.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "center/store/store.h"
#include "view/rows.h"

namespace velmora::center {

// The report page of an accepted document; jsonHref links the raw JSON.
std::string ReportPage(const std::string& body, const std::string& jsonHref);
std::string MyReportsPage(const std::string& email, const std::vector<ReportEntry>& reports);
std::string MessagePage(const std::string& title, const std::string& text);
std::string IndexPage(int nodes, int online);

// A watch's section of its report page (watch_page.cpp): its chart and
// summary; "" when no round reads.
std::string WatchSection(const nlohmann::ordered_json& rounds);
// A watch report's rows take the latest round's verdict of each port: a port
// the round singled out is "bad" ("warn" when only slower), with the round's
// words as its note. Rows of ports the round does not hold stay as they are.
void FollowLatestRound(const nlohmann::ordered_json& rounds, std::vector<view::RowView>& rows);
// The zone offset (minutes east of UTC) the first readable round was
// recorded in; nullopt when no round reads.
std::optional<int> RoundsZone(const nlohmann::ordered_json& rounds);

// Text for HTML element content and attribute values; broken UTF-8 shows as
// U+FFFD.
std::string EscapeHtml(std::string_view s);

}  // namespace velmora::center
