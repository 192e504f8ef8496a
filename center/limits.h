// Who is asking, and whether they may: the requester's address behind
// trusted proxies, and the rate limits counted in the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "center/center.h"
#include "center/http.h"
#include "center/store.h"

namespace velmora::center {

class Limits {
 public:
  Limits(const Config& cfg, Store& counters) : cfg_(cfg), counters_(counters) {}
  // The address a request came from: the peer, or the address a trusted
  // proxy in front of us names as the last hop of X-Forwarded-For.
  std::string ClientIp(const Request& req) const;
  // None when the store allowed and recorded the events; otherwise the
  // answer to give (429, or 500 when the store failed).
  std::optional<Response> Limited(const std::vector<Limit>& limits);

 private:
  const Config& cfg_;
  Store& counters_;
};

}  // namespace velmora::center
