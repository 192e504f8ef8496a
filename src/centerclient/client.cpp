/*
 * Talks HTTP to a center: plain GET and JSON POST, the node list and report publishing. The
 * request functions each fill in a transfer request and hand it to exchange, which adds the
 * redirect, certificate and connect settings, collects the body up to a cap and returns code,
 * status and body. A reply with an HTTP error code is still a Response; an Expected error from
 * exchange means the transfer itself failed. Node lists are also kept in a process-wide cache
 * guarded by a mutex, so that an unchanged list need not be sent again.
 */
#include "centerclient/client.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fold.h"
#include "base/format.h"
#include "transfer/curl.h"

namespace velmora::centerclient {

std::string CutSlashes(std::string_view c) {
  while (!c.empty() && c.back() == '/') c.remove_suffix(1);
  return std::string(c);
}

// Blanks go first, since a trailing blank would otherwise shield the slash before it: "host/ "
// becomes "host".
std::string BaseForm(std::string_view c) { return CutSlashes(TrimSpace(c)); }

bool SameCenter(std::string_view a, std::string_view b) {
  return EqualFold(BaseForm(a), BaseForm(b));
}

namespace {

// A report's address as a center gives it: a path of printable ASCII (no
// space, no control character), so it can be printed and opened as it is.
bool plainPath(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.size() > 512) return false;
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they miss the
  // lower bound, as positive ones the upper.
  return std::all_of(p.begin(), p.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

constexpr int kMaxRedirects = 5;

// The client is built anew for each call and used on the spot, which lets the body callback refer
// to locals here.
Expected<Response> exchange(const Client& c, const Context& ctx, transfer::Request req,
                            bool readBody, size_t cap) {
  req.maxRedirects = kMaxRedirects;
  transfer::Setup s;
  s.caFile = c.caFile;
  // Never longer than the request's own limit: 5 seconds gives 5, 30 gives 15. A limit of zero or
  // less falls back to 15 rather than becoming the timeout.
  s.connectTimeout =
      req.limit > Duration::zero() ? std::min<Duration>(req.limit, seconds(15)) : seconds(15);
  transfer::Client client(s);
  Response out;
  req.onBody = [&](std::string_view data) {
    if (!readBody) return false;
    // The body never grows past cap, so this cannot wrap below zero. With cap 10 and 8 bytes held,
    // a block of 5 adds 2 and sets cut; a body of exactly cap bytes is not marked as cut.
    size_t room = cap - out.body.size();
    out.body.append(data.substr(0, room));
    if (data.size() > room) {
      out.cut = true;
      return false;
    }
    return true;
  };
  auto reply = client.Do(ctx, req);
  if (!reply) return reply.error();
  out.code = reply->code;
  out.status = reply->status;
  return out;
}

}  // namespace

Expected<Response> Client::Get(const Context& ctx, const std::string& url, Duration limit,
                               bool readBody, size_t cap) const {
  transfer::Request req;
  req.url = url;
  req.limit = limit;
  return exchange(*this, ctx, std::move(req), readBody, cap);
}

Expected<Response> Client::PostJSON(const Context& ctx, const std::string& url,
                                    const std::string& body, const std::string& token,
                                    Duration limit, size_t cap) const {
  transfer::Request req;
  req.url = url;
  req.post = true;
  req.body = body;
  req.headers.push_back("Content-Type: application/json");
  // An empty token means an anonymous request, with no Authorization header at all.
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  req.limit = limit;
  return exchange(*this, ctx, std::move(req), true, cap);
}

namespace {

// The last node list per URL with its ETag.
struct ListCache {
  // Guards byUrl; hold it for each lookup and change.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> byUrl;  // url -> etag, body
};

ListCache& listCache() {
  // Allocated once and never freed, so the cache stays usable by threads still running while
  // static objects are destroyed at exit.
  static ListCache* c = new ListCache;
  return *c;
}

std::string trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

// Sends the ETag of the cached list, if there is one, and answers a 304 with the cached body
// dressed as a 200, so callers need not know about the cache.
Expected<Response> GetNodeList(const Client& c, const Context& ctx, const std::string& base,
                               Duration limit, size_t cap) {
  const std::string url = base + "/api/nodes";
  std::string etag, cachedBody;
  {
    // Tag and body are copied out and the lock released before the transfer, so a slow center does
    // not block other callers.
    std::lock_guard<std::mutex> lock(listCache().mu);
    auto it = listCache().byUrl.find(url);
    if (it != listCache().byUrl.end()) std::tie(etag, cachedBody) = it->second;
  }
  transfer::Request req;
  req.url = url;
  req.limit = limit;
  req.acceptGzip = true;
  if (!etag.empty()) req.headers.push_back("If-None-Match: " + etag);
  std::string gotTag;
  req.onHeader = [&](std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) gotTag.clear();  // a redirect's headers do not count
    // Header names are case-insensitive, hence the folded comparison. The rest of the line still
    // carries its line end, which trimmed removes.
    if (line.size() > 5 && EqualFold(line.substr(0, 5), "etag:")) gotTag = trimmed(line.substr(5));
  };
  auto r = exchange(c, ctx, std::move(req), true, cap);
  if (!r) return r;
  // Uses the copy taken before the request, so it does not matter if another thread has cleared
  // the entry since.
  if (r->code == 304 && !etag.empty()) {
    r->code = 200;
    r->status = "200 OK";
    r->body = std::move(cachedBody);
    return r;
  }
  std::lock_guard<std::mutex> lock(listCache().mu);
  // A cut body must not be stored: a later 304 would bring the partial list back as if it were
  // whole.
  if (r->code == 200 && !r->cut && !gotTag.empty()) {
    // Keeps the map to eight entries by emptying it when full; the cost is a full download next
    // time.
    if (listCache().byUrl.size() >= 8) listCache().byUrl.clear();
    listCache().byUrl[url] = {gotTag, r->body};
  } else {
    // A reply that cannot be cached also drops the old entry. A failed transfer returned earlier
    // and leaves it in place.
    listCache().byUrl.erase(url);
  }
  return r;
}

Expected<std::string> PublishReport(const Client& c, const Context& ctx, const std::string& base,
                                    const std::string& body, const std::string& token,
                                    Duration stall) {
  transfer::Request req;
  req.url = base + "/api/reports";
  req.post = true;
  req.body = body;
  req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  // A large report on a slow line may take long, so the upload is bounded by a minimum speed over
  // the stall time; no total limit is set here.
  req.lowSpeedBytes = kPublishLowSpeed;
  req.lowSpeedTime = stall;
  auto r = exchange(c, ctx, std::move(req), true, kReplyCap);
  // The center named in Chinese first, the transfer's own text after it.
  if (!r) return Error::WithCause("连不上中心 " + base + "：" + r.error().text(), r.error());
  // The body decides the outcome: a non-empty url string means the report was published, and
  // anything else ends in FailureText.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("url");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      const std::string path = it->get<std::string>();
      // Checked before joining, as the result is meant to be printed and opened unchanged.
      if (plainPath(path)) return base + path;
      return Error::New("中心返回的报告地址不可用：" + PeerText(Utf8Prefix(path, 200)));
    }
  }
  return Error::New(FailureText(*r));
}

// Prefers the center's own error string, cut to 500 and escaped. A body that is not JSON, or has
// no such text, falls back to the status line.
std::string FailureText(const Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      // Shown in a terminal and a page as it is: no escape sequence of the
      // center's reaches either.
      return PeerText(Utf8Prefix(it->get<std::string>(), 500));
    }
  }
  return Format("中心返回 %s", r.status.c_str());
}

}  // namespace velmora::centerclient
