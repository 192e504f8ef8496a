#include "app/watch.h"

#include <algorithm>
#include <cstdlib>

#include "analysis/shape.h"
#include "app/app.h"
#include "base/format.h"

namespace velmora::app {

namespace {

// A wait between rounds wakes at least this often to read the wall clock: the
// monotonic clock a sleep runs on stops while the computer sleeps, the
// schedule does not.
constexpr Duration kWakeEvery = seconds(30);
// Longest gap recorded round by round; a longer one is one missed record.
constexpr size_t kMissedOneByOne = 48;

SysTime slotTime(SysTime origin, Duration every, int64_t k) { return origin + every * k; }

history::Round missedRound(const std::string& node, SysTime at, int off, std::string why) {
  history::Round r;
  r.Start = at;
  r.End = at;
  r.OffsetMin = off;
  r.Node = node;
  r.Missed = true;
  r.Reason = std::move(why);
  return r;
}

}  // namespace

Duration MinWatchInterval() {
  const char* t = std::getenv("VELMORA_TEST_SHORT_WATCH");
  if (t != nullptr && std::string(t) == "1") return seconds(1);
  return std::chrono::minutes(1);
}

Status CheckWatch(const WatchSpec& job) {
  const Duration least = MinWatchInterval();
  if (job.every < least) {
    return Error::New(Format("两轮之间至少隔 %.0f 秒", Seconds(least)));
  }
  if (job.total < Duration{0}) return Error::New("监测时长不能为负");
  if (!history::ValidName(job.name)) return Error::New("监测名只能用字母、数字、-、_ 和 .");
  auto plan = readPlan(job.run.tcp, job.run.udp, job.run.dirs, job.run.durSec, job.run.streams,
                       job.run.rateMbps);
  if (!plan) return plan.error();
  if (Status st = checkPortCount(*plan); !st) return st;
  if (job.run.host.empty() && job.run.node.empty()) return Error::New("没有给节点");
  return Status::Ok();
}

Status NameAndCheck(WatchSpec& job) {
  if (job.name.empty()) {
    const SysTime now = SysNow();
    job.name = history::NameFor(job.run.node.empty() ? job.run.host : job.run.node, now,
                                LocalOffsetMinutes(now));
  }
  return CheckWatch(job);
}

Slots NextSlots(SysTime origin, Duration every, int64_t done, SysTime now, Duration grace) {
  Slots s;
  int64_t k = done + 1;
  if (now > slotTime(origin, every, k) + grace) {
    // Every slot whose grace has passed is missed; jump there in one step so a
    // long sleep costs no loop over its slots.
    const int64_t last = (now - grace - origin) / every;  // the last slot whose grace ended
    for (int64_t m = k; m <= last; ++m) {
      if (now > slotTime(origin, every, m) + grace) s.missed.push_back(m);
    }
    k = s.missed.empty() ? k : s.missed.back() + 1;
  }
  s.next = k;
  return s;
}

history::Round RoundOf(const CustomRun& run, const std::string& node, SysTime start, SysTime end) {
  history::Round r;
  r.Start = start;
  r.End = end;
  r.OffsetMin = LocalOffsetMinutes(start);
  r.Node = node;
  r.Host = run.host;
  const PortRunOutcome& o = run.outcome;
  for (const auto& t : o.tests) {
    if (t.Dir != "down" && t.Dir != "up") continue;  // reserved ports are not measured
    history::PortRound p;
    p.Proto = t.Proto;
    p.Port = t.Port;
    p.Dir = t.Dir;
    p.MeanMbps = t.Mbps;
    p.Reach = std::string(measure::Name(t.Reach));
    p.ObservedPort = t.ObservedPort;
    std::shared_ptr<const analysis::Shape> shape;
    for (const auto& pv : o.portVerdicts) {
      if (pv.Port == t.Port && pv.Proto == t.Proto && pv.Dir == t.Dir) {
        p.Kind = std::string(analysis::Name(pv.Verdict.Kind));
        p.Title = pv.Verdict.Title;
        shape = pv.Verdict.Shape;
      }
    }
    if (!shape && t.Reach == measure::Reach::kOk) {
      shape = std::make_shared<const analysis::Shape>(analysis::Analyze(t.Samples));
    }
    p.SteadyMbps = t.Mbps;
    if (shape) {
      if (shape->Shaped) {
        p.SteadyMbps = shape->SteadyMbps;
        p.KneeMs = shape->KneeMs;
        p.BucketBytes = shape->BucketBytes;
      } else if (shape->Held) {
        p.SteadyMbps = shape->HeldMbps;
      }
    }
    r.Ports.push_back(std::move(p));
  }
  if (run.started && !o.tests.empty()) {
    r.Kind = std::string(analysis::Name(o.verdict.Kind));
    r.Title = o.verdict.Title;
    r.Confidence = std::string(analysis::Name(o.verdict.Confidence));
  }
  r.DurSec = run.durSec;
  r.Streams = o.streams;
  r.AutoStreams = run.autoStreams;
  r.RateMbps = run.rateMbps;
  return r;
}

Status RunWatch(App& app, const Context& ctx, const WatchSpec& job, const history::Store& store,
                const WatchHooks& hooks) {
  if (Status st = CheckWatch(job); !st) return st;
  if (Status st = store.Writable(job.name); !st) return st;
  const std::string node = job.run.node.empty() ? job.run.host : job.run.node;
  const SysTime origin = SysNow();
  const int off = LocalOffsetMinutes(origin);
  // A round starting later than this after its time is missed: the computer
  // was asleep or busy, and the schedule stays on its grid.
  const Duration grace = std::min<Duration>(job.every / 2, std::chrono::minutes(1));
  auto write = [&](const history::Round& r) -> Status {
    if (Status st = store.Append(job.name, r); !st) return st;
    if (hooks.round) hooks.round(r);
    return Status::Ok();
  };
  auto over = [&](SysTime t) { return job.total > Duration{0} && t >= origin + job.total; };

  int64_t done = -1;
  SysTime lastStart = origin, lastEnd = origin;
  for (;;) {
    Slots s = NextSlots(origin, job.every, done, SysNow(), grace);
    // Slots that fell while a round ran were not missed by sleeping.
    std::vector<int64_t> gap;
    for (int64_t m : s.missed) {
      if (!over(slotTime(origin, job.every, m))) gap.push_back(m);
    }
    if (gap.size() > kMissedOneByOne) {
      history::Round r =
          missedRound(node, slotTime(origin, job.every, gap.front()), off,
                      Format("到点时没有运行（电脑休眠或程序停住），共错过 %zu 轮", gap.size()));
      r.End = slotTime(origin, job.every, gap.back());
      if (Status st = write(r); !st) return st;
    } else {
      for (int64_t m : gap) {
        const SysTime at = slotTime(origin, job.every, m);
        std::string why = at >= lastStart && at < lastEnd ? "上一轮还没测完"
                                                          : "到点时没有运行（电脑休眠或程序停住）";
        if (Status st = write(missedRound(node, at, off, why)); !st) return st;
      }
    }
    const SysTime due = slotTime(origin, job.every, s.next);
    if (over(due)) return Status::Ok();
    if (hooks.waiting) hooks.waiting(due);
    for (SysTime now = SysNow(); now < due; now = SysNow()) {
      const Duration left = std::min<Duration>(due - now, kWakeEvery);
      if (!ctx.SleepFor(left)) return Status::Ok();
    }
    if (ctx.Done()) return Status::Ok();
    // Woken past the grace (the computer slept through the time): the slot is
    // missed and the next one is waited for.
    if (SysNow() > due + grace) {
      done = s.next - 1;
      continue;
    }

    const SysTime start = SysNow();
    CustomArgs args = job.run;
    args.trace = false;
    args.keepAsLast = false;
    CustomRun run = app.customRun(ctx, args);
    const SysTime end = SysNow();
    done = s.next;
    lastStart = start;
    lastEnd = end;
    if (!run.started) {
      // The node could not be found or reached: nothing was measured.
      if (Status st = write(missedRound(node, start, off, run.view.Error)); !st) return st;
      continue;
    }
    history::Round r = RoundOf(run, node, start, end);
    if (ctx.Done()) {
      r.Interrupted = true;
      if (!r.Ports.empty()) {
        if (Status st = write(r); !st) return st;
      }
      return Status::Ok();
    }
    if (Status st = write(r); !st) return st;
  }
}

}  // namespace velmora::app
