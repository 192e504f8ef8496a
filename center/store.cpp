// What both stores share, and the rules for node ids and address keys.
#include "center/store.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "center/secrets.h"
#include "center/store_detail.h"
#include "report/node.h"

namespace velmora::center {

namespace detail {

// Converts nodes to and from stored rows, judges sign-in codes, and settles the form of node ids
// and rate-limit keys. A node's last-seen time travels beside its JSON record, not inside it, and
// is put back on reading. A node without one is written as 0 and reads back as the Unix epoch.
std::pair<std::string, UnixNs> NodeRow(const report::Node& n) {
  report::Node rec = n;
  UnixNs seen = n.LastSeen ? n.LastSeen->time_since_epoch().count() : 0;
  rec.LastSeen.reset();
  return {report::ToJson(rec).dump(), seen};
}

std::optional<report::Node> NodeFromRow(const std::string& record, UnixNs seen) {
  report::Json j = report::Json::parse(record, nullptr, false);
  auto n = report::NodeFromJson(j);
  if (!n.ok()) return std::nullopt;
  n->LastSeen = SysTime(std::chrono::nanoseconds(seen));
  return std::move(n).value();
}

bool Holds(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

CodeCheck Judge(const std::string& want, UnixNs expires, int64_t tries, const std::string& given,
                UnixNs now) {
  // Expiry and spent tries are settled before the comparison, so even the right code fails then.
  if (now >= expires) return CodeCheck::kExpired;
  if (tries <= 0) return CodeCheck::kSpent;
  if (SameSecret(want, given)) return CodeCheck::kOk;
  // tries still includes this attempt: a wrong code with 2 left gives kWrong, with 1 left kSpent.
  // Judge only decides; the caller must record the used try.
  return tries > 1 ? CodeCheck::kWrong : CodeCheck::kSpent;
}

}  // namespace detail

bool PlainNodeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  // Rules out ids such as "." and "..", which the character check below would accept.
  if (!alnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string AddressKey(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return "ip4:" + ip;
  in6_addr v6{};
  std::string text = ip;
  // inet_pton takes no zone suffix, so "fe80::1%eth0" is cut to "fe80::1".
  if (size_t pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // zone
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string("ip4:") + buf;
  }
  // Clears the lower 64 bits: "2001:db8:1:2:3:4:5:6" becomes "ip6:2001:db8:1:2::/64".
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::string("ip6:") + buf + "/64";
}

}  // namespace velmora::center
