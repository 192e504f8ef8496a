#include "measure/tcpstat.h"

#include <algorithm>

#include "base/format.h"
#include "base/portlabel.h"
#include "measure/tcpinfo_v0.h"

namespace velmora::measure {
namespace {

// Retransmitted share of the segments sent, in percent, when it can be told.
std::optional<double> retransShare(const TCPStat& s) {
  if (s.BytesOut == 0 || s.MSS == 0) return std::nullopt;
  // An estimate from whole segments: 1448000 bytes at an MSS of 1448 make 1000, so 5 retransmits
  // give 0.5. Less than one segment rounds to 0, which must not become the divisor.
  uint64_t segs = s.BytesOut / s.MSS;
  if (segs == 0) return std::nullopt;
  return static_cast<double>(s.Retrans) * 100 / static_cast<double>(segs);
}

}  // namespace

std::optional<TCPStat> tcpStat(Stream& s) {
  TcpConn* tcp = s.Tcp();  // under TLS, the socket beneath it
  if (tcp == nullptr) return std::nullopt;
  auto c = ReadKernelCounters(tcp->fd());
  if (!c) return std::nullopt;
  TCPStat st;
  st.RTTMs = c->rttUs / 1000.0;
  st.MinRTTMs = c->minRttUs / 1000.0;
  st.Retrans = c->retransSegs;
  st.Cwnd = c->cwndSegs;
  st.CwndBytes = c->cwndBytes;
  st.MSS = c->mss;
  st.BytesOut = c->bytesOut;
  if (!plausible(st)) return std::nullopt;
  return st;
}

bool plausible(const TCPStat& s) {
  // An MSS of 0 passes as unknown.
  return s.RTTMs >= 0 && s.RTTMs < 60000 && s.MinRTTMs >= 0 && s.MinRTTMs < 60000 &&
         s.Retrans < 10000000 && (s.MSS == 0 || (s.MSS >= 128 && s.MSS <= 65535));
}

void merge(TCPStat& t, const TCPStat& s) {
  t.Streams += 1;
  t.Retrans += s.Retrans;
  t.BytesOut += s.BytesOut;
  t.MSS = std::max(t.MSS, s.MSS);
  t.CwndBytes = std::max(t.CwndBytes, s.CwndBytes);
  t.RTTMs = std::max(t.RTTMs, s.RTTMs);
  // The tightest known window wins, and zeros are skipped: 10, 0 and 4 fold to 4. MinRTTMs follows
  // the same rule.
  if (t.Cwnd == 0 || (s.Cwnd != 0 && s.Cwnd < t.Cwnd)) t.Cwnd = s.Cwnd;
  if (t.MinRTTMs == 0 || (s.MinRTTMs > 0 && s.MinRTTMs < t.MinRTTMs)) t.MinRTTMs = s.MinRTTMs;
}

std::string Line(const TCPStat& s) {
  std::string out = Format("内核计数：重传 %u", s.Retrans);
  // A share that rounds to nothing reads as less than the last digit shown.
  if (auto share = retransShare(s); share && s.Retrans > 0) {
    out +=
        *share < 0.005 ? std::string("（不到 0.01% 的包）") : Format("（约 %.2f%% 的包）", *share);
  }
  if (s.CwndBytes > 0) {
    out += Format("　拥塞窗口 %s", HumanBytes(s.CwndBytes).c_str());
  } else if (s.Cwnd > 0 && s.MSS > 0) {
    out += Format("　拥塞窗口 %u 包 ≈ %s", s.Cwnd,
                  HumanBytes(static_cast<int64_t>(s.Cwnd) * s.MSS).c_str());
  } else if (s.Cwnd > 0) {
    out += Format("　拥塞窗口 %u 包", s.Cwnd);
  }
  if (s.RTTMs > 0) {
    out += Format("　RTT %.1f ms", s.RTTMs);
    if (s.MinRTTMs > 0 && s.RTTMs - s.MinRTTMs > 1) {
      out += Format("（最小 %.1f，排队 +%.1f）", s.MinRTTMs, s.RTTMs - s.MinRTTMs);
    }
  }
  return out;
}

std::string Note(const TCPStat& s) {
  // An unknown share counts as 0 and falls through to the later verdicts.
  double share = retransShare(s).value_or(0);
  if (share > 0.5) {
    return Format("是丢包：上行重传约 %.1f%%，窗口反复被打回 —— 该查线路质量，加带宽没用", share);
  }
  // Both the ratio and the gap must hold: 10 ms rising to 35 is over threefold but only 25 ms
  // more, so it does not count as queueing; 10 to 45 does.
  if (s.RTTMs > 0 && s.MinRTTMs > 0 && s.RTTMs > 3 * s.MinRTTMs && s.RTTMs - s.MinRTTMs > 30) {
    return "不是丢包，是排队：往返时间在满载时涨了好几倍 —— 路径上有设备在缓冲，高峰时延迟会炸开";
  }
  if (s.Retrans > 0) return "基本不是丢包：只有少量重传，属正常范围 —— 慢的话更可能是限速";
  return "不是丢包：整段上行零重传 —— 速度上不去就是被限速，或者带宽本来就这么大，该找运营商";
}

namespace {

// A share of retransmits that is loss, not the odd resend (as Note reads it).
constexpr double kLossyPct = 0.5;

struct Upload {
  const Result* r;
  double share;  // retransmitted share of the segments, percent
};

std::string portsText(const std::vector<Upload>& ups) {
  std::string s;
  for (const auto& u : ups) {
    if (!s.empty()) s += "、";
    s += PortLabel("tcp", u.r->Port, "");
  }
  return s;
}

// "约 1.2%" or "约 0.6%–1.4%".
std::string shareText(const std::vector<Upload>& ups) {
  double lo = ups.front().share, hi = lo;
  for (const auto& u : ups) {
    lo = std::min(lo, u.share);
    hi = std::max(hi, u.share);
  }
  if (Format("%.1f", lo) == Format("%.1f", hi)) return Format("约 %.1f%%", hi);
  return Format("约 %.1f%%–%.1f%%", lo, hi);
}

}  // namespace

std::pair<std::string, bool> LossOrLimit(const std::vector<Result>& results,
                                         const std::set<int>& throttled) {
  std::vector<Upload> hit, free;
  for (const auto& r : results) {
    if (r.Dir != "up" || !r.TCP) continue;
    Upload u{&r, retransShare(*r.TCP).value_or(0)};
    (throttled.count(r.Port) > 0 ? hit : free).push_back(u);
  }
  if (hit.empty() && free.empty()) return {"", false};
  const std::string lead = "丢包还是限速 → ";
  auto lossy = [](const std::vector<Upload>& v) {
    std::vector<Upload> out;
    for (const auto& u : v) {
      if (u.share > kLossyPct) out.push_back(u);
    }
    return out;
  };
  const std::vector<Upload> hitLossy = lossy(hit), freeLossy = lossy(free);
  std::vector<Upload> clean;
  for (const auto& u : free) {
    if (u.share <= kLossyPct) clean.push_back(u);
  }
  // Free ports on either side of the line by a little (0.5 % and 0.4 % on
  // a path that loses 0.5 %) lose alike: only where the ones that stayed
  // under it resent less than a third as much are the others singled out.
  auto apart = [&] {
    double lossyMin = 100, cleanMax = 0;
    for (const auto& u : freeLossy) lossyMin = std::min(lossyMin, u.share);
    for (const auto& u : clean) cleanMax = std::max(cleanMax, u.share);
    return 3 * cleanMax < lossyMin;
  };
  const bool freeAlike = !freeLossy.empty() && (freeLossy.size() == free.size() || !apart());
  if (!free.empty() && freeAlike && (!hit.empty() || free.size() > 1) &&
      (freeLossy.size() == free.size() || hit.empty())) {
    // Every port that was left alone loses packets too: the line does.
    std::vector<Upload> all = free;
    all.insert(all.end(), hit.begin(), hit.end());
    std::string text =
        Format("是丢包：每个端口的上行都在重传（%s），窗口反复被打回 —— 该查线路质量，加带宽没用",
               shareText(all).c_str());
    if (!hit.empty()) text += Format("；%s 另外还被单独限速", portsText(hit).c_str());
    return {lead + text, true};
  }
  if (!hitLossy.empty()) {
    // The retransmits are the throttled ports' own: what the throttle
    // dropped above its rate.
    std::string text =
        free.empty()
            ? Format(
                  "不是线路丢包：重传出在被限速的 %s 上（%s）—— 多半是限速器丢弃了超出速率的包"
                  "（或整形队列溢出），该找运营商，查线路没用",
                  portsText(hitLossy).c_str(), shareText(hitLossy).c_str())
            : Format(
                  "不是线路丢包：重传只出在被限速的 %s 上（%s），同时测的 %s 几乎不重传（%s）"
                  "—— 是限速器丢弃了超出速率的包（或整形队列溢出），该找运营商，查线路没用",
                  portsText(hitLossy).c_str(), shareText(hitLossy).c_str(), portsText(free).c_str(),
                  shareText(free).c_str());
    return {lead + text, true};
  }
  if (!hit.empty()) return {lead + Note(*hit.front().r->TCP), true};
  if (!freeLossy.empty() && freeLossy.size() < free.size()) {
    // Loss on some ports only, and none of them singled out.
    return {lead + Format("部分端口丢包：%s 上行重传%s，%s 几乎不重传（%s）—— "
                          "不像整条线路在丢包，更像路径上有设备只对这些端口丢包",
                          portsText(freeLossy).c_str(), shareText(freeLossy).c_str(),
                          portsText(clean).c_str(), shareText(clean).c_str()),
            true};
  }
  return {lead + Note(*free.front().r->TCP), true};
}

}  // namespace velmora::measure
