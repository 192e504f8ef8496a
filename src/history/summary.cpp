#include "history/summary.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/format.h"

namespace velmora::history {

namespace {

std::string keyOf(const PortRound& p) {
  return Format("%s/%d/%s", p.Proto.c_str(), p.Port, p.Dir.c_str());
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4 and 10 give 7.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string rate(double mbps) {
  // Fewer decimals as the rate grows: 180.4 shows as 180, 23.46 as 23.5 and 9.6 as 9.60.
  if (mbps >= 100) return Format("%.0f Mbps", mbps);
  if (mbps >= 10) return Format("%.1f Mbps", mbps);
  return Format("%.2f Mbps", mbps);
}

std::string what(const std::string& kind) {
  if (kind == "port_blocked") return "被单独阻断";
  if (kind == "degraded") return "明显慢于其他端口";
  return "被单独限速";
}

}  // namespace

std::vector<Span> Spans(const std::vector<Round>& rounds) {
  // One pass over the rounds with a running state per port and direction,
  // so the work grows with the number of ports measured, not its square.
  struct Track {
    std::string key, label;
    std::vector<Span> spans;
    std::optional<Span> open;
    std::vector<double> held;   // of the open span
    std::vector<double> other;  // means of the port's ok rounds outside every span
    size_t lastRound = SIZE_MAX;
  };
  std::vector<Track> tracks;  // in the order the ports first appear
  std::unordered_map<std::string, size_t> index;
  auto close = [](Track& t) {
    if (!t.open) return;
    t.open->HeldMbps = median(t.held);
    t.spans.push_back(std::move(*t.open));
    t.open.reset();
    t.held.clear();
  };
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    for (const auto& p : r.Ports) {
      std::string key = keyOf(p);
      auto [it, added] = index.emplace(key, tracks.size());
      if (added) {
        Track& t = tracks.emplace_back();
        t.key = std::move(key);
        t.label = p.label();
      }
      Track& t = tracks[it->second];
      // A missed round names its ports for their order only; a port listed
      // twice in one round counts once, as first listed.
      if (r.Missed || t.lastRound == i) continue;
      t.lastRound = i;
      const bool judged = !p.Kind.empty();
      if (judged && p.singledOut()) {
        if (!t.open) t.open = Span{t.key, t.label, i, i, r.Start, r.End, p.Kind, 0, 0};
        t.open->Last = i;
        t.open->To = r.End;
        t.held.push_back(p.Kind == "port_blocked" ? 0
                                                  : (p.SteadyMbps > 0 ? p.SteadyMbps : p.MeanMbps));
        continue;
      }
      if (judged) close(t);
      if (p.Reach == "ok") t.other.push_back(p.MeanMbps);
    }
  }
  std::vector<Span> out;
  for (auto& t : tracks) {
    close(t);
    const double other = median(std::move(t.other));
    for (auto& s : t.spans) {
      s.OtherMbps = other;
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::string> Summary(const std::vector<Round>& rounds) {
  std::vector<std::string> out;
  size_t ran = 0, missed = 0;
  for (const auto& r : rounds) (r.Missed ? missed : ran)++;
  if (rounds.empty()) return {"还没有任何一轮"};
  const int off = rounds.front().OffsetMin;
  const bool oneDay = DayText(rounds.front().Start, off) == DayText(rounds.back().End, off);
  // A watch of a few minutes (short test rounds) needs the seconds.
  // In whole seconds: nanoseconds overflow over a span of centuries.
  using std::chrono::floor;
  using std::chrono::seconds;
  const bool secs = floor<seconds>(rounds.back().End) - floor<seconds>(rounds.front().Start) <
                    std::chrono::minutes(10);
  auto when = [&](SysTime t) {
    return oneDay ? ClockText(t, off, secs) : DayText(t, off) + " " + ClockText(t, off, secs);
  };
  for (const auto& s : Spans(rounds)) {
    std::string line = s.Label + " 在 " + when(s.From) + "–" + when(s.To) + " 之间" + what(s.Kind);
    if (s.Kind != "port_blocked") line += "，稳定在 " + rate(s.HeldMbps);
    line += s.OtherMbps > 0 ? "；其余时间 " + rate(s.OtherMbps) : "；其余时间没有正常的一轮";
    out.push_back(std::move(line));
  }
  std::string total = Format("共 %zu 轮", ran);
  if (missed > 0) total += Format("，错过 %zu 轮", missed);
  if (out.empty() && ran > 0) total += "，没有端口被单独限速";
  out.push_back(total + "（" + when(rounds.front().Start) + "–" + when(rounds.back().End) + "）");
  return out;
}

}  // namespace velmora::history
