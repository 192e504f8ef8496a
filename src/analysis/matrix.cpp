#include "analysis/matrix.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace velmora::analysis {

Json ToJson(const MatrixCell& c) {
  Json j{{"wrap", c.Wrap}, {"port", c.Port}};
  j["result"] = c.Result ? measure::ToJson(*c.Result) : Json(nullptr);
  return j;
}

std::string WrapLabel(const std::string& w) {
  if (w == "https") return "HTTPS";
  if (w == "http") return "明文 HTTP";
  if (w == "http-tool") return "明文 HTTP·工具头";
  if (w == "native" || w.empty()) return "自有协议";
  if (w == "tls") return "TLS";
  if (w == "rdp") return "RDP";
  return w;
}

int otherPort(int p) {
  for (int q : kMatrixPorts) {
    if (q != p) return q;
  }
  return p;
}

namespace {

bool usable(const MatrixCell& c) {
  return c.Result && c.Result->Reach == measure::kReachOK && c.Result->Mbps > 0;
}

// The upper middle of a set of rates.
double level(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

Verdict DecideMatrix(const std::vector<MatrixCell>& cells) {
  Verdict v;
  double top = 0;
  int nUsable = 0;
  for (const auto& c : cells) {
    if (usable(c)) {
      ++nUsable;
      top = std::max(top, c.Result->Mbps);
    }
  }
  for (const auto& c : cells) {
    if (!c.Result) continue;
    if (usable(c)) {
      v.AddEvidence(Format("%s · TCP/%d 上行 %.1f Mbps", WrapLabel(c.Wrap).c_str(), c.Port,
                           c.Result->Mbps));
    } else {
      v.AddEvidence(Format("%s · TCP/%d 未测得（%s）", WrapLabel(c.Wrap).c_str(), c.Port,
                           c.Result->Reach.Explain().c_str()));
    }
  }
  if (nUsable < 4) {
    v.Kind = "inconclusive";
    v.Confidence = "low";
    v.Title = "测得的组合太少，无法判断限速规律";
    v.Detail = "至少要 4 个组合有数据才能区分按端口、按协议还是按匹配限速。";
    return v;
  }

  auto find = [&](const std::string& w, int p) -> const MatrixCell* {
    for (const auto& c : cells) {
      if (c.Wrap == w && c.Port == p) return &c;
    }
    return nullptr;
  };
  auto isUsable = [&](const MatrixCell* c) { return c != nullptr && usable(*c); };
  auto slow = [&](const MatrixCell& c) { return c.Result->Mbps < 0.35 * top; };

  std::vector<double> slowRates, fastRates;
  double lowest = top;
  for (const auto& c : cells) {
    if (!usable(c)) continue;
    lowest = std::min(lowest, c.Result->Mbps);
    (slow(c) ? slowRates : fastRates).push_back(c.Result->Mbps);
  }
  if (slowRates.empty()) {
    v.Kind = "ok";
    v.Confidence = "medium";
    v.Title = Format("上行未见按协议或端口的区别对待（%.1f – %.1f Mbps）", lowest, top);
    v.Detail = "HTTPS、明文 HTTP 和自有协议在 443 与 80 上的上行速度处在同一量级，没有哪一种流量被单独压低。";
    return v;
  }
  const double slowLevel = level(slowRates), fastLevel = level(fastRates);
  const std::string conf = slowLevel < 0.2 * top ? "high" : "medium";

  // All usable cells matching pred are slow (want=true) or fast, and at least one exists.
  auto all = [&](const std::function<bool(const MatrixCell&)>& pred, bool wantSlow) {
    int n = 0;
    for (const auto& c : cells) {
      if (!usable(c) || !pred(c)) continue;
      if (slow(c) != wantSlow) return false;
      ++n;
    }
    return n > 0;
  };

  // 1. The request's headers.
  for (int p : kMatrixPorts) {
    const MatrixCell* h = find("http", p);
    const MatrixCell* t = find("http-tool", p);
    if (isUsable(h) && isUsable(t) && !slow(*h) && slow(*t)) {
      v.Kind = "protocol_shaping";
      v.Confidence = conf;
      v.Title = Format(
          "上行按请求内容识别限速：同一个 TCP/%d 上的明文 HTTP 上行，带浏览器请求头 %.1f "
          "Mbps，只把请求头换成普通客户端的默认值就掉到 %.1f Mbps",
          p, h->Result->Mbps, t->Result->Mbps);
      v.Detail =
          "同样的字节、同样的端口、同样的协议，差别只有 HTTP 请求头 —— "
          "路径上有设备在读请求内容，并据此决定放不放行。HTTPS 没有对应的对比行：请求头在 TLS "
          "里面，看不见也就无法据此分类。影响面：远程桌面、游戏、VPN、自建服务等一切「不像浏览器」"
          "的上行都会被压低；下行不受这项影响。";
      return v;
    }
  }
  // 2. The port.
  for (int p : kMatrixPorts) {
    int q = otherPort(p);
    if (all([p](const MatrixCell& c) { return c.Port == p; }, true) &&
        all([q](const MatrixCell& c) { return c.Port == q; }, false)) {
      v.Kind = "port_shaping";
      v.Confidence = conf;
      v.Title = Format("上行按端口限速：TCP/%d 上的流量被压到约 %.1f Mbps，TCP/%d 约 %.1f Mbps", p,
                       slowLevel, q, fastLevel);
      v.Detail = Format("无论 HTTPS、明文 HTTP 还是自有协议，只要走 TCP/%d 上行就慢 —— 限的是端口，不看内容。", p);
      return v;
    }
  }
  // 3. The protocol.
  for (const auto& a : kMatrixWraps) {
    if (!all([&a](const MatrixCell& c) { return c.Wrap == a; }, true)) continue;
    for (const auto& b : kMatrixWraps) {
      if (b == a || !all([&b](const MatrixCell& c) { return c.Wrap == b; }, false)) continue;
      v.Kind = "protocol_shaping";
      v.Confidence = conf;
      v.Title = Format("上行按协议限速：%s 被压到约 %.1f Mbps，%s 约 %.1f Mbps", WrapLabel(a).c_str(),
                       slowLevel, WrapLabel(b).c_str(), fastLevel);
      v.Detail = Format("同样的端口，%s 慢、%s 快 —— 限的是流量内容，不看端口。", WrapLabel(a).c_str(),
                        WrapLabel(b).c_str());
      return v;
    }
  }
  // 4. Whether the protocol matches its port.
  auto matching = [](const MatrixCell& c) {
    return (c.Wrap == "https" && c.Port == 443) || (c.Wrap == "http" && c.Port == 80);
  };
  if (all(matching, false) && all([&](const MatrixCell& c) { return !matching(c); }, true)) {
    v.Kind = "protocol_shaping";
    v.Confidence = conf;
    v.Title = Format(
        "上行按「协议是否符合端口」识别限速：只有 443 上的 HTTPS 和 80 上的明文 HTTP 放行（约 "
        "%.1f Mbps），其余组合被压到约 %.1f Mbps",
        fastLevel, slowLevel);
    v.Detail =
        "线路能识别流量内容：看起来是标准网页流量的上行照常，认不出来的、或协议与端口对不上的上行"
        "被限速。常见于运营商对家庭宽带上行的管控（例如针对 PCDN）。影响面：远程桌面、游戏、VPN、自建"
        "服务等非标准上行都会受限；下行不受这项影响。";
    return v;
  }
  // 5. No pattern.
  std::string list;
  for (const auto& c : cells) {
    if (!usable(c) || !slow(c)) continue;
    if (!list.empty()) list += "、";
    list += Format("%s · TCP/%d", WrapLabel(c.Wrap).c_str(), c.Port);
  }
  v.Kind = "degraded";
  v.Confidence = "low";
  v.Title = Format("部分组合上行明显变慢（约 %.1f 对 %.1f Mbps），但不成按端口或按协议的规律",
                   slowLevel, fastLevel);
  v.Detail = "变慢的组合：" + list + "。可能是线路本身在波动，建议隔几分钟再测一次比比看。";
  return v;
}

std::optional<std::vector<bool>> SlowCells(const std::vector<Result>& results) {
  bool native = std::any_of(results.begin(), results.end(),
                            [](const Result& r) { return r.Wrap == "native"; });
  if (!native) return std::nullopt;
  double top = 0;
  for (const auto& r : results) {
    if (r.Reach == measure::kReachOK) top = std::max(top, r.Mbps);
  }
  std::vector<bool> out;
  for (const auto& r : results) {
    out.push_back(r.Reach == measure::kReachOK && r.Mbps > 0 && r.Mbps < 0.35 * top);
  }
  return out;
}

}  // namespace velmora::analysis
