/*
 * Turns a hop-by-hop trace into a verdict about where delay is added. DecideTrace first handles a
 * trace that could not run or found no hops, then lists the answering hops as evidence, and
 * finally words the result around the largest delay increase from WorstStep. A trace that stopped
 * short of its target stays inconclusive even when such an increase is found.
 */
#include "analysis/trace_verdict.h"

#include "base/format.h"

namespace velmora::analysis {

std::pair<std::optional<Hop>, double> WorstStep(const std::vector<Hop>& hops) {
  std::optional<Hop> worst;
  double bestStep = 0;
  const Hop* prev = nullptr;
  for (const auto& h : hops) {
    // Silent hops are skipped without touching prev, so the next step spans the gap and is charged
    // to the hop that answered.
    if (h.IP.empty() || h.RTTMs <= 0) continue;
    if (prev != nullptr) {
      double step = h.RTTMs - prev->RTTMs;
      // Round trips of 2, 30, 12 and 15 ms give steps of +28, -18 and +3, so the second hop wins.
      // A tie keeps the earlier hop, and without any rise worst stays empty.
      if (step > bestStep) {
        bestStep = step;
        worst = h;
      }
    }
    prev = &h;
  }
  return {worst, worst ? bestStep : 0};
}

std::string prevIP(const std::vector<Hop>& hops, size_t n) {
  n = std::min(n, hops.size());
  // Testing before decrementing lets the unsigned index reach 0 without wrapping, and n of 0 skips
  // the loop.
  for (size_t i = n; i-- > 0;) {
    if (!hops[i].IP.empty()) return Format("第 %d 跳 %s", hops[i].TTL, hops[i].IP.c_str());
  }
  return "（无）";
}

std::string hopLine(const Hop& h) {
  std::string s = Format("第 %d 跳 %s %.1f ms", h.TTL, h.IP.c_str(), h.RTTMs);
  if (h.Loss > 0) s += Format("（丢 %d%%）", h.Loss);
  if (h.Dest) s += " ← 目标";
  return s;
}

Verdict DecideTrace(const TraceResult* t) {
  Verdict v;
  // These defaults hold for each early return and for the final one; only the branches below raise
  // them.
  v.Kind = Kind::kInconclusive;
  v.Confidence = Confidence::kLow;
  if (t == nullptr || t->Unsupported) {
    v.Title = "本机无法做逐跳归因";
    v.Detail =
        "发送 TTL 递增的探测包需要系统的 ICMP 接口；这台机器上拿不到（Linux 下通常需要 root 或 "
        "CAP_NET_RAW）。";
    return v;
  }
  if (t->Hops.empty()) {
    v.Title = "没有测到任何一跳";
    v.Detail = t->Err;
    return v;
  }
  for (const auto& h : t->Hops) {
    if (!h.IP.empty()) v.AddEvidence(hopLine(h));
  }
  auto [worst, step] = WorstStep(t->Hops);
  const int n = static_cast<int>(t->Hops.size());
  if (t->Truncated) {
    v.Title =
        Format("走了 %d 跳没到目标，最后有应答的是%s", n, prevIP(t->Hops, t->Hops.size()).c_str());
    if (worst) {
      // Format reads the old title to build the new string before the assignment replaces it.
      v.Title = Format("%s；能看到的部分里，延迟主要加在第 %d 跳（%s），这一段约 +%.1f ms",
                       v.Title.c_str(), worst->TTL, worst->IP.c_str(), step);
    }
    if (t->DestAnswers) {
      v.Confidence = Confidence::kMedium;
      v.Detail =
          "目标本身对 ICMP 有应答，所以路径是通的 —— 中间和末段只是不回 TTL "
          "超时包，机房里这是常态。能看的是前面几跳的延迟增量。";
    } else {
      v.Detail =
          "目标本身对 ICMP 不应答，所以末段看不到。ICMP 被屏蔽和链路不通在这张表里长得一模一样 "
          "—— 通不通要看端口测试的结果。前面几跳测到的延迟仍然有效。";
    }
    return v;
  }
  if (worst) {
    v.Kind = Kind::kOk;
    v.Confidence = Confidence::kMedium;
    v.Title = Format("延迟主要加在第 %d 跳（%s）：这一段增加约 %.1f ms，总计 %.1f ms", worst->TTL,
                     worst->IP.c_str(), step, t->Hops.back().RTTMs);
    v.Detail =
        "逐跳是按 TTL "
        "递增探测出来的：每一跳的数字是到那台设备的往返时间，相邻两跳之差就是那一段链路"
        "的代价。中间某跳丢包而后面的跳正常，说明那台设备只是不爱回 ICMP，不是故障。";
    return v;
  }
  v.Title = Format("走了 %d 跳，未发现明显的延迟增量", n);
  return v;
}

}  // namespace velmora::analysis
