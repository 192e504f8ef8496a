// ICMP ping of a node (IPv4), with loss and round-trip statistics.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "measure/measure.h"

namespace velmora::measure {

struct PingResult {
  int Sent = 0;
  int Recv = 0;
  double LossPct = 0;
  double MinMs = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  double MdevMs = 0;
  bool Unsupported = false;
  // The host's name did not resolve, so nothing was sent. Not serialised
  // (Sent 0 and Err say it).
  bool Unresolved = false;
  std::string Err;

  // One line for the result row.
  std::string Explain() const;
};

Json ToJson(const PingResult& p);
// The reverse of ToJson; lenient, for documents from outside.
PingResult ReadPing(const Json& j);

// "measure: 本机不支持发送 ICMP": no ICMP socket can be opened on this machine.
extern const Error& ErrICMPUnsupported;

// The probe payload of every echo request.
inline constexpr char kIcmpPayload[] = "velmora!";

// Wrapped by every failure to turn a host name into an address.
extern const Error ErrUnresolved;

// One IPv4 address of host (network byte order); IPv6-only hosts fail.
Expected<uint32_t> resolve4(const Context& ctx, const std::string& host);
std::string ipString(uint32_t addrBE);

// Round-trip times in ms of the replies, in send order.
Expected<std::vector<double>> icmpEcho(const Context& ctx, const std::string& host, int count,
                                       Duration timeout);
// count <= 0 means 4, timeout <= 0 means 2 s.
PingResult PingICMP(const Context& ctx, const std::string& host, int count, Duration timeout);
// The statistics of a list of replies out of `count` requests.
PingResult pingStats(int count, const std::vector<double>& rtts);

}  // namespace velmora::measure
