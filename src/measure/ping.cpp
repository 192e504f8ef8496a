/*
 * Sends ICMP echo requests one at a time and turns the replies into loss and round-trip figures.
 * PingICMP settles the defaults, icmpEcho resolves the host, opens the socket and collects the
 * times, and pingStats reduces them. Set-up failures come back as errors, which PingICMP sorts
 * into the flags of the result; a lost reply is no error and only leaves the list of times
 * shorter.
 */
#include "measure/ping.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/socket_api.h"
#include "platform/icmp.h"

namespace velmora::measure {

const Error& ErrICMPUnsupported = platform::kErrIcmpUnsupported;
const Error ErrUnresolved = Error::New("measure: 主机名解析失败");

namespace {

const Error kErrOnlyV4 = Error::New("measure: ICMP 目前只支持 IPv4");
const Error kErrNoV4 = Error::New("measure: 没有解析到 IPv4 地址");

// A mapped address (::ffff:a.b.c.d) keeps its IPv4 part in the last four bytes, already in network
// order, so they are copied without a swap.
std::optional<uint32_t> v4Of(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v;
    std::memcpy(&v, a.s6_addr + 12, 4);
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::string ipString(uint32_t addrBE) {
  char b[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = addrBE;
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

Expected<uint32_t> resolve4(const Context& ctx, const std::string& host) {
  (void)ctx;  // the system resolver cannot be interrupted
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr;
  std::string h = host;
  // "[::1]" becomes "::1", since inet_pton takes no brackets.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (auto m = v4Of(v6)) return *m;
    // Does not wrap ErrUnresolved: an IPv6 literal is a known address, not a name that failed to
    // resolve.
    return kErrOnlyV4;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::WithCause("lookup " + host + ": " + gai_strerror(rc), ErrUnresolved);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET)
      return reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    if (ai->ai_family == AF_INET6) {
      if (auto m = v4Of(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)) return *m;
    }
  }
  return Error::WithCause(kErrNoV4.text(), ErrUnresolved);
}

Expected<std::vector<double>> icmpEcho(const Context& ctx, const std::string& host, int count,
                                       Duration timeout) {
  auto dest = resolve4(ctx, host);
  if (!dest.ok()) return dest.error();
  auto sock = platform::IcmpSocket::Open();
  if (!sock.ok()) return sock.error();
  // Eight bytes: the text without its terminating zero.
  const auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kIcmpPayload), 8);
  std::vector<double> rtts;
  for (int i = 0; i < count; ++i) {
    if (ctx.Done()) break;
    TimePoint t0 = Clock::now();
    auto seq = (*sock)->SendEcho(*dest, 0, payload);
    if (seq.ok()) {
      auto a = (*sock)->Await(*seq, t0 + timeout, nullptr);
      // Any other answer, or a reply from another address, adds no time and so counts as lost, as
      // does a failed send.
      if (a.kind == platform::IcmpAnswer::kEchoReply && a.from == *dest) {
        rtts.push_back(
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()) /
            1000.0);
      }
    }
    // No pause follows the last request: 4 requests wait 3 times, 600 ms in all.
    if (i + 1 < count) (void)ctx.SleepFor(milliseconds(200));
  }
  return rtts;
}

// count must be above zero because it divides; PingICMP sees to that. With 4 sent and 3 times, the
// loss is 25%.
PingResult pingStats(int count, const std::vector<double>& rtts) {
  PingResult p;
  p.Sent = count;
  p.Recv = static_cast<int>(rtts.size());
  p.LossPct = Round2(static_cast<double>(count - p.Recv) / count * 100);
  // Without replies the times stay 0; min_element would return end(), which must not be
  // dereferenced.
  if (rtts.empty()) return p;
  double sum = 0;
  for (double r : rtts) sum += r;
  double mean = sum / static_cast<double>(rtts.size());
  double sq = 0;
  for (double r : rtts) sq += (r - mean) * (r - mean);
  p.MinMs = Round2(*std::min_element(rtts.begin(), rtts.end()));
  p.MaxMs = Round2(*std::max_element(rtts.begin(), rtts.end()));
  p.AvgMs = Round2(mean);
  // Divides by the number of replies, not one less: 10 and 14 ms give a mean of 12, squares
  // summing to 8, and a deviation of 2.
  p.MdevMs = Round2(std::sqrt(sq / static_cast<double>(rtts.size())));
  return p;
}

PingResult PingICMP(const Context& ctx, const std::string& host, int count, Duration timeout) {
  if (count <= 0) count = 4;
  if (timeout <= Duration::zero()) timeout = seconds(2);
  auto r = icmpEcho(ctx, host, count, timeout);
  if (!r.ok() && r.error().Is(ErrICMPUnsupported)) {
    PingResult p;
    p.Unsupported = true;
    return p;
  }
  if (!r.ok()) {
    // icmpEcho fails only before its first request: nothing went out.
    PingResult p;
    p.Unresolved = r.error().Is(ErrUnresolved);
    p.Err = r.error().text();
    return p;
  }
  return pingStats(count, *r);
}

std::string PingResult::Explain() const {
  // Both flags come with Sent 0, so they must be tested before the plain "not sent" line.
  if (Unresolved) return "主机名解析失败，未发送 ICMP";
  if (Unsupported) return "本机无法发送 ICMP（权限或平台限制），未做 ping";
  if (Sent == 0) return "未发送";
  if (Recv == 0) return "ICMP 全部无响应：可能被路径或安全组过滤，不代表主机不在线";
  if (LossPct > 0) return Format("%d/%d 回包，丢包 %.0f%%", Recv, Sent, LossPct);
  return Format("%d/%d 回包，平均 %.1f ms", Recv, Sent, AvgMs);
}

}  // namespace velmora::measure
