#include "analysis/verdict.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace velmora::analysis {

void Verdict::AddEvidence(std::string line) {
  if (!Evidence) Evidence.emplace();
  Evidence->push_back(std::move(line));
}

void Verdict::AddControl(int port) {
  if (!ControlPorts) ControlPorts.emplace();
  ControlPorts->push_back(port);
}

std::string PortVerdict::label() const {
  std::string s = Proto.empty() ? std::to_string(Port) : Format("%s/%d", up(Proto).c_str(), Port);
  if (Dir == "up") s += " 上行";
  if (Dir == "down") s += " 下行";
  return s;
}

Json ToJson(const Verdict& v) {
  Json j{{"kind", v.Kind}, {"title", v.Title}, {"detail", v.Detail}, {"confidence", v.Confidence}};
  j["evidence"] = v.Evidence ? Json(*v.Evidence) : Json(nullptr);
  j["control_ports"] = v.ControlPorts ? Json(*v.ControlPorts) : Json(nullptr);
  if (v.Shape) j["shape"] = ToJson(*v.Shape);
  return j;
}

Json ToJson(const PortVerdict& p) {
  Json j{{"port", p.Port}, {"proto", p.Proto}};
  if (!p.Dir.empty()) j["dir"] = p.Dir;
  j["verdict"] = ToJson(p.Verdict);
  return j;
}

int rank(const std::string& kind) {
  if (kind == "port_blocked") return 4;
  if (kind == "port_shaping") return 3;
  if (kind == "degraded") return 2;
  if (kind == "inconclusive") return 1;
  return 0;
}

std::string up(const std::string& proto) { return proto == "udp" ? "UDP" : "TCP"; }

namespace {

std::string settledLine(double settled, double mean) {
  return Format("掉档后稳定在 %.1f Mbps（全程平均 %.1f Mbps）", settled, mean);
}

}  // namespace

Verdict Decide(const Result& t, const std::vector<Result>& others) {
  Verdict v;
  v.Confidence = "low";
  const std::string word = up(t.Proto);

  // The node was busy past the queue wait or turned the test down: that
  // says nothing about whether the port gets through.
  if (t.Reach != measure::kReachOK && (t.busy || t.nodeFailed)) {
    v.Kind = "inconclusive";
    v.Title = Format("%s/%d 未测成：节点忙或拒绝了测试", word.c_str(), t.Port);
    v.Detail = "节点没有给出测试位（一直忙，或拒绝了这次测试），这说明不了端口是否被封 —— 稍后重测。";
    if (!t.Err.empty()) v.AddEvidence(Format("节点的回答：%s", t.Err.c_str()));
    return v;
  }

  if (t.Reach != measure::kReachOK) {
    v.Kind = "port_blocked";
    v.Confidence = "high";
    v.Title = Format("%s/%d 不通", word.c_str(), t.Port);
    v.Detail = t.Reach.Explain();
    v.AddEvidence(Format("失败形态：%s", t.Reach.str().c_str()));
    for (const auto& o : others) {
      if (o.Reach != measure::kReachOK) continue;
      v.AddControl(o.Port);
      v.AddEvidence(Format("同时测的 %s/%d 能通（%.1f Mbps），所以不是整条链路断了",
                           up(o.Proto).c_str(), o.Port, o.Mbps));
    }
    return v;
  }

  if (t.PortMismatch()) {
    v.Kind = "inconclusive";
    v.Title = Format("测量作废：请求端口 %d，节点实际收到 %d", t.Port, t.ObservedPort);
    v.Detail = "节点的端口捕获规则不正确，本次数据描述的不是目标端口，不能发布。";
    return v;
  }

  std::vector<const Result*> controls;
  for (const auto& o : others) {
    if (o.Reach == measure::kReachOK && o.Mbps > 0) {
      controls.push_back(&o);
      v.AddControl(o.Port);
    }
  }
  if (controls.empty()) {
    v.Kind = "inconclusive";
    v.Title = "只测了一个端口，不下限速判定";
    v.Detail =
        "单独一个端口的速度说明不了它是被限速，还是线路本来就这么慢。同一次多填一个端口，"
        "两个端口互相一比就能下判定。";
    return v;
  }

  double best = 0;
  for (const Result* c : controls) best = std::max(best, c->Mbps);
  auto shape = std::make_shared<const Shape>(Analyze(t.Samples));
  v.Shape = shape;
  bool controlShaped = false;
  // What each control held: its rate after its own drop, else its median.
  double matchedHeld = 0;
  for (const Result* c : controls) {
    const Shape cs = Analyze(c->Samples);
    controlShaped |= cs.Shaped;
    const double held = cs.Shaped ? cs.SteadyMbps : medianMbps(c->Samples);
    // A drop to the rate the other ports hold from the start is the whole
    // link's boost running out (the first port tested drains a bucket the
    // others find empty), not a throttle on this port.
    if (shape->Shaped && held > 0 && shape->SteadyMbps >= 0.75 * held &&
        shape->SteadyMbps <= held / 0.75) {
      matchedHeld = held;
    }
  }

  // A knee too noisy to call a shaper still leaves the port's speed: a port
  // that is also below half the best comparable port is judged as slow, with
  // the shape's reason kept in the evidence. Policers and retransmission
  // stalls give exactly this picture, and calling them "inconclusive" would
  // report a port many times slower than its neighbours as no problem.
  //
  // Slowness is judged on the rate the port settled at: where the detector
  // found a drop it does not call a shaper (too small, not held, or too
  // noisy), the shape's steady rate counts when it is below the test's mean,
  // so a long first burst cannot lift a throttled port's average above half
  // its neighbours'. A token bucket 2.5 times below the line looks so. It
  // counts only while the port's own mean is below three quarters of the
  // best: a port whose mean is in line with its neighbours is not slow
  // because of a few stalls after a drop. The test's mean decides whenever
  // it alone is slow.
  double rate = t.Mbps;
  if (rate >= 0.5 * best && rate < 0.75 * best && (!shape->Shaped || shape->Confidence == "low") &&
      shape->SteadyMbps > 0.01) {
    rate = std::min(rate, shape->SteadyMbps);
  }
  const bool slow = rate < 0.5 * best;
  if (shape->Shaped && shape->Confidence == "low" && slow) {
    v.Kind = "degraded";
    v.Confidence = "medium";
    v.Title = Format("%s/%d 明显比其他端口慢（%.1f vs %.1f Mbps）", word.c_str(), t.Port, rate,
                     best);
    v.Detail =
        "测速曲线里有疑似掉档，但稳态段抖动过大，认不准是不是令牌桶限速；不过这个端口的速度不到"
        "同时测的其他端口的一半，更像被限速器（丢包式限速）或走了另一条转发路径。";
    v.AddEvidence(Format("疑似掉档但样本质量不足以单独下判定：%s", shape->Reason.c_str()));
    if (rate < t.Mbps) v.AddEvidence(settledLine(rate, t.Mbps));
  } else if (shape->Shaped && shape->Confidence != "low" && !controlShaped && matchedHeld > 0 &&
             !slow) {
    v.Kind = "ok";
    v.Confidence = "medium";
    v.Title = Format("%s/%d 正常，%.1f Mbps", word.c_str(), t.Port, t.Mbps);
    v.Detail = Format("和同时测的其他端口（%.1f Mbps）差不多，没有被单独对待。", best);
    v.AddEvidence(Format("开头的突发之后稳定在 %.1f Mbps，和同时测的其他端口相同（%.1f Mbps）："
                         "是整条链路的突发额度用完了，不是这个端口被单独限速",
                         shape->SteadyMbps, matchedHeld));
  } else if (shape->Shaped) {
    if (shape->Confidence == "low") {
      v.Kind = "inconclusive";
      v.Title = "疑似掉档，但样本质量不足以下判定";
      v.Detail = Format(
          "%s。稳态段抖动过大，分不清是端口被限速还是链路本身在波动 —— "
          "加长测试时长或换个更空闲的时段重测。",
          shape->Reason.c_str());
    } else if (!controlShaped) {
      v.Kind = "port_shaping";
      v.Confidence = shape->Confidence;
      v.Title = Format("%s/%d 被单独限速，稳定在 %.1f Mbps", word.c_str(), t.Port,
                       shape->SteadyMbps);
      v.Detail = Format(
          "%s。同时测的其他端口没有掉档，所以不是总带宽不够，也不是本机的问题 —— "
          "是这个端口被单独对待了。",
          shape->Reason.c_str());
      v.AddEvidence(Format("前 %.2f 秒快、之后被压下来（限速器放行的突发量约 %s）",
                           shape->KneeMs / 1000.0, HumanBytes(shape->BucketBytes).c_str()));
    } else {
      v.Kind = "degraded";
      v.Confidence = "medium";
      v.Title = "整条链路出现掉档，不止目标端口";
      v.Detail = "测的几个端口同时掉档，更像总带宽被限或上游拥塞，不是针对某个端口。";
    }
  } else if (slow) {
    v.Kind = "degraded";
    v.Confidence = "medium";
    v.Title = Format("%s/%d 明显比其他端口慢（%.1f vs %.1f Mbps）", word.c_str(), t.Port, rate,
                     best);
    if (rate < t.Mbps) {
      v.Detail =
          "开头有一段较快，随后一直压在不到其他端口一半的速度；落差不够大，不算「先快后慢」的"
          "令牌桶掉档，但这个端口明显被压慢了。";
      v.AddEvidence(settledLine(rate, t.Mbps));
    } else {
      v.Detail = "没有「先快后慢」的掉档，更像这个端口一开始就被压在固定速度，或者走了另一条转发路径。";
    }
  } else {
    v.Kind = "ok";
    v.Confidence = "high";
    v.Title = Format("%s/%d 正常，%.1f Mbps", word.c_str(), t.Port, t.Mbps);
    v.Detail = Format("和同时测的其他端口（%.1f Mbps）差不多，没有被单独对待。", best);
  }
  for (const Result* c : controls) {
    v.AddEvidence(Format("同时测的 %s/%d：%.1f Mbps", up(c->Proto).c_str(), c->Port, c->Mbps));
  }
  return v;
}

Verdict Summarize(const std::vector<PortVerdict>& pvs, bool compared) {
  if (pvs.empty()) {
    Verdict v;
    v.Kind = "inconclusive";
    v.Confidence = "low";
    v.Title = "没有测到任何端口";
    v.Detail = "填写的端口都被节点保留，节点不测这些端口。";
    return v;
  }
  if (pvs.size() == 1) return pvs[0].Verdict;

  const PortVerdict* worst = &pvs[0];
  for (const auto& p : pvs) {
    if (rank(p.Verdict.Kind) > rank(worst->Verdict.Kind)) worst = &p;
  }
  Verdict v = worst->Verdict;
  v.Evidence.emplace();
  for (const auto& p : pvs) v.Evidence->push_back(Format("%s：%s", p.label().c_str(), p.Verdict.Title.c_str()));

  const int n = static_cast<int>(pvs.size());
  if (rank(worst->Verdict.Kind) > 0) {
    int bad = 0;
    for (const auto& p : pvs) bad += rank(p.Verdict.Kind) >= 2 ? 1 : 0;
    v.Title = Format("%d 个端口中，%d 有问题：%s", n, bad, worst->Verdict.Title.c_str());
  } else {
    v.Title = Format("%d 个端口均未见端口级差异", n);
    if (!compared) {
      v.Kind = "inconclusive";
      v.Confidence = "low";
      v.Title = Format("测了 %d 个端口，但能互相比较的不够，不下限速判定", n);
    }
    v.Detail = pvs[0].Verdict.Detail;
  }
  return v;
}

}  // namespace velmora::analysis
