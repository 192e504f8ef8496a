/*
 * Finds the stretches of time in which a port was singled out and puts them into sentences. Spans
 * goes through all rounds once for each port and direction; Summary writes a line for each span it
 * returns and closes with a count of rounds. Both take the rounds as ordered oldest first and keep
 * nothing between calls.
 */
#include "history/summary.h"

#include <algorithm>
#include <map>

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

// The pointer leads into r.Ports and holds only while that round is unchanged. nullptr means the
// port was not measured in it.
const PortRound* portIn(const Round& r, const std::string& key) {
  for (const auto& p : r.Ports) {
    if (keyOf(p) == key) return &p;
  }
  return nullptr;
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
  // Ports in the order they first appear.
  std::vector<std::string> keys;
  std::map<std::string, std::string> labels;
  for (const auto& r : rounds) {
    for (const auto& p : r.Ports) {
      if (!labels.count(keyOf(p))) {
        keys.push_back(keyOf(p));
        labels[keyOf(p)] = p.label();
      }
    }
  }
  std::vector<Span> out;
  for (const auto& key : keys) {
    std::vector<Span> mine;
    std::optional<Span> open;
    std::vector<double> held;
    std::vector<bool> inSpan(rounds.size(), false);
    // Does nothing when no span is open, so it can be called on every free round. held is cleared
    // so that the next span's median starts afresh.
    auto close = [&]() {
      if (!open) return;
      open->HeldMbps = median(held);
      mine.push_back(*open);
      open.reset();
      held.clear();
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
      const Round& r = rounds[i];
      const PortRound* p = r.Missed ? nullptr : portIn(r, key);
      // Such a round says nothing about the port, so the open span carries on. Singled out in
      // rounds 2 and 4 with 3 missed gives one span from 2 to 4; had 3 run and found the port
      // free, there would be two.
      if (p == nullptr || p->Kind.empty()) continue;  // missed, or not judged this round
      if (!p->singledOut()) {
        close();
        continue;
      }
      inSpan[i] = true;
      if (!open) {
        open = Span{key, labels[key], i, i, r.Start, r.End, p->Kind, 0, 0};
      }
      open->Last = i;
      open->To = r.End;
      // A blocked round counts as 0 whatever was measured. Otherwise the steady level is used, or
      // the mean where no steady level is known.
      held.push_back(p->Kind == "port_blocked" ? 0
                                               : (p->SteadyMbps > 0 ? p->SteadyMbps : p->MeanMbps));
    }
    // Closes a span that lasts to the final round.
    close();
    std::vector<double> other;
    for (size_t i = 0; i < rounds.size(); ++i) {
      const PortRound* p = rounds[i].Missed ? nullptr : portIn(rounds[i], key);
      // Rounds outside every span of this port that reached the node, including those without a
      // verdict. The median covers the whole history, so all spans of a port share the same
      // comparison value.
      if (p != nullptr && !inSpan[i] && p->Reach == "ok") other.push_back(p->MeanMbps);
    }
    for (auto& s : mine) {
      s.OtherMbps = median(other);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::string> Summary(const std::vector<Round>& rounds) {
  std::vector<std::string> out;
  size_t ran = 0, missed = 0;
  for (const auto& r : rounds) (r.Missed ? missed : ran)++;
  // Has to come before front() and back(), which are undefined on an empty vector.
  if (rounds.empty()) return {"还没有任何一轮"};
  // The first round's offset serves for all times, so the lines stay comparable even if the zone
  // changed during the watch.
  const int off = rounds.front().OffsetMin;
  const bool oneDay = DayText(rounds.front().Start, off) == DayText(rounds.back().End, off);
  // A watch of a few minutes (short test rounds) needs the seconds.
  const bool secs = rounds.back().End - rounds.front().Start < std::chrono::minutes(10);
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
