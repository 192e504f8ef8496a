// The center's routing table.
#include "center/http/routes.h"

#include <string_view>

#include "center/downloads.h"
#include "center/http/reply.h"

namespace velmora::center {

namespace {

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
  if (it == req.headers.end())
    return site.empty() ? false : site != "same-origin" && site != "none";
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

struct Route {
  const char* method;
  const char* path;  // exact, or a prefix when it ends in "/"
  Response (*handle)(Router::Parts&, const Request&, const std::string& rest);
  // Waits on nothing (no store, file or mail): answered on the event
  // thread. The rest runs on the handler pool.
  bool quick = false;
  // Draws a page of a stored document: answered on the pool for heavy
  // work, beside the store's requests rather than in front of them.
  bool heavy = false;
};

using P = Router::Parts;
using R = const Request&;
using S = const std::string&;

const Route kRoutes[] = {
    {"GET", "/", [](P& p, R q, S s) { return p.nodes.Index(q, s); }, true},
    {"GET", "/api/nodes", [](P& p, R q, S s) { return p.nodes.List(q, s); }, true},
    {"POST", "/api/nodes/announce", [](P& p, R q, S s) { return p.nodes.Announce(q, s); }},
    {"POST", "/api/reports", [](P& p, R q, S s) { return p.reports.Post(q, s); }},
    {"GET", "/api/reports/", [](P& p, R q, S s) { return p.reports.Document(q, s); }},
    {"GET", "/r/", [](P& p, R q, S s) { return p.reports.Page(q, s); }, false, true},
    {"POST", "/api/auth/start", [](P& p, R q, S s) { return p.accounts.Start(q, s); }},
    {"POST", "/api/auth/verify", [](P& p, R q, S s) { return p.accounts.Verify(q, s); }},
    {"POST", "/api/auth/logout", [](P& p, R q, S s) { return p.accounts.Logout(q, s); }},
    {"POST", "/api/auth/handoff", [](P& p, R q, S s) { return p.accounts.Handoff(q, s); }},
    {"GET", "/h/", [](P& p, R q, S s) { return p.accounts.Landing(q, s); }},
    {"GET", "/me", [](P& p, R q, S s) { return p.accounts.MyReports(q, s); }},
    {"GET", "/dl/", [](P& p, R, S s) { return Download(p.cfg.dlDir, s); }},
};

}  // namespace

std::optional<Response> Router::Dispatch(const Request& req, bool onEventThread) {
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
      if (foreignOrigin(req, parts_.cfg.publicUrl))
        return jsonError(403, "不接受来自其他网站的请求");
      if (!jsonContent(req)) return jsonError(415, "请求内容应为 application/json");
    }
    if (onEventThread && !r.quick) return std::nullopt;
    return r.handle(parts_, req, rest);
  }
  if (pathKnown) {
    Response r = jsonError(405, "不支持这个请求方法");
    r.headers.push_back({"Allow", allow});
    return r;
  }
  return jsonError(404, "没有这个地址");
}

Handlers Router::ServerHandlers() {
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
  handlers.heavy = [](const Request& req) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const Route& r : kRoutes) {
      if (!r.heavy || method != r.method) continue;
      const std::string_view p = r.path;
      if (req.path.size() > p.size() && req.path.compare(0, p.size(), p) == 0) return true;
    }
    return false;
  };
  handlers.quick = [this, compressed](const Request& req) -> std::optional<Response> {
    std::optional<Response> r = Dispatch(req, true);
    if (r) r = compressed(req, std::move(*r));
    return r;
  };
  handlers.slow = [this, compressed](const Request& req) {
    return compressed(req, *Dispatch(req, false));
  };
  return handlers;
}

}  // namespace velmora::center
