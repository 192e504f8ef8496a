// Publishing and reading reports.
#include "center/reports.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <semaphore>

#include "base/format.h"
#include "center/http/reply.h"
#include "center/page.h"
#include "center/secrets.h"
#include "measure/measure.h"
#include "report/report.h"

namespace velmora::center {

namespace {

using namespace std::chrono;

// Applies to each account separately, over the one-hour window given to Limited in Post.
constexpr int kReportsPerAccountHour = 120;

// Filters ids from the URL before the store is asked. The characters let through need no escaping
// in a path, so Page can append the id to a link as it is.
bool idText(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 0x7F.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

// Runs in a fixed order: size, content, a trial drawing, the sender's limits, then the store. A
// document that is refused for its content therefore uses up none of the sender's allowance, and
// nothing is stored until every check has passed.
Response Reports::Post(const Request& req, const std::string&) {
  if (req.tooLarge || req.body.size() > kMaxReport) {
    return jsonError(400, "报告太大：上限 1 MiB");
  }
  auto checked = CheckReport(req.body);
  if (!checked.ok()) return jsonError(400, checked.error().text());
  // A document whose page cannot be drawn within the bounds is refused now,
  // not at every reading of it. Two publishes draw at once at most, so
  // that many at once cost no more memory than the page threads do.
  static std::counting_semaphore<> drawing(2);
  // The budget starts before the wait for a drawing slot, so both share it: after 1500 ms of
  // waiting, 500 of the 2000 ms are left to draw.
  const RenderBudget budget = RenderBudget::For(kRenderBudgetMs, req.stopping);
  if (!drawing.try_acquire_until(budget.deadline)) {
    return jsonError(503, "中心正忙，请稍后再发布");
  }
  // The id does not exist yet and the drawn page is thrown away; only whether drawing succeeds
  // matters here.
  auto page = RenderReportPage(req.body, "/api/reports/x", budget);
  // Released before the result is looked at, so the early returns below cannot keep a slot.
  drawing.release();
  if (!page) {
    if (IsTimeout(page.error())) return jsonError(503, "中心正忙，请稍后再发布");
    return jsonError(400, "报告无法显示：" + page.error().text());
  }
  std::optional<int64_t> owner;
  // A request that yields no account is not refused; it goes on as an anonymous one under the
  // stricter limits below.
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
    auto within = counters_.Spend("report-anon-bytes", static_cast<int64_t>(req.body.size()),
                                  cfg_.anonBytesPerDay, ns(hours(24)), toNs(now));
    // Two layers: the outer one fails when the counter could not be read or written, the inner one
    // is false when the budget is used up.
    if (!within.ok()) return storeFailed(within.error());
    if (!*within) return jsonError(429, "今天收到的匿名报告太多，请登录后再发布");
  }
  auto id = RandomToken(16);
  if (!id.ok()) return jsonError(500, "中心出错");
  // The body is stored as it was sent. Title, kind and verdict title are stored beside it, which
  // lets a list of reports be drawn without parsing each document.
  if (auto st = store_.PutReport(*id, req.body, checked->title, checked->kind,
                                 checked->verdictTitle, owner, toNs(now));
      !st) {
    return storeFailed(st.error());
  }
  return jsonReply(200, Json{{"url", "/r/" + *id}});
}

Response Reports::Document(const Request&, const std::string& id) {
  if (!idText(id)) return jsonError(404, "没有这份报告");
  // An error means the store failed, while an empty value inside a good result means there is no
  // such report; the two get different answers.
  auto body = store_.GetReport(id);
  if (!body.ok()) return storeFailed(body.error());
  if (!*body) return jsonError(404, "没有这份报告");
  Response r;
  r.body = std::move(**body);
  return r;
}

Response Reports::Page(const Request& req, const std::string& id) {
  if (!idText(id)) return htmlReply(404, MessagePage("没有这份报告", "链接可能抄错了。"));
  auto body = store_.GetReport(id);
  if (!body.ok()) return storeFailed(body.error(), true);
  if (!*body) return htmlReply(404, MessagePage("没有这份报告", "链接可能抄错了。"));
  // The page is drawn anew for each request from the stored document, under the same time limit as
  // at publishing.
  auto page = RenderReportPage(**body, "/api/reports/" + id,
                               RenderBudget::For(kRenderBudgetMs, req.stopping));
  if (!page) {
    // A timeout depends on load and may pass, so it gets a 503 with a time to retry. Other errors
    // come from the document itself and would come again, so they get a 500 without one.
    if (IsTimeout(page.error())) {
      Response r =
          htmlReply(503, MessagePage("中心正忙", "这份报告的页面没能及时生成，请稍后再试。"));
      r.headers.push_back({"Retry-After", "5"});
      return r;
    }
    return htmlReply(500, MessagePage("报告无法显示", page.error().text()));
  }
  return htmlReply(200, std::move(page).value());
}

namespace {

using measure::ReadString;

// Counts keys per object and the nesting depth; stops at the first excess.
struct LimitSax {
  using J = nlohmann::json;
  // Works as a stack: a nested object counts its own keys, and the count of the enclosing one
  // continues when it closes. Its size is the current depth.
  std::vector<size_t> keys;  // per open object or array (arrays unused)
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const J::string_t&) { return true; }
  bool string(J::string_t&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  // Returning false makes the parser stop. Key 256 of an object passes and key 257 fails; repeated
  // names count each time. A key can only occur inside an open object, so back() is valid.
  bool key(J::string_t&) { return ++keys.back() <= kMaxKeys; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  static constexpr size_t kMaxKeys = 256;
  static constexpr size_t kMaxDepth = 64;
  bool open() {
    keys.push_back(0);
    // The outermost value is depth 1, so 64 levels pass and the 65th stops the parse.
    return keys.size() <= kMaxDepth;
  }
  bool close() {
    keys.pop_back();
    return true;
  }
};

}  // namespace

bool JsonWithinLimits(const std::string& text) {
  LimitSax sax;
  // The final true asks for strict parsing: text after the JSON value also fails. Syntax errors
  // and exceeded limits both give false, which is why the caller's message names both.
  return nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
}

Expected<ReportSummary> CheckReport(const std::string& body) {
  // Runs before the document tree is built, so deep nesting or a huge object is turned away at the
  // cost of a small stack of counters.
  if (!JsonWithinLimits(body)) {
    return Error::New("报告不是合法的 JSON，或对象的键太多、嵌套太深");
  }
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::New("报告不是合法的 JSON");
  if (!j.is_object()) return Error::New("报告应是一个 JSON 对象");
  auto schema = j.find("schema");
  // The type is tested before the value is read, since get on a value that is not a string would
  // throw.
  if (schema == j.end() || !schema->is_string() || schema->get<std::string>() != report::kSchema) {
    return Error::New(Format("报告格式不对：schema 应为 \"%s\"", report::kSchema));
  }
  // One required field: its key, the type test as a member function pointer, and the type's name
  // for the error message.
  struct Need {
    const char* key;
    bool (Json::*is)() const noexcept;
    const char* what;
  };
  for (const Need& n :
       {Need{"node", &Json::is_object, "对象"}, Need{"tests", &Json::is_array, "数组"},
        Need{"verdict", &Json::is_object, "对象"}}) {
    auto it = j.find(n.key);
    if (it == j.end() || !((*it).*n.is)()) {
      return Error::New(Format("报告格式不对：%s 应为%s", n.key, n.what));
    }
  }
  // Indexing with [] is fine only because the loop above has shown that the key exists; on a
  // missing key it would insert a null.
  for (const auto& t : j["tests"]) {
    if (!t.is_object()) return Error::New("报告格式不对：tests 的每一项应为对象");
  }
  for (const char* k : {"created_at", "title", "source"}) {
    auto it = j.find(k);
    // These fields may be absent, but when present they must be text; an explicit null is refused.
    if (it != j.end() && !it->is_string()) {
      return Error::New(Format("报告格式不对：%s 应为文本", k));
    }
  }
  if (auto rounds = j.find("rounds"); rounds != j.end()) {
    if (auto st = CheckWatch(*rounds); !st) return st.error();
  }
  const Json& v = j["verdict"];
  // Only the summary is shortened; the document keeps its full texts. Cutting with Utf8Prefix
  // avoids splitting a character at the end.
  auto cut = [](const std::string& s) { return Utf8Prefix(s, 300); };
  return ReportSummary{cut(ReadString(j, "title")), cut(ReadString(v, "kind")),
                       cut(ReadString(v, "title"))};
}

}  // namespace velmora::center
