// Who is asking, and whether they may: the requester's address behind
// trusted proxies, and the rate limits counted in the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "center/center.h"
#include "center/http/http.h"
#include "center/store/store.h"

namespace velmora::center {

// The rate-limit key of a client address: an IPv4 address whole (also when
// written IPv4-mapped), an IPv6 address by its /64, which one subscriber
// usually holds whole. "" for text that is no address.
std::string AddressKey(const std::string& ip);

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
