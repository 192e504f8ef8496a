/*
 * Judges UDP in two steps per direction, download first: UDP/443 against the fastest other UDP
 * port, then all UDP results together against TCP. The first finding ends the search, so an upload
 * finding is not reported once download has one. Both steps cap what UDP could reach at the send
 * rate, so a low pace is not read as a throttle.
 */
#include "analysis/udp_beside_tcp.h"

#include <algorithm>

#include "base/format.h"

namespace velmora::analysis {

namespace {

// Failed and zero-rate tests drop out here, so they neither count toward minUdpPorts nor pull down
// the lowest rate.
bool usable(const Result& r) { return r.Reach == measure::Reach::kOk && r.Mbps > 0; }

// The upper middle of a set of rates.
double middle(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Below this share of what it could reach, a UDP test is slow.
constexpr double kSlowShare = 0.5;

}  // namespace

std::optional<Verdict> JudgeUdpBesideTcp(const std::vector<Result>& results, double sendMbps,
                                         size_t minUdpPorts) {
  for (const char* dir : {"down", "up"}) {
    std::vector<const Result*> udp;
    std::vector<double> tcpRates, udpRates;
    for (const auto& r : results) {
      if (!usable(r) || r.Dir != dir) continue;
      if (r.Proto == "udp") {
        udp.push_back(&r);
        udpRates.push_back(r.Mbps);
      } else if (r.Proto == "tcp") {
        tcpRates.push_back(r.Mbps);
      }
    }
    if (udp.empty()) continue;
    const char* dirWord = std::string(dir) == "down" ? "下行" : "上行";
    auto evidence = [&](Verdict& v) {
      for (const auto* r : udp)
        v.AddEvidence(Format("UDP/%d %s %.1f Mbps", r->Port, dirWord, r->Mbps));
      for (const auto& r : results) {
        if (usable(r) && r.Dir == dir && r.Proto == "tcp") {
          v.AddEvidence(Format("TCP/%d %s %.1f Mbps", r.Port, dirWord, r.Mbps));
        }
      }
      v.AddEvidence(Format("UDP 按每项 %.1f Mbps 发送（设定的总速率分到每条流的份额）", sendMbps));
    };

    // UDP/443 slow while another UDP port is not.
    const Result* quic = nullptr;
    const Result* best = nullptr;
    for (const auto* r : udp) {
      if (r->Port == 443) {
        quic = r;
      } else if (best == nullptr || r->Mbps > best->Mbps) {
        best = r;
      }
    }
    // With 443 at 20, another port at 90 and sending at 50, the limit is 25, so 443 is slow; 20 is
    // not below 18, a fifth of 90, so confidence stays medium. A sendMbps of 0 or less lifts the
    // cap.
    if (quic && best &&
        quic->Mbps < kSlowShare * std::min(best->Mbps, sendMbps > 0 ? sendMbps : best->Mbps)) {
      Facts f;
      f.Set("dir", dirWord)
          .Set("slow", quic->Mbps)
          .Set("other", best->Port)
          .Set("fast", best->Mbps);
      Verdict v = Say(Reason::kUdpQuicPort, f,
                      quic->Mbps < 0.2 * best->Mbps ? Confidence::kHigh : Confidence::kMedium);
      evidence(v);
      return v;
    }

    // Every UDP port alike slow beside the TCP of the same direction.
    if (tcpRates.empty() || udp.size() < minUdpPorts) continue;
    const double tcp = middle(tcpRates);
    const double reach = sendMbps > 0 ? std::min(sendMbps, tcp) : tcp;
    const auto [lo, hi] = std::minmax_element(udpRates.begin(), udpRates.end());
    // The fastest port must miss half of reach, and the rates must lie within 1.5 times of each
    // other; otherwise UDP is not slow as a whole.
    if (*hi >= kSlowShare * reach || *hi > 1.5 * *lo) continue;
    const double level = middle(udpRates);
    Facts f;
    f.Set("dir", dirWord).Set("slow", level).Set("tcp", tcp).Set("n", static_cast<int>(udp.size()));
    Verdict v =
        Say(Reason::kUdpWhole, f, level < 0.2 * reach ? Confidence::kHigh : Confidence::kMedium);
    evidence(v);
    return v;
  }
  return std::nullopt;
}

}  // namespace velmora::analysis
