// The requester's address and the rate limits.
#include "center/http/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "center/http/reply.h"

namespace velmora::center {

// Settles which address a request is counted under and whether its rate limits are used up. The
// forwarded header counts only when the direct peer is a listed proxy, and the peer's address is
// the fallback when the last hop is no address. AddressKey serves there just as a parse test: the
// hop's own text is returned, not the key.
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
  // A store failure also refuses the request, so nothing passes uncounted.
  if (!ok.ok()) return storeFailed(ok.error());
  if (!*ok) return jsonError(429, "请求太频繁，请稍后再试");
  return std::nullopt;
}

std::string AddressKey(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return "ip4:" + ip;
  in6_addr v6{};
  std::string text = ip;
  // inet_pton rejects a zone suffix, so fe80::1%eth0 is parsed as fe80::1.
  if (size_t pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // zone
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string("ip4:") + buf;
  }
  // Clearing the low 64 bits turns 2001:db8:1:2:3:4:5:6 into ip6:2001:db8:1:2::/64.
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::string("ip6:") + buf + "/64";
}

}  // namespace velmora::center
