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

namespace {

// The grid as the rules see it: its cells, the top rate, which cells are
// slow, and the levels of the slow and the fast ones.
struct Grid {
  const std::vector<MatrixCell>& cells;
  double top = 0;
  double lowest = 0;
  int usableCount = 0;
  double slowLevel = 0, fastLevel = 0;
  Confidence conf = Confidence::kMedium;

  bool slow(const MatrixCell& c) const { return c.Result->Mbps < 0.35 * top; }
  const MatrixCell* find(const std::string& w, int p) const {
    for (const auto& c : cells) {
      if (c.Wrap == w && c.Port == p) return &c;
    }
    return nullptr;
  }
  bool usableAt(const MatrixCell* c) const { return c != nullptr && usable(*c); }
  // Every usable cell matching pred is slow (wantSlow) or fast, and there is one.
  template <typename Pred>
  bool all(Pred pred, bool wantSlow) const {
    int n = 0;
    for (const auto& c : cells) {
      if (!usable(c) || !pred(c)) continue;
      if (slow(c) != wantSlow) return false;
      ++n;
    }
    return n > 0;
  }
  Facts levels() const {
    Facts f;
    f.Set("slow", slowLevel).Set("fast", fastLevel);
    return f;
  }
};

Grid read(const std::vector<MatrixCell>& cells) {
  Grid g{cells};
  for (const auto& c : cells) {
    if (!usable(c)) continue;
    ++g.usableCount;
    g.top = std::max(g.top, c.Result->Mbps);
  }
  g.lowest = g.top;
  std::vector<double> slowRates, fastRates;
  for (const auto& c : cells) {
    if (!usable(c)) continue;
    g.lowest = std::min(g.lowest, c.Result->Mbps);
    (g.slow(c) ? slowRates : fastRates).push_back(c.Result->Mbps);
  }
  g.slowLevel = level(slowRates);
  g.fastLevel = level(fastRates);
  g.conf = g.slowLevel < 0.2 * g.top ? Confidence::kHigh : Confidence::kMedium;
  return g;
}

// One line per measured cell, usable or not.
std::vector<std::string> cellLines(const std::vector<MatrixCell>& cells) {
  std::vector<std::string> lines;
  for (const auto& c : cells) {
    if (!c.Result) continue;
    Facts f;
    f.Set("wrap", WrapLabel(c.Wrap)).Set("port", c.Port);
    if (usable(c)) {
      lines.push_back(f.Set("mbps", c.Result->Mbps).Fill(TextOf(Line::kMatrixCell)));
    } else {
      lines.push_back(
          f.Set("reach", measure::Explain(c.Result->Reach)).Fill(TextOf(Line::kMatrixCellEmpty)));
    }
  }
  return lines;
}

// A matrix rule: the verdict when it applies; the first in table order decides.
struct MatrixRule {
  const char* name;
  std::optional<Verdict> (*apply)(const Grid& g);
};

std::optional<Verdict> tooFew(const Grid& g) {
  if (g.usableCount >= 4) return std::nullopt;
  return Say(Reason::kMatrixTooFew, {});
}

std::optional<Verdict> evenGrid(const Grid& g) {
  for (const auto& c : g.cells) {
    if (usable(c) && g.slow(c)) return std::nullopt;
  }
  return Say(Reason::kMatrixEven, Facts().Set("low", g.lowest).Set("top", g.top));
}

// Plain HTTP with a browser's headers fast, the same with a tool's slow.
std::optional<Verdict> byHeaders(const Grid& g) {
  for (int p : kMatrixPorts) {
    const MatrixCell* h = g.find("http", p);
    const MatrixCell* t = g.find("http-tool", p);
    if (g.usableAt(h) && g.usableAt(t) && !g.slow(*h) && g.slow(*t)) {
      Facts f;
      f.Set("port", p).Set("fast", h->Result->Mbps).Set("slow", t->Result->Mbps);
      return Say(Reason::kMatrixHeaders, f, g.conf);
    }
  }
  return std::nullopt;
}

std::optional<Verdict> byPort(const Grid& g) {
  for (int p : kMatrixPorts) {
    const int q = otherPort(p);
    if (g.all([p](const MatrixCell& c) { return c.Port == p; }, true) &&
        g.all([q](const MatrixCell& c) { return c.Port == q; }, false)) {
      Facts f = g.levels();
      return Say(Reason::kMatrixPort, f.Set("port", p).Set("other", q), g.conf);
    }
  }
  return std::nullopt;
}

std::optional<Verdict> byProtocol(const Grid& g) {
  for (const auto& a : kMatrixWraps) {
    if (!g.all([&a](const MatrixCell& c) { return c.Wrap == a; }, true)) continue;
    for (const auto& b : kMatrixWraps) {
      if (b == a || !g.all([&b](const MatrixCell& c) { return c.Wrap == b; }, false)) continue;
      Facts f = g.levels();
      f.Set("slow_wrap", WrapLabel(a)).Set("fast_wrap", WrapLabel(b));
      return Say(Reason::kMatrixProtocol, f, g.conf);
    }
  }
  return std::nullopt;
}

// Only HTTPS on 443 and plain HTTP on 80 are fast.
std::optional<Verdict> byMatch(const Grid& g) {
  auto matching = [](const MatrixCell& c) {
    return (c.Wrap == "https" && c.Port == 443) || (c.Wrap == "http" && c.Port == 80);
  };
  if (g.all(matching, false) && g.all([&](const MatrixCell& c) { return !matching(c); }, true)) {
    return Say(Reason::kMatrixMismatch, g.levels(), g.conf);
  }
  return std::nullopt;
}

// A throttle that reads the protocol and not the headers: every plain HTTP
// upload on 80 passes, the tool's headers included, so the matching cells
// are (HTTPS, 443) and both plain HTTP cells on 80, and every other cell is
// slow. The pattern above wants the tool-header cell slow and misses it.
std::optional<Verdict> byMatchAnyHeaders(const Grid& g) {
  auto matching = [](const MatrixCell& c) {
    return (c.Wrap == "https" && c.Port == 443) ||
           ((c.Wrap == "http" || c.Wrap == "http-tool") && c.Port == 80);
  };
  if (g.all(matching, false) && g.all([&](const MatrixCell& c) { return !matching(c); }, true)) {
    return Say(Reason::kMatrixMismatchAnyHeaders, g.levels(), g.conf);
  }
  return std::nullopt;
}

std::optional<Verdict> noPattern(const Grid& g) {
  std::string list;
  for (const auto& c : g.cells) {
    if (!usable(c) || !g.slow(c)) continue;
    if (!list.empty()) list += "、";
    list += Format("%s · TCP/%d", WrapLabel(c.Wrap).c_str(), c.Port);
  }
  Facts f = g.levels();
  return Say(Reason::kMatrixNoPattern, f.Set("list", list));
}

constexpr MatrixRule kMatrixRules[] = {
    {"too few cells", tooFew},
    {"no slow cell", evenGrid},
    {"request headers", byHeaders},
    {"port", byPort},
    {"protocol", byProtocol},
    {"protocol/port match", byMatch},
    {"protocol/port match, headers unread", byMatchAnyHeaders},
    {"no pattern", noPattern},
};

}  // namespace

Verdict DecideMatrix(const std::vector<MatrixCell>& cells) {
  const Grid g = read(cells);
  Verdict v;
  for (const MatrixRule& rule : kMatrixRules) {
    if (auto said = rule.apply(g)) {
      v = *std::move(said);
      break;
    }
  }
  for (auto& line : cellLines(cells)) v.AddEvidence(std::move(line));
  return v;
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
