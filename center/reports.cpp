// Publishing and reading reports.
#include "center/reports.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "center/page.h"
#include "center/reply.h"
#include "center/secrets.h"

namespace velmora::center {

namespace {

using namespace std::chrono;

// Takes a report through size check, document check, rate limits and storage, then serves it back
// under a random id as raw JSON or as a page. A refused document returns before the limits are
// consulted. Reports from an account count against that account alone; the others share a limit
// per network and one daily byte budget. Both readers check the id's form before they ask the
// store.
constexpr int kReportsPerAccountHour = 120;

// Must keep accepting what RandomToken produces: letters, digits, "-" and "_", 22 characters for
// the 16 bytes used here.
bool idText(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

Response Reports::Post(const Request& req, const std::string&) {
  if (req.tooLarge || req.body.size() > kMaxReport) {
    return jsonError(400, "报告太大：上限 1 MiB");
  }
  auto checked = CheckReport(req.body);
  if (!checked.ok()) return jsonError(400, checked.error().text());
  std::optional<int64_t> owner;
  // A request without a usable token is not refused; it goes on as an anonymous post with no
  // owner.
  if (auto a = accounts_.TokenAccount(req)) owner = a->id;
  const SysTime now = SysNow();
  if (owner) {
    if (auto r = limits_.Limited({{Format("report-account:%lld", static_cast<long long>(*owner)),
                                   kReportsPerAccountHour, ns(hours(1))}})) {
      return *r;
    }
  } else {
    // Reports without an account: a few per network an hour, and a daily
    // budget of bytes for all of them together.
    if (auto r = limits_.Limited({{"report-anon:" + AddressKey(limits_.ClientIp(req)),
                                   cfg_.anonReportsPerHour, ns(hours(1))}})) {
      return *r;
    }
    // Spent after the per-network limit, so a post refused there takes nothing from the budget all
    // anonymous posters share.
    auto within = counters_.Spend("report-anon-bytes", static_cast<int64_t>(req.body.size()),
                                  cfg_.anonBytesPerDay, ns(hours(24)), toNs(now));
    if (!within.ok()) return jsonError(500, "中心存储出错");
    if (!*within) return jsonError(429, "今天收到的匿名报告太多，请登录后再发布");
  }
  auto id = RandomToken(16);
  if (!id.ok()) return jsonError(500, "中心出错");
  if (auto st = store_.PutReport(*id, req.body, checked->title, checked->kind,
                                 checked->verdictTitle, owner, toNs(now));
      !st) {
    LogLine("center: " + st.error().text());
    return jsonError(500, "中心存储出错");
  }
  return jsonReply(200, Json{{"url", "/r/" + *id}});
}

Response Reports::Document(const Request&, const std::string& id) {
  if (!idText(id)) return jsonError(404, "没有这份报告");
  auto body = store_.GetReport(id);
  if (!body.ok()) return jsonError(500, "中心存储出错");
  // Two layers: a failed Expected is a store error (500), an empty optional inside it an unknown
  // id (404).
  if (!*body) return jsonError(404, "没有这份报告");
  Response r;
  r.body = std::move(**body);
  return r;
}

Response Reports::Page(const Request&, const std::string& id) {
  if (!idText(id)) return htmlReply(404, MessagePage("没有这份报告", "链接可能抄错了。"));
  auto body = store_.GetReport(id);
  if (!body.ok()) return htmlReply(500, MessagePage("中心出错", "请稍后再试。"));
  if (!*body) return htmlReply(404, MessagePage("没有这份报告", "链接可能抄错了。"));
  // The id goes into the link unescaped, which relies on the idText check above.
  return htmlReply(200, ReportPage(**body, "/api/reports/" + id));
}

}  // namespace velmora::center
