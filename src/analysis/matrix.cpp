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
  return c.Result && c.Result->Reach == measure::Reach::kOk && c.Result->Mbps > 0;
}

// The upper middle of a set of rates.
double level(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

Verdict DecideMatrix(const std::vector<MatrixCell>& cells) {
  double top = 0;
  int nUsable = 0;
  for (const auto& c : cells) {
    if (usable(c)) {
      ++nUsable;
      top = std::max(top, c.Result->Mbps);
    }
  }
  std::vector<std::string> evidence;
  for (const auto& c : cells) {
    if (!c.Result) continue;
    Facts f;
    f.Set("wrap", WrapLabel(c.Wrap)).Set("port", c.Port);
    if (usable(c)) {
      evidence.push_back(f.Set("mbps", c.Result->Mbps).Fill(TextOf(Line::kMatrixCell)));
    } else {
      evidence.push_back(
          f.Set("reach", measure::Explain(c.Result->Reach)).Fill(TextOf(Line::kMatrixCellEmpty)));
    }
  }
  auto said = [&evidence](Verdict v) {
    for (auto& e : evidence) v.AddEvidence(std::move(e));
    return v;
  };
  if (nUsable < 4) return said(Say(Reason::kMatrixTooFew, {}));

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
    return said(Say(Reason::kMatrixEven, Facts().Set("low", lowest).Set("top", top)));
  }
  const double slowLevel = level(slowRates), fastLevel = level(fastRates);
  const Confidence conf = slowLevel < 0.2 * top ? Confidence::kHigh : Confidence::kMedium;
  Facts levels;
  levels.Set("slow", slowLevel).Set("fast", fastLevel);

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
      Facts f;
      f.Set("port", p).Set("fast", h->Result->Mbps).Set("slow", t->Result->Mbps);
      return said(Say(Reason::kMatrixHeaders, f, conf));
    }
  }
  // 2. The port.
  for (int p : kMatrixPorts) {
    int q = otherPort(p);
    if (all([p](const MatrixCell& c) { return c.Port == p; }, true) &&
        all([q](const MatrixCell& c) { return c.Port == q; }, false)) {
      Facts f = levels;
      return said(Say(Reason::kMatrixPort, f.Set("port", p).Set("other", q), conf));
    }
  }
  // 3. The protocol.
  for (const auto& a : kMatrixWraps) {
    if (!all([&a](const MatrixCell& c) { return c.Wrap == a; }, true)) continue;
    for (const auto& b : kMatrixWraps) {
      if (b == a || !all([&b](const MatrixCell& c) { return c.Wrap == b; }, false)) continue;
      Facts f = levels;
      f.Set("slow_wrap", WrapLabel(a)).Set("fast_wrap", WrapLabel(b));
      return said(Say(Reason::kMatrixProtocol, f, conf));
    }
  }
  // 4. Whether the protocol matches its port.
  auto matching = [](const MatrixCell& c) {
    return (c.Wrap == "https" && c.Port == 443) || (c.Wrap == "http" && c.Port == 80);
  };
  if (all(matching, false) && all([&](const MatrixCell& c) { return !matching(c); }, true)) {
    return said(Say(Reason::kMatrixMismatch, levels, conf));
  }
  // 5. No pattern.
  std::string list;
  for (const auto& c : cells) {
    if (!usable(c) || !slow(c)) continue;
    if (!list.empty()) list += "、";
    list += Format("%s · TCP/%d", WrapLabel(c.Wrap).c_str(), c.Port);
  }
  Facts f = levels;
  return said(Say(Reason::kMatrixNoPattern, f.Set("list", list)));
}

std::optional<std::vector<bool>> SlowCells(const std::vector<Result>& results) {
  bool native = std::any_of(results.begin(), results.end(),
                            [](const Result& r) { return r.Wrap == "native"; });
  if (!native) return std::nullopt;
  double top = 0;
  for (const auto& r : results) {
    if (r.Reach == measure::Reach::kOk) top = std::max(top, r.Mbps);
  }
  std::vector<bool> out;
  for (const auto& r : results) {
    out.push_back(r.Reach == measure::Reach::kOk && r.Mbps > 0 && r.Mbps < 0.35 * top);
  }
  return out;
}

}  // namespace velmora::analysis
