// The center's routing table and handlers.
#include "center/center.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "center/page.h"
#include "center/secrets.h"
#include "center/store.h"
#include "report/node.h"

namespace velmora::center {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

constexpr size_t kMaxReport = 1 << 20;   // a report document
constexpr size_t kMaxSmallBody = 64 << 10;
// Sign-in codes. Wrong tries count per code (all requesters together, which
// bounds guessing) and per requester network (which alone locks that
// requester out), so nobody can void a code for someone else.
constexpr int kCodeTries = 20;
constexpr int kTriesPerRequester = 5;
constexpr int kCodesPerRequesterToAddress = 5;  // an hour, one a code-gap apart
constexpr int kCodesPerAddressHour = 20;        // to one address from all requesters
constexpr int kCodesPerIpHour = 30;             // from one requester network
constexpr auto kHandoffLife = seconds(60);
// A browser session lasts a working day and ends with the client's token; a
// token lives 90 days past its last use.
constexpr auto kSessionLife = hours(12);
constexpr auto kTokenLife = hours(24 * 90);
constexpr int kMyReportsShown = 500;
constexpr int kReportsPerAccountHour = 120;
// Node registry: nodes silent this long are dropped.
constexpr auto kNodeForgotten = hours(24 * 7);
// Rate-limit events are kept as long as the longest window.
constexpr auto kEventsKept = hours(24);
constexpr auto kSweepEvery = seconds(60);

UnixNs toNs(SysTime t) { return t.time_since_epoch().count(); }
UnixNs ns(nanoseconds d) { return d.count(); }

Response jsonReply(int status, const Json& j) {
  Response r;
  r.status = status;
  r.body = j.dump();
  return r;
}

// Every failure answer: {"error": text} with its status.
Response jsonError(int status, const std::string& text) {
  return jsonReply(status, Json{{"error", text}});
}

Response htmlReply(int status, std::string html) {
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(html);
  r.headers = {{"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'none'"},
               {"Referrer-Policy", "no-referrer"}};
  return r;
}

// The bearer token of the request, or "".
std::string bearer(const Request& req) {
  const std::string& h = req.header("authorization");
  if (h.size() < 7) return "";
  std::string scheme = h.substr(0, 7);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return "";
  size_t b = 7;
  while (b < h.size() && h[b] == ' ') ++b;
  size_t e = h.size();
  while (e > b && h[e - 1] == ' ') --e;
  return h.substr(b, e - b);
}

std::string cookie(const Request& req, const std::string& name) {
  const std::string& h = req.header("cookie");
  size_t pos = 0;
  while (pos < h.size()) {
    size_t end = h.find(';', pos);
    if (end == std::string::npos) end = h.size();
    std::string part = h.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return "";
}

// A JSON object body, or the error answer to give.
Expected<Json> jsonBody(const Request& req) {
  if (req.tooLarge || req.body.size() > kMaxSmallBody) return Error::New("请求内容太大");
  if (!JsonWithinLimits(req.body)) return Error::New("请求内容不是 JSON 对象");
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("请求内容不是 JSON 对象");
  return j;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "scheme://host[:port]" of a URL, in lower case.
std::string originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return lowerAscii(url.substr(0, end));
}

// A request a browser sends on behalf of another site: an Origin other than
// this center's own, or one the browser marks as cross-site. Programs (the
// client, nodes) send no Origin.
bool foreignOrigin(const Request& req, const std::string& publicUrl) {
  const std::string site = lowerAscii(req.header("sec-fetch-site"));
  if (site == "cross-site" || site == "same-site") return true;
  auto it = req.headers.find("origin");
  if (it == req.headers.end()) return site.empty() ? false : site != "same-origin" && site != "none";
  const std::string origin = lowerAscii(it->second);
  if (!publicUrl.empty() && origin == originOf(publicUrl)) return false;
  const std::string& host = req.header("host");
  return host.empty() || origin != (req.tls ? "https://" : "http://") + lowerAscii(host);
}

// Every POST carries a JSON body; a form or text/plain post is what a page on
// another site can make a browser send without asking.
bool jsonContent(const Request& req) {
  std::string type = lowerAscii(req.header("content-type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json";
}

std::string textField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string NormalEmail(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  if (b == std::string::npos) return "";
  s = s.substr(b, e - b + 1);
  if (s.size() > 254) return "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0 || at > 64 || s.find('@', at + 1) != std::string::npos) {
    return "";
  }
  std::string local = s.substr(0, at), domain = s.substr(at + 1);
  static const std::string kLocal = "!#$%&'*+/=?^_`{|}~-.";
  for (char c : local) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kLocal.find(c) == std::string::npos) {
      return "";
    }
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos) {
    return "";
  }
  if (domain.empty() || domain.find('.') == std::string::npos) return "";
  std::stringstream parts(domain);
  std::string label;
  int labels = 0;
  while (std::getline(parts, label, '.')) {
    ++labels;
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return "";
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
    }
  }
  if (domain.back() == '.' || labels < 2) return "";
  return s;
}

bool PlainName(const std::string& n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  for (unsigned char c : n) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

bool idText(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}


Expected<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("center: read " + path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

struct Center::Impl {
  Config cfg;
  std::shared_ptr<Store> store;      // reports, accounts: full sync
  // The registry and the rate-limit counters: commits not synced one by one
  // (the registry is rebuilt by announces, and a counter lost with the
  // machine's power costs nothing), so a limit check adds no disk sync.
  std::shared_ptr<Store> nodeStore;
  bool sharedStore = false;          // other processes write the store too
  std::unique_ptr<Mailer> mailer;
  std::vector<std::string> nodeKeyHashes;
  std::unique_ptr<HttpServer> http;

  // /api/nodes as sent: the JSON text and its ETag, made once per change of
  // the registry from each node's own JSON text (kept beside the node, so a
  // change costs one node's text and one concatenation), and its gzip form,
  // made on the first request that asks for it. Shared by every answer until
  // the next change.
  struct ReadyList {
    std::shared_ptr<const std::string> plain;
    std::string etag;
    std::once_flag gzOnce;
    std::shared_ptr<const std::string> gz;  // set once under gzOnce
  };

  std::mutex nodesMu;
  std::map<std::string, StoredNode> nodes;        // by lower-case id; guarded by nodesMu
  std::map<std::string, std::string> nodeJson;    // JSON text by id; guarded by nodesMu
  std::shared_ptr<ReadyList> nodesReady;          // guarded by nodesMu; null after a change

  // Housekeeping: expired rows, stale nodes, old anonymous reports and, on
  // a shared store, the registry as other processes changed it.
  std::thread keeper;
  std::mutex keeperMu;
  std::condition_variable keeperWake;
  bool stopping = false;  // guarded by keeperMu

  void keep();
  void sweep();
  void reloadNodes();
  // The address a request came from: the peer, or the address a trusted
  // proxy in front of us names as the last hop of X-Forwarded-For.
  std::string clientIp(const Request& req) const;
  // None when the store allowed and recorded the events; otherwise the
  // answer to give (429, or 500 when the store failed).
  std::optional<Response> limited(const std::vector<Limit>& limits);

  struct Route {
    const char* method;
    const char* path;  // exact, or a prefix when it ends in "/"
    Response (Impl::*handle)(const Request&, const std::string& rest);
    // Waits on nothing (no store, file or mail): answered on the event
    // thread. The rest runs on the handler pool.
    bool quick = false;
  };
  static const std::vector<Route> kRoutes;

  // The answer to req. On the event thread, nothing for a request that must
  // go to the handler pool; elsewhere always an answer.
  std::optional<Response> dispatch(const Request& req, bool onEventThread);

  Response index(const Request&, const std::string&);
  Response listNodes(const Request&, const std::string&);
  std::shared_ptr<ReadyList> readyList();
  Response announce(const Request&, const std::string&);
  Response postReport(const Request&, const std::string&);
  Response reportJson(const Request&, const std::string& id);
  Response reportPage(const Request&, const std::string& id);
  Response authStart(const Request&, const std::string&);
  Response authVerify(const Request&, const std::string&);
  Response authLogout(const Request&, const std::string&);
  Response authHandoff(const Request&, const std::string&);
  Response handoffLanding(const Request&, const std::string& secret);
  Response myReports(const Request&, const std::string&);
  Response download(const Request&, const std::string& name);

  std::optional<Account> tokenAccount(const Request& req);
  bool nodeKeyKnown(const std::string& hash) const;
};

const std::vector<Center::Impl::Route> Center::Impl::kRoutes = {
    {"GET", "/", &Impl::index, true},
    {"GET", "/api/nodes", &Impl::listNodes, true},
    {"POST", "/api/nodes/announce", &Impl::announce},
    {"POST", "/api/reports", &Impl::postReport},
    {"GET", "/api/reports/", &Impl::reportJson},
    {"GET", "/r/", &Impl::reportPage},
    {"POST", "/api/auth/start", &Impl::authStart},
    {"POST", "/api/auth/verify", &Impl::authVerify},
    {"POST", "/api/auth/logout", &Impl::authLogout},
    {"POST", "/api/auth/handoff", &Impl::authHandoff},
    {"GET", "/h/", &Impl::handoffLanding},
    {"GET", "/me", &Impl::myReports},
    {"GET", "/dl/", &Impl::download},
};

std::optional<Response> Center::Impl::dispatch(const Request& req, bool onEventThread) {
  bool pathKnown = false;
  std::string allow;
  // HEAD is answered like GET; the transport leaves the body out.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& r : kRoutes) {
    std::string_view p = r.path;
    std::string rest;
    bool prefix = p.size() > 1 && p.back() == '/';
    if (prefix) {
      if (req.path.size() <= p.size() || req.path.compare(0, p.size(), p) != 0) continue;
      rest = req.path.substr(p.size());
    } else if (req.path != p) {
      continue;
    }
    pathKnown = true;
    if (method != r.method) {
      allow = r.method;
      continue;
    }
    if (method == "POST") {
      if (foreignOrigin(req, cfg.publicUrl)) return jsonError(403, "不接受来自其他网站的请求");
      if (!jsonContent(req)) return jsonError(415, "请求内容应为 application/json");
    }
    if (onEventThread && !r.quick) return std::nullopt;
    return (this->*r.handle)(req, rest);
  }
  if (pathKnown) {
    Response r = jsonError(405, "不支持这个请求方法");
    r.headers.push_back({"Allow", allow});
    return r;
  }
  return jsonError(404, "没有这个地址");
}

Response Center::Impl::index(const Request&, const std::string&) {
  int total = 0, online = 0;
  SysTime now = SysNow();
  {
    std::lock_guard<std::mutex> lock(nodesMu);
    for (const auto& [k, n] : nodes) {
      ++total;
      if (report::Online(n.node, now)) ++online;
    }
  }
  return htmlReply(200, IndexPage(total, online));
}

std::shared_ptr<Center::Impl::ReadyList> Center::Impl::readyList() {
  std::lock_guard<std::mutex> lock(nodesMu);
  if (nodesReady) return nodesReady;
  // The registry decides what is listed; a node without its text yet gets it.
  size_t size = 2;
  for (const auto& [k, n] : nodes) {
    auto& t = nodeJson[k];
    if (t.empty()) t = report::ToJson(n.node).dump();
    size += t.size() + 1;
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& [k, n] : nodes) {
    if (text.size() > 1) text += ',';
    text += nodeJson[k];
  }
  text += ']';
  auto ready = std::make_shared<ReadyList>();
  ready->plain = std::make_shared<const std::string>(std::move(text));
  // The tag names the bytes, not this process's count of changes: behind a
  // balancer, another instance holding the same list answers 304 to it too.
  ready->etag = "\"" + HashHex(*ready->plain).substr(0, 24) + "\"";
  nodesReady = ready;
  return ready;
}

Response Center::Impl::listNodes(const Request& req, const std::string&) {
  auto ready = readyList();
  Response r;
  r.headers.push_back({"Cache-Control", "no-cache"});
  r.headers.push_back({"ETag", ready->etag});
  r.headers.push_back({"Vary", "Accept-Encoding"});
  const std::string& match = req.header("if-none-match");
  if (!match.empty() && (match == "*" || match.find(ready->etag) != std::string::npos)) {
    r.status = 304;
    return r;
  }
  if (AcceptsGzip(req)) {
    std::call_once(ready->gzOnce, [&] {
      ready->gz = std::make_shared<const std::string>(Gzip(*ready->plain, 1));
    });
  }
  if (AcceptsGzip(req) && !ready->gz->empty()) {
    r.shared = ready->gz;
    r.headers.push_back({"Content-Encoding", "gzip"});
  } else {
    r.shared = ready->plain;
  }
  return r;
}

bool Center::Impl::nodeKeyKnown(const std::string& hash) const {
  bool found = false;
  for (const auto& k : nodeKeyHashes) found |= SameSecret(k, hash);
  return found;
}

Response Center::Impl::announce(const Request& req, const std::string&) {
  const std::string key = bearer(req);
  if (key.empty() || nodeKeyHashes.empty()) return jsonError(401, "节点密钥无效");
  const std::string keyHash = HashHex(key);
  if (!nodeKeyKnown(keyHash)) return jsonError(401, "节点密钥无效");
  auto body = jsonBody(req);
  if (!body.ok()) return jsonError(400, body.error().text());
  auto n = report::NodeFromJson(*body);
  if (!n.ok()) return jsonError(400, "节点记录不对：" + n.error().text());
  if (auto st = report::ValidateAnnounced(*n); !st) return jsonError(400, st.error().text());
  // ASCII ids only: no id can pass for another one through look-alike
  // letters, invisible or direction marks.
  if (!PlainNodeId(n->ID)) {
    return jsonError(400, "节点 id 只能由 ASCII 字母、数字和 - _ . 组成（1 到 64 个字节，字母或数字开头）");
  }
  n->LastSeen = SysNow();
  const std::string id = lowerAscii(n->ID);
  // One node id belongs to the key that announced it first, for as long as
  // that key stays in the key file; one key holds a bounded number of ids.
  // The store decides, so that every process sharing it agrees.
  auto claim = nodeStore->ClaimNode(*n, keyHash, nodeKeyHashes, cfg.idsPerKey);
  if (!claim.ok()) {
    LogLine("center: " + claim.error().text());
    return jsonError(500, "中心存储出错");
  }
  if (*claim == NodeClaim::kTaken) return jsonError(403, "这个节点 id 已由另一个节点密钥登记");
  if (*claim == NodeClaim::kTooMany) {
    return jsonError(403, Format("这个节点密钥登记的节点 id 已达上限（%d 个）", cfg.idsPerKey));
  }
  std::string text = report::ToJson(*n).dump();
  {
    std::lock_guard<std::mutex> lock(nodesMu);
    nodes[id] = StoredNode{*n, keyHash};
    nodeJson[id] = std::move(text);
    nodesReady.reset();
  }
  return jsonReply(200, report::ToJson(*n));
}

std::optional<Account> Center::Impl::tokenAccount(const Request& req) {
  const std::string token = bearer(req);
  if (token.empty() || token.size() > 256) return std::nullopt;
  const SysTime now = SysNow();
  auto a = store->TokenAccount(HashHex(token), toNs(now), toNs(now + kTokenLife));
  if (!a.ok()) return std::nullopt;
  return *a;
}

Response Center::Impl::postReport(const Request& req, const std::string&) {
  if (req.tooLarge || req.body.size() > kMaxReport) {
    return jsonError(400, "报告太大：上限 1 MiB");
  }
  auto checked = CheckReport(req.body);
  if (!checked.ok()) return jsonError(400, checked.error().text());
  std::optional<int64_t> owner;
  if (auto a = tokenAccount(req)) owner = a->id;
  const SysTime now = SysNow();
  if (owner) {
    if (auto r = limited({{Format("report-account:%lld", static_cast<long long>(*owner)),
                           kReportsPerAccountHour, ns(hours(1))}})) {
      return *r;
    }
  } else {
    // Reports without an account: a few per network an hour, and a daily
    // budget of bytes for all of them together.
    if (auto r = limited({{"report-anon:" + AddressKey(clientIp(req)), cfg.anonReportsPerHour,
                           ns(hours(1))}})) {
      return *r;
    }
    auto within = nodeStore->Spend("report-anon-bytes", static_cast<int64_t>(req.body.size()),
                               cfg.anonBytesPerDay, ns(hours(24)), toNs(now));
    if (!within.ok()) return jsonError(500, "中心存储出错");
    if (!*within) return jsonError(429, "今天收到的匿名报告太多，请登录后再发布");
  }
  auto id = RandomToken(16);
  if (!id.ok()) return jsonError(500, "中心出错");
  if (auto st = store->PutReport(*id, req.body, checked->title, checked->kind,
                                 checked->verdictTitle, owner, toNs(now));
      !st) {
    LogLine("center: " + st.error().text());
    return jsonError(500, "中心存储出错");
  }
  return jsonReply(200, Json{{"url", "/r/" + *id}});
}

Response Center::Impl::reportJson(const Request&, const std::string& id) {
  if (!idText(id)) return jsonError(404, "没有这份报告");
  auto body = store->GetReport(id);
  if (!body.ok()) return jsonError(500, "中心存储出错");
  if (!*body) return jsonError(404, "没有这份报告");
  Response r;
  r.body = std::move(**body);
  return r;
}

Response Center::Impl::reportPage(const Request&, const std::string& id) {
  if (!idText(id)) return htmlReply(404, MessagePage("没有这份报告", "链接可能抄错了。"));
  auto body = store->GetReport(id);
  if (!body.ok()) return htmlReply(500, MessagePage("中心出错", "请稍后再试。"));
  if (!*body) return htmlReply(404, MessagePage("没有这份报告", "链接可能抄错了。"));
  return htmlReply(200, ReportPage(**body, "/api/reports/" + id));
}

Response Center::Impl::authStart(const Request& req, const std::string&) {
  auto body = jsonBody(req);
  if (!body.ok()) return jsonError(400, body.error().text());
  const std::string email = NormalEmail(textField(*body, "email"));
  if (email.empty()) return jsonError(400, "邮箱地址不对");
  // Keyed by the requester's network as well as by the address mailed to:
  // codes asked for a victim's address from elsewhere do not stop the
  // victim from getting one; the address's own cap only stops a flood from
  // many networks, and the global cap protects the mail server.
  const std::string who = AddressKey(clientIp(req));
  if (auto r = limited({{"code-from:" + who, kCodesPerIpHour, ns(hours(1))},
                        {"code-to:" + email + " from:" + who, kCodesPerRequesterToAddress,
                         ns(hours(1)), ns(seconds(cfg.codeGapSec))},
                        {"code-to:" + email, kCodesPerAddressHour, ns(hours(1))},
                        {"code-all", cfg.codesPerHour, ns(hours(1))}})) {
    return *r;
  }
  auto code = RandomCode();
  if (!code.ok()) return jsonError(500, "中心出错");
  const UnixNs expires = toNs(SysNow() + seconds(cfg.codeTtlSec));
  if (auto st = store->PutCode(email, HashHex(email + "\n" + *code), expires, kCodeTries); !st) {
    return jsonError(500, "中心存储出错");
  }
  Mail m;
  m.to = email;
  m.subject = "velmora 验证码 " + *code;
  m.body = Format(
      "你的 velmora 验证码是：%s\n\n%d 分钟内有效，只能用一次。\n"
      "如果不是你本人在登录，请忽略这封邮件。\n",
      code->c_str(), cfg.codeTtlSec / 60 > 0 ? cfg.codeTtlSec / 60 : 1);
  if (auto st = mailer->Send(m); !st) {
    LogLine("center: mail to " + email + " failed: " + st.error().text());
    store->DeleteCode(email).ok();
    return jsonError(502, "验证码邮件发不出去，请稍后再试");
  }
  return jsonReply(200, Json{{"sent", true}});
}

Response Center::Impl::authVerify(const Request& req, const std::string&) {
  auto body = jsonBody(req);
  if (!body.ok()) return jsonError(400, body.error().text());
  const std::string email = NormalEmail(textField(*body, "email"));
  if (email.empty()) return jsonError(400, "邮箱地址不对");
  std::string code = textField(*body, "code");
  // Blanks typed around or inside the code do not count.
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  std::string label = textField(*body, "label");
  if (label.size() > 200) label.resize(200);
  bool digits = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                  return c >= '0' && c <= '9';
                });
  // Tries per requester network and address: after the fifth this requester
  // waits for the code's lifetime; others, the owner of the address among
  // them, keep theirs.
  int triesLeft = 0;
  auto mayTry = nodeStore->Take({{"code-try:" + email + " from:" + AddressKey(clientIp(req)),
                              kTriesPerRequester, ns(seconds(cfg.codeTtlSec))}},
                            toNs(SysNow()), &triesLeft);
  if (!mayTry.ok()) return jsonError(500, "中心存储出错");
  if (!*mayTry) return jsonError(400, "验证码错的次数太多，已作废，请重新获取");
  auto check = store->CheckCode(email, HashHex(email + "\n" + (digits ? code : "x")),
                                toNs(SysNow()));
  if (!check.ok()) return jsonError(500, "中心存储出错");
  switch (*check) {
    case CodeCheck::kOk:
      break;
    case CodeCheck::kWrong:
      if (triesLeft == 0) return jsonError(400, "验证码错的次数太多，已作废，请重新获取");
      return jsonError(400, "验证码不对");
    case CodeCheck::kSpent:
      return jsonError(400, "验证码错的次数太多，已作废，请重新获取");
    case CodeCheck::kExpired:
      return jsonError(400, "验证码已过期，请重新获取");
    case CodeCheck::kNone:
      return jsonError(400, "验证码无效，请重新获取");
  }
  auto acct = store->AccountFor(email, toNs(SysNow()));
  if (!acct.ok()) return jsonError(500, "中心存储出错");
  auto token = RandomToken(32);
  if (!token.ok()) return jsonError(500, "中心出错");
  const SysTime now = SysNow();
  if (auto st = store->PutToken(HashHex(*token), acct->id, label, toNs(now),
                                toNs(now + kTokenLife));
      !st) {
    return jsonError(500, "中心存储出错");
  }
  return jsonReply(200, Json{{"token", *token}, {"email", acct->email}});
}

Response Center::Impl::authLogout(const Request& req, const std::string&) {
  const std::string token = bearer(req);
  if (token.empty() || token.size() > 256) return jsonError(401, "未登录");
  auto gone = store->DeleteToken(HashHex(token));
  if (!gone.ok()) return jsonError(500, "中心存储出错");
  if (!*gone) return jsonError(401, "未登录");
  return jsonReply(200, Json::object());
}

Response Center::Impl::authHandoff(const Request& req, const std::string&) {
  auto acct = tokenAccount(req);
  if (!acct) return jsonError(401, "登录已失效，请重新登录");
  auto secret = RandomToken(32);
  if (!secret.ok()) return jsonError(500, "中心出错");
  // The browser session this link opens ends with the token (logout).
  const Grant grant{acct->id, HashHex(bearer(req))};
  if (auto st = store->PutHandoff(HashHex(*secret), grant, toNs(SysNow() + kHandoffLife)); !st) {
    return jsonError(500, "中心存储出错");
  }
  return jsonReply(200, Json{{"url", "/h/" + *secret}});
}

Response Center::Impl::handoffLanding(const Request& req, const std::string& secret) {
  Response r;
  if (secret.size() > 256) {
    r = htmlReply(410, MessagePage("链接已失效", "这个链接已经用过或已过期，请从客户端重新打开「我的报告」。"));
  } else if (auto acct = store->TakeHandoff(HashHex(secret), toNs(SysNow())); !acct.ok()) {
    r = htmlReply(500, MessagePage("中心出错", "请稍后再试。"));
  } else if (!*acct) {
    r = htmlReply(410, MessagePage("链接已失效", "这个链接已经用过或已过期，请从客户端重新打开「我的报告」。"));
  } else {
    auto session = RandomToken(32);
    if (!session.ok() ||
        !store->PutSession(HashHex(*session), **acct, toNs(SysNow() + kSessionLife)).ok()) {
      r = htmlReply(500, MessagePage("中心出错", "请稍后再试。"));
    } else {
      const bool secure = req.tls || cfg.publicUrl.rfind("https://", 0) == 0;
      r = htmlReply(303, MessagePage("正在打开我的报告", ""));
      r.headers.push_back({"Location", "/me"});
      r.headers.push_back(
          {"Set-Cookie", Format("vm_session=%s; Path=/; Max-Age=%lld; HttpOnly; SameSite=Lax%s",
                                session->c_str(),
                                static_cast<long long>(duration_cast<seconds>(kSessionLife).count()),
                                secure ? "; Secure" : "")});
    }
  }
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

Response Center::Impl::myReports(const Request& req, const std::string&) {
  const std::string session = cookie(req, "vm_session");
  std::optional<Account> acct;
  if (!session.empty() && session.size() <= 256) {
    auto a = store->SessionAccount(HashHex(session), toNs(SysNow()));
    if (a.ok()) acct = *a;
  }
  Response r;
  if (!acct) {
    r = htmlReply(401, MessagePage("我的报告", "请在 velmora 客户端登录后，从那里打开「我的报告」。"));
  } else {
    auto list = store->ReportsOf(acct->id, kMyReportsShown);
    if (!list.ok()) {
      r = htmlReply(500, MessagePage("中心出错", "请稍后再试。"));
    } else {
      r = htmlReply(200, MyReportsPage(acct->email, *list));
    }
  }
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

Response Center::Impl::download(const Request&, const std::string& name) {
  if (cfg.dlDir.empty() || !PlainName(name)) return jsonError(404, "没有这个文件");
  const std::string path = cfg.dlDir + "/" + name;
  // Regular files only: no link out of the folder is followed, and a FIFO or
  // device does not block the worker in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return jsonError(404, "没有这个文件");
  struct stat sb{};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return jsonError(404, "没有这个文件");
  }
  Response r;
  r.fileFd = fd;
  r.fileSize = static_cast<uint64_t>(sb.st_size);
  auto ends = [&](const char* s) {
    std::string_view e = s;
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  r.contentType = ends(".json")                      ? "application/json"
                  : ends(".zip")                     ? "application/zip"
                  : ends(".tar.gz") || ends(".tgz")  ? "application/gzip"
                                                     : "application/octet-stream";
  r.headers.push_back({"Cache-Control", ends(".json") ? "no-cache" : "public, max-age=300"});
  return r;
}

std::string Center::Impl::clientIp(const Request& req) const {
  if (cfg.trustedProxies.empty() ||
      std::find(cfg.trustedProxies.begin(), cfg.trustedProxies.end(), req.clientIp) ==
          cfg.trustedProxies.end()) {
    return req.clientIp;
  }
  // The proxy appends the address it saw; what comes before it is the
  // client's own say and proves nothing.
  const std::string& xff = req.header("x-forwarded-for");
  size_t comma = xff.rfind(',');
  std::string last = xff.substr(comma == std::string::npos ? 0 : comma + 1);
  size_t b = last.find_first_not_of(" \t");
  size_t e = last.find_last_not_of(" \t");
  if (b == std::string::npos) return req.clientIp;
  last = last.substr(b, e - b + 1);
  return AddressKey(last).empty() ? req.clientIp : last;
}

std::optional<Response> Center::Impl::limited(const std::vector<Limit>& limits) {
  auto ok = nodeStore->Take(limits, toNs(SysNow()));
  if (!ok.ok()) {
    LogLine("center: " + ok.error().text());
    return jsonError(500, "中心存储出错");
  }
  if (!*ok) return jsonError(429, "请求太频繁，请稍后再试");
  return std::nullopt;
}

void Center::Impl::reloadNodes() {
  auto loaded = nodeStore->LoadNodes();
  if (!loaded.ok()) {
    LogLine("center: " + loaded.error().text());
    return;
  }
  std::map<std::string, StoredNode> fresh;
  for (auto& n : *loaded) fresh[lowerAscii(n.node.ID)] = std::move(n);
  std::lock_guard<std::mutex> lock(nodesMu);
  // The list's text (and what caches it) changes only when a node did.
  bool same = fresh.size() == nodes.size();
  for (auto a = fresh.begin(), b = nodes.begin(); same && a != fresh.end(); ++a, ++b) {
    same = a->first == b->first && a->second.keyHash == b->second.keyHash &&
           report::ToJson(a->second.node) == report::ToJson(b->second.node);
  }
  if (same) return;
  nodes = std::move(fresh);
  nodeJson.clear();  // each node's text is made again with the next list
  nodesReady.reset();
}

void Center::Impl::sweep() {
  const SysTime now = SysNow();
  if (auto st = store->Sweep(toNs(now), ns(kEventsKept)); !st) {
    LogLine("center: sweep: " + st.error().text());
  }
  if (cfg.anonKeepDays > 0) {
    auto gone = store->PruneAnonymousReports(toNs(now - hours(24) * cfg.anonKeepDays));
    if (!gone.ok()) LogLine("center: sweep: " + gone.error().text());
  }
  auto pruned = nodeStore->PruneNodes(toNs(now - kNodeForgotten));
  if (!pruned.ok()) {
    LogLine("center: sweep: " + pruned.error().text());
  } else if (*pruned > 0 && !sharedStore) {
    std::lock_guard<std::mutex> lock(nodesMu);
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (it->second.node.LastSeen && *it->second.node.LastSeen < now - kNodeForgotten) {
        nodeJson.erase(it->first);
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    nodesReady.reset();
  }
}

void Center::Impl::keep() {
  auto nextSweep = steady_clock::now();
  std::unique_lock<std::mutex> lock(keeperMu);
  while (!stopping) {
    if (steady_clock::now() >= nextSweep) {
      lock.unlock();
      sweep();
      lock.lock();
      nextSweep = steady_clock::now() + kSweepEvery;
    }
    if (sharedStore) {
      lock.unlock();
      reloadNodes();
      lock.lock();
    }
    keeperWake.wait_for(lock, sharedStore ? cfg.nodeRefresh : kSweepEvery,
                        [&] { return stopping; });
  }
}

Center::Center(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Center::~Center() { Stop(); }

int Center::port() const { return impl_->http ? impl_->http->port() : 0; }

void Center::Stop() {
  if (impl_ && impl_->http) {
    impl_->http->Stop();
    impl_->http.reset();
  }
  if (impl_ && impl_->keeper.joinable()) {
    {
      std::lock_guard<std::mutex> lock(impl_->keeperMu);
      impl_->stopping = true;
    }
    impl_->keeperWake.notify_all();
    impl_->keeper.join();
  }
}

Expected<std::unique_ptr<Center>> Center::Start(const Config& cfg) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  // Folders the center relies on are checked now, not at the first sign-in
  // or download.
  if (!cfg.mailDir.empty()) {
    std::string probe = cfg.mailDir + "/.probe-XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return Error::FromErrno("center: cannot write mail into --mail-dir " + cfg.mailDir, errno);
    ::close(fd);
    ::unlink(probe.c_str());
  }
  if (!cfg.dlDir.empty()) {
    struct stat sb{};
    if (::stat(cfg.dlDir.c_str(), &sb) != 0) {
      return Error::FromErrno("center: --dl-dir " + cfg.dlDir, errno);
    }
    if (!S_ISDIR(sb.st_mode)) return Error::New("center: --dl-dir " + cfg.dlDir + " is not a folder");
  }
  if (!cfg.dbUri.empty()) {
    // Each handler thread and the housekeeper can hold a connection at once;
    // the event threads never touch the store.
    auto st = Store::OpenPostgres(cfg.dbUri, cfg.handlerThreads + 1);
    if (!st.ok()) return st.error();
    impl->store = std::move(st).value();
    impl->nodeStore = impl->store;
    impl->sharedStore = true;
  } else {
    const std::string dbPath = cfg.dataDir + "/center.db";
    auto st = Store::Open(dbPath, true);
    if (!st.ok()) return st.error();
    // The database holds accounts and sign-in state: the service user's
    // only, also when an older version or a looser umask made it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string f = dbPath + suffix;
      if (::chmod(f.c_str(), 0600) != 0 && errno != ENOENT) {
        return Error::FromErrno("center: chmod " + f, errno);
      }
    }
    impl->store = std::move(st).value();
    auto nst = Store::Open(dbPath, false);
    if (!nst.ok()) return nst.error();
    impl->nodeStore = std::move(nst).value();
  }

  if (!cfg.nodeKeysFile.empty()) {
    auto text = readFile(cfg.nodeKeysFile);
    if (!text.ok()) return text.error();
    std::stringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string::npos || line[b] == '#') continue;
      size_t e = line.find_last_not_of(" \t\r");
      std::string key = line.substr(b, e - b + 1);
      if (key.size() < 16) {
        return Error::New("center: node keys must be at least 16 characters (" +
                          cfg.nodeKeysFile + ")");
      }
      impl->nodeKeyHashes.push_back(HashHex(key));
    }
  }
  auto loaded = impl->nodeStore->LoadNodes();
  if (!loaded.ok()) return loaded.error();
  for (auto& n : *loaded) {
    const std::string id = lowerAscii(n.node.ID);
    impl->nodeJson[id] = report::ToJson(n.node).dump();
    impl->nodes[id] = std::move(n);
  }

  if (!cfg.mailDir.empty()) {
    impl->mailer = DirMailer(cfg.mailDir, cfg.smtp.from.empty() ? "velmora <noreply@localhost>"
                                                                : cfg.smtp.from);
  } else {
    // Sign-ins never wait for the mail server: four senders work off a
    // queue, and the code is stored before the mail goes out.
    impl->mailer = QueuedMailer(SmtpMailer(cfg.smtp), 4, 1000);
  }

  HttpConfig hc;
  hc.host = cfg.listenHost;
  hc.port = cfg.listenPort;
  hc.maxBody = kMaxReport;
  hc.threads = cfg.threads;
  hc.handlerThreads = cfg.handlerThreads;
  hc.maxConns = cfg.maxConns;
  hc.log = cfg.log;
  hc.perIpConns = cfg.maxConnsPerIp;
  hc.headTimeoutSec = cfg.headTimeoutSec;
  // Hand-off secrets and the ids of share links stay out of the log.
  hc.hiddenPrefixes = {"/h/", "/r/", "/api/reports/"};
  if (!cfg.tlsCert.empty()) {
    auto cert = readFile(cfg.tlsCert);
    if (!cert.ok()) return cert.error();
    auto key = readFile(cfg.tlsKey);
    if (!key.ok()) return key.error();
    hc.certPem = std::move(cert).value();
    hc.keyPem = std::move(key).value();
  }
  Impl* raw = impl.get();
  // JSON answers of some size go out compressed to clients that ask.
  auto compressed = [](const Request& req, Response r) {
    if (r.fileFd < 0 && !r.shared && r.body.size() >= 1024 &&
        r.contentType.rfind("application/json", 0) == 0 && AcceptsGzip(req)) {
      std::string gz = Gzip(r.body);
      if (!gz.empty()) {
        r.body = std::move(gz);
        r.headers.push_back({"Content-Encoding", "gzip"});
        r.headers.push_back({"Vary", "Accept-Encoding"});
      }
    }
    return r;
  };
  Handlers handlers;
  handlers.quick = [raw, compressed](const Request& req) -> std::optional<Response> {
    std::optional<Response> r = raw->dispatch(req, true);
    if (r) r = compressed(req, std::move(*r));
    return r;
  };
  handlers.slow = [raw, compressed](const Request& req) {
    return compressed(req, *raw->dispatch(req, false));
  };
  auto http = HttpServer::Start(hc, std::move(handlers));
  if (!http.ok()) return http.error();
  impl->http = std::move(http).value();
  impl->keeper = std::thread([raw] { raw->keep(); });
  return std::unique_ptr<Center>(new Center(std::move(impl)));
}

}  // namespace velmora::center
