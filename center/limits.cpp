// The requester's address and the rate limits.
#include "center/limits.h"

#include <algorithm>

#include "center/reply.h"

namespace velmora::center {

std::string Limits::ClientIp(const Request& req) const {
  if (cfg_.trustedProxies.empty() ||
      std::find(cfg_.trustedProxies.begin(), cfg_.trustedProxies.end(), req.clientIp) ==
          cfg_.trustedProxies.end()) {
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

std::optional<Response> Limits::Limited(const std::vector<Limit>& limits) {
  auto ok = counters_.Take(limits, toNs(SysNow()));
  if (!ok.ok()) {
    LogLine("center: " + ok.error().text());
    return jsonError(500, "中心存储出错");
  }
  if (!*ok) return jsonError(429, "请求太频繁，请稍后再试");
  return std::nullopt;
}

}  // namespace velmora::center
