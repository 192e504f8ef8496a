#include "analysis/matrix.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace velmora::analysis {

Json ToJson(const MatrixCell& c) {
  Json j{{"wrap", c.Wrap}, {"port", c.Port}};
  // An unmeasured cell keeps its "result" key with an explicit null.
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
  // An unknown key is shown as it is, so a new wrap still gets a label.
  return w;
}

int otherPort(int p) {
  for (int q : kMatrixPorts) {
    if (q != p) return q;
  }
  return p;
}

namespace {

// A cell a stop cut off is no finding either way.
bool usable(const MatrixCell& c) {
  return c.Result && c.Result->Reach == measure::Reach::kOk && c.Result->Mbps > 0 &&
         !c.Result->Interrupted;
}

// Tens of Gbit/s are no line's rate: on loopback, or against a node on the
// same machine, the CPU sets each cell's pace, and an HTTPS upload, which it
// must also encrypt, runs at a fraction of a plain one without any throttle.
// Where every cell ran at a gigabit or more and the best beyond any line, no
// cell is slow.
constexpr double kMatrixGigabitMbps = 1000, kMatrixBeyondLineMbps = 10000;
bool machinePaced(double lowest, double top) {
  return lowest >= kMatrixGigabitMbps && top >= kMatrixBeyondLineMbps;
}

// A cell under this share of the fastest is slow.
constexpr double kSlowShare = 0.35;

// The upper middle of a set of rates.
double level(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rates 10, 20, 30, 40 give index 2, so 30; the two middle values are not averaged.
  return v[v.size() / 2];
}

}  // namespace

namespace {

// The grid as the rules see it: its cells, the top rate, which cells are
// slow, and the levels of the slow and the fast ones.
struct Grid {
  // A reference, so the vector passed to read() must outlive the Grid.
  const std::vector<MatrixCell>& cells;
  double top = 0;
  double lowest = 0;
  int usableCount = 0;
  double slowLevel = 0, fastLevel = 0;
  Confidence conf = Confidence::kMedium;

  bool slow(const MatrixCell& c) const { return c.Result->Mbps < kSlowShare * top; }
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

}  // namespace

std::optional<size_t> LoneSlowCell(std::span<const MatrixCell> cells) {
  auto counted = [](const MatrixCell& c) { return usable(c) && c.Result->Sni.empty(); };
  double top = 0, lowest = 0;
  int n = 0;
  for (const auto& c : cells) {
    if (!counted(c)) continue;
    top = std::max(top, c.Result->Mbps);
    lowest = n == 0 ? c.Result->Mbps : std::min(lowest, c.Result->Mbps);
    ++n;
  }
  if (n < 3 || machinePaced(lowest, top)) return std::nullopt;
  std::optional<size_t> lone;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!counted(cells[i]) || cells[i].Result->Mbps >= kSlowShare * top) continue;
    if (lone) return std::nullopt;
    lone = i;
  }
  return lone;
}

namespace {

// Takes two passes because slow() compares against top, which must be final before any cell is
// sorted into a group.
Grid read(const std::vector<MatrixCell>& cells) {
  Grid g{cells};
  for (const auto& c : cells) {
    if (!usable(c)) continue;
    ++g.usableCount;
    g.top = std::max(g.top, c.Result->Mbps);
  }
  // Starts from top rather than 0, otherwise the minimum would stay at 0.
  g.lowest = g.top;
  std::vector<double> slowRates, fastRates;
  for (const auto& c : cells) {
    if (!usable(c)) continue;
    g.lowest = std::min(g.lowest, c.Result->Mbps);
    (g.slow(c) ? slowRates : fastRates).push_back(c.Result->Mbps);
  }
  g.slowLevel = level(slowRates);
  g.fastLevel = level(fastRates);
  // With a top of 100, a slow level of 15 gives high confidence and one of 25 gives medium. With
  // no slow cell the level is 0, but the rules that pass conf on all require a slow one.
  g.conf = g.slowLevel < 0.2 * g.top ? Confidence::kHigh : Confidence::kMedium;
  return g;
}

// One line per measured cell, usable or not.
std::vector<std::string> cellLines(const std::vector<MatrixCell>& cells) {
  std::vector<std::string> lines;
  for (const auto& c : cells) {
    if (!c.Result) continue;
    Facts f;
    std::string wrap = WrapLabel(c.Wrap);
    if (!c.Result->Sni.empty()) wrap += Format("（服务器名 %s）", c.Result->Sni.c_str());
    f.Set("wrap", wrap).Set("port", c.Port);
    const bool down = c.Result->Dir == "down";
    if (usable(c)) {
      f.Set("mbps", c.Result->Mbps);
      lines.push_back(f.Fill(TextOf(down ? Line::kMatrixCellDown : Line::kMatrixCell)));
    } else {
      // A cell left unmeasured says why (no certificate) where the run said.
      const bool said = c.Result->Reach == measure::Reach::kUnserved && !c.Result->Err.empty();
      lines.push_back(
          f.Set("reach", said ? c.Result->Err : measure::Explain(c.Result->Reach))
              .Fill(TextOf(down ? Line::kMatrixCellDownEmpty : Line::kMatrixCellEmpty)));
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

std::optional<Verdict> beyondLine(const Grid& g) {
  if (!machinePaced(g.lowest, g.top)) return std::nullopt;
  return Say(Reason::kMatrixBeyondLine, Facts().Set("low", g.lowest).Set("top", g.top));
}

std::optional<Verdict> evenGrid(const Grid& g) {
  for (const auto& c : g.cells) {
    if (usable(c) && g.slow(c)) return std::nullopt;
  }
  return Say(Reason::kMatrixEven, Facts().Set("low", g.lowest).Set("top", g.top));
}

// Plain HTTP with a browser's headers fast, the same with a tool's slow.
std::optional<Verdict> byHeaders(const Grid& g) {
  // Both cells come from the same port, so the port cannot explain the difference. For example,
  // "http" at 90 and "http-tool" at 10 on port 80 match.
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

// Needs a clean split: 443 at 5 and 6 with 80 at 90 and 100 blames 443, but one fast cell on 443
// rules it out.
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

// Looks for one wrap slow on its usable ports and another fast on its own. The remaining wraps may
// be mixed; the first pair in kMatrixWraps order is reported.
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

// Has no condition of its own and so must stay last. By then evenGrid has passed, so the list
// names at least one slow cell.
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
    {"beyond any line", beyondLine},
    {"no slow cell", evenGrid},
    {"request headers", byHeaders},
    {"port", byPort},
    {"protocol", byProtocol},
    {"protocol/port match", byMatch},
    {"protocol/port match, headers unread", byMatchAnyHeaders},
    {"no pattern", noPattern},
};

// The grid of one direction, judged by the rules in table order. The words
// are the upload's; a download's verdict is reworded by the caller.
Verdict decideGrid(const std::vector<MatrixCell>& cells) {
  const Grid g = read(cells);
  Verdict v;
  for (const MatrixRule& rule : kMatrixRules) {
    if (auto said = rule.apply(g)) {
      v = *std::move(said);
      break;
    }
  }
  return v;
}

// The rules' texts name the upload; the download's verdict swaps the two
// direction words.
std::string towardDown(const std::string& text) {
  static const std::string up = "上行", down = "下行";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, up.size(), up) == 0) {
      out += down;
      i += up.size();
    } else if (text.compare(i, down.size(), down) == 0) {
      out += up;
      i += down.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// How much a grid verdict says about a throttle: a finding on port or
// protocol, scattered slow cells, nothing slow, too little to tell.
int weight(const Verdict& v) {
  if (!v.Kind) return 0;
  switch (*v.Kind) {
    case Kind::kProtocolShaping:
    case Kind::kPortShaping:
      return 3;
    case Kind::kDegraded:
      return 2;
    case Kind::kOk:
      return 1;
    default:
      return 0;
  }
}

Confidence lower(std::optional<Confidence> a, std::optional<Confidence> b) {
  auto n = [](std::optional<Confidence> c) {
    if (!c) return 0;
    return *c == Confidence::kHigh ? 2 : *c == Confidence::kMedium ? 1 : 0;
  };
  const auto& low = n(a) <= n(b) ? a : b;
  return low ? *low : Confidence::kLow;
}

// The two directions' grid verdicts as one: the one that says more decides
// and the other is named in its detail; two findings of the same weight are
// both named in the title.
Verdict joinDirections(const Verdict& up, const Verdict& down) {
  if (weight(up) == weight(down) && weight(up) > 0) {
    Verdict v = up;
    v.Title = up.Title + "；" + down.Title;
    v.Detail = up.Detail == down.Detail ? up.Detail : up.Detail + " " + down.Detail;
    v.Confidence = lower(up.Confidence, down.Confidence);
    return v;
  }
  const bool upFirst = weight(up) > weight(down);
  Verdict v = upFirst ? up : down;
  const Verdict& other = upFirst ? down : up;
  v.Detail += Format("（%s：%s）", upFirst ? "下行" : "上行", other.Title.c_str());
  return v;
}

std::string dirOf(const Result& r) { return r.Dir.empty() ? "up" : r.Dir; }

// A TLS upload or download on 443 under a chosen server name, slow while the
// node's own name on the same port and direction runs fast.
std::optional<Verdict> byServerName(const std::vector<MatrixCell>& own,
                                    const std::vector<MatrixCell>& named) {
  for (const auto& n : named) {
    if (!usable(n)) continue;
    const std::string dir = dirOf(*n.Result);
    double top = 0;
    const MatrixCell* base = nullptr;
    for (const auto* set : {&own, &named}) {
      for (const auto& c : *set) {
        if (!usable(c) || dirOf(*c.Result) != dir) continue;
        top = std::max(top, c.Result->Mbps);
        if (set == &own && c.Wrap == "https" && c.Port == n.Port) base = &c;
      }
    }
    if (base == nullptr || n.Result->Mbps >= 0.35 * top || base->Result->Mbps < 0.35 * top) {
      continue;
    }
    std::string dirs = dir == "down" ? "下行" : "上行";
    for (const auto& m : named) {
      if (&m == &n || !usable(m) || m.Result->Sni != n.Result->Sni || dirOf(*m.Result) == dir) {
        continue;
      }
      dirs = "上行和下行";
    }
    Facts f;
    f.Set("name", n.Result->Sni)
        .Set("slow", n.Result->Mbps)
        .Set("fast", base->Result->Mbps)
        .Set("port", n.Port)
        .Set("dirs", dirs);
    return Say(Reason::kMatrixServerName, f,
               n.Result->Mbps < 0.2 * top ? Confidence::kHigh : Confidence::kMedium);
  }
  return std::nullopt;
}

}  // namespace

Verdict DecideMatrix(const std::vector<MatrixCell>& cells) {
  // The server-name cells stand beside the grid; each direction's grid is
  // judged on its own.
  std::vector<MatrixCell> up, down, named;
  for (const auto& c : cells) {
    if (c.Result && !c.Result->Sni.empty()) {
      named.push_back(c);
    } else if (c.Result && c.Result->Dir == "down") {
      down.push_back(c);
    } else {
      up.push_back(c);
    }
  }
  Verdict v;
  if (down.empty()) {
    v = decideGrid(up);
  } else {
    Verdict d = decideGrid(down);
    d.Title = towardDown(d.Title);
    d.Detail = towardDown(d.Detail);
    v = up.empty() ? d : joinDirections(decideGrid(up), d);
  }
  std::vector<MatrixCell> own = up;
  own.insert(own.end(), down.begin(), down.end());
  if (auto said = byServerName(own, named)) {
    if (weight(v) > 1) said->Detail += Format("（其余组合：%s）", v.Title.c_str());
    v = *std::move(said);
  }
  for (auto& line : cellLines(cells)) v.AddEvidence(std::move(line));
  return v;
}

std::optional<std::vector<bool>> SlowCells(const std::vector<Result>& results) {
  bool native = std::any_of(results.begin(), results.end(),
                            [](const Result& r) { return r.Wrap == "native"; });
  if (!native) return std::nullopt;
  // Each direction against its own best: a line's download and upload rates
  // differ by nature.
  auto span = [&results](const std::string& dir) {
    double top = 0, lowest = 0;
    for (const auto& r : results) {
      if (r.Reach != measure::Reach::kOk || r.Mbps <= 0 || r.Interrupted || dirOf(r) != dir) {
        continue;
      }
      lowest = top == 0 ? r.Mbps : std::min(lowest, r.Mbps);
      top = std::max(top, r.Mbps);
    }
    return std::make_pair(top, machinePaced(lowest, top));
  };
  const auto up = span("up"), down = span("down");
  std::vector<bool> out;
  for (const auto& r : results) {
    const auto& [top, paced] = dirOf(r) == "down" ? down : up;
    out.push_back(!paced && r.Reach == measure::Reach::kOk && r.Mbps > 0 && !r.Interrupted &&
                  r.Mbps < 0.35 * top);
  }
  return out;
}

}  // namespace velmora::analysis
