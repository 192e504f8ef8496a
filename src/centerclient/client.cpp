#include "centerclient/client.h"

#include <nlohmann/json.hpp>

#include "base/fold.h"
#include "base/format.h"
#include "transfer/curl.h"

namespace velmora::center {

std::string CutSlashes(std::string_view c) {
  while (!c.empty() && c.back() == '/') c.remove_suffix(1);
  return std::string(c);
}

std::string BaseForm(std::string_view c) { return CutSlashes(TrimSpace(c)); }

bool SameCenter(std::string_view a, std::string_view b) { return EqualFold(BaseForm(a), BaseForm(b)); }

namespace {

Expected<Response> exchange(const Client& c, const Context& ctx, curl::Request req, bool readBody,
                            size_t cap) {
  curl::Setup s;
  s.caFile = c.caFile;
  s.connectTimeout = req.limit > Duration::zero() ? std::min<Duration>(req.limit, seconds(15)) : seconds(15);
  curl::Client client(s);
  Response out;
  req.onBody = [&](std::string_view data) {
    if (!readBody) return false;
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
  curl::Request req;
  req.url = url;
  req.limit = limit;
  return exchange(*this, ctx, std::move(req), readBody, cap);
}

Expected<Response> Client::PostJSON(const Context& ctx, const std::string& url,
                                    const std::string& body, const std::string& token,
                                    Duration limit, size_t cap) const {
  curl::Request req;
  req.url = url;
  req.post = true;
  req.body = body;
  req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  req.limit = limit;
  return exchange(*this, ctx, std::move(req), true, cap);
}

Expected<std::string> PublishReport(const Client& c, const Context& ctx, const std::string& base,
                                    const std::string& body, const std::string& token,
                                    Duration limit) {
  auto r = c.PostJSON(ctx, base + "/api/reports", body, token, limit);
  if (!r) return r.error();
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("url");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      return base + it->get<std::string>();
    }
  }
  return Error::New(FailureText(*r));
}

std::string FailureText(const Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return Format("中心返回 %s", r.status.c_str());
}

}  // namespace velmora::center
