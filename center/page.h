// The center's HTML pages (zh-CN, the app's visual language): the shareable
// report page (with a watch's chart), "我的报告", short message pages and the
// front page. Every text taken from a report is escaped before it reaches the
// HTML. Pages are self-contained: no script, no outside resource.
#pragma once

#include <atomic>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "center/store/store.h"
#include "view/rows.h"
#include "view/watch_chart.h"

namespace velmora::center {

// What one page may cost: it must be drawn by `deadline` (steady clock), and
// drawing gives up at once when *stop turns true (the center is stopping).
struct RenderBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* stop = nullptr;

  // A budget of `ms` from now.
  static RenderBudget For(int ms, const std::atomic<bool>* stop = nullptr);
  bool over() const;
};

// No report page is larger than this; a document whose page would be is
// refused when it is published.
inline constexpr size_t kMaxPageBytes = 2 << 20;
// The time one page may take to draw (well above what the bounds on a
// document let it take).
inline constexpr int kRenderBudgetMs = 2000;

// The report page of an accepted document; jsonHref links the raw JSON. An
// error (Chinese, fit to show) when the page would pass kMaxPageBytes, and
// one that IsTimeout when the budget ran out first.
Expected<std::string> RenderReportPage(const std::string& body, const std::string& jsonHref,
                                       const RenderBudget& budget);
// The same without a time limit; a page that cannot be drawn gives a short
// page that says so.
std::string ReportPage(const std::string& body, const std::string& jsonHref);
std::string MyReportsPage(const std::string& email, const std::vector<ReportEntry>& reports);
std::string MessagePage(const std::string& title, const std::string& text);
std::string IndexPage(int nodes, int online);

// The rounds of a published watch as the center takes them: an array of
// round objects, each with at most kMaxWatchPorts ports whose rates lie in
// [0, kMaxWatchMbps]. The error is Chinese and fit to show.
inline constexpr size_t kMaxWatchPorts = view::kMaxChartPorts;
inline constexpr double kMaxWatchMbps = view::kMaxChartMbps;
Status CheckWatch(const nlohmann::ordered_json& rounds);

// A watch's section of its report page (watch_page.cpp): its chart and
// summary; "" when no round reads. Bounded whatever the rounds: the newest
// rounds and the first ports of each are read, the lines are thinned for
// drawing, and the page says what it left out.
Expected<std::string> WatchSection(const nlohmann::ordered_json& rounds,
                                   const RenderBudget& budget);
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
