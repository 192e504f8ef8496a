#include "app/watch.h"

#include <algorithm>
#include <cstdlib>

#include "analysis/shape.h"
#include "app/app.h"
#include "base/format.h"
#include "platform/clock.h"

namespace velmora::app {

namespace {

// A wait between rounds wakes at least this often to read the schedule's
// clock: the clock a sleep runs on stops while the computer sleeps, the
// schedule's does not.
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

WatchClock WatchClock::Start() { return WatchClock(SysNow(), platform::AwakeOrAsleepSinceBoot()); }

SysTime WatchClock::Now() const { return Schedule(platform::AwakeOrAsleepSinceBoot()); }

std::optional<Duration> WatchClock::Stepped(SysTime wall, Duration awake) {
  const Duration now = wall - Schedule(awake);
  const Duration step = now - offset_;
  offset_ = now;
  if (step >= kStepAtLeast || step <= -kStepAtLeast) return step;
  return std::nullopt;
}

std::optional<Duration> WatchClock::Stepped() {
  return Stepped(SysNow(), platform::AwakeOrAsleepSinceBoot());
}

std::string StepText(Duration step) {
  // To the nearest second, and past a minute to the nearest minute.
  const int64_t secs = std::chrono::round<seconds>(step < Duration{0} ? -step : step).count();
  std::string amount;
  if (secs < 60) {
    amount = Format("%lld 秒", static_cast<long long>(secs));
  } else {
    const int64_t mins = (secs + 30) / 60;
    if (mins >= 60) amount = Format("%lld 小时", static_cast<long long>(mins / 60));
    if (mins % 60 != 0) {
      amount += Format("%s%lld 分", amount.empty() ? "" : " ", static_cast<long long>(mins % 60));
    }
  }
  return Format("电脑时钟%s拨了 %s", step < Duration{0} ? "向后" : "向前", amount.c_str());
}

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
  if (!history::ValidName(job.name))
    return Error::New("监测名只能用文字、数字、-、_ 和 .（不以 . 开头，最多 80 字节）");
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
    if (t.Interrupted) continue;  // a stop cut it off: it says nothing of the port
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
  // The schedule, the grace and --for run on the watch's clock; what is
  // written and shown is wall time.
  WatchClock clock = WatchClock::Start();
  const SysTime origin = clock.origin();
  const int off = LocalOffsetMinutes(origin);
  std::string stepNote;  // a wall-clock step not yet written
  auto noteStep = [&] {
    if (auto step = clock.Stepped()) {
      stepNote += (stepNote.empty() ? "" : "；") + StepText(*step);
    }
  };
  // A round starting later than this after its time is missed: the computer
  // was asleep or busy, and the schedule stays on its grid.
  const Duration grace = std::min<Duration>(job.every / 2, std::chrono::minutes(1));
  // A wall-clock step goes with the next record written, in its reason
  // (never as a sleep: no slot is missed by it).
  auto write = [&](history::Round r) -> Status {
    if (!stepNote.empty()) {
      r.Reason = r.Reason.empty() ? stepNote : r.Reason + "；" + stepNote;
      stepNote.clear();
    }
    if (Status st = store.Append(job.name, r); !st) return st;
    if (hooks.round) hooks.round(r);
    return Status::Ok();
  };
  auto over = [&](SysTime t) { return job.total > Duration{0} && t >= origin + job.total; };

  int64_t done = -1;
  SysTime lastStart = origin, lastEnd = origin;
  for (;;) {
    noteStep();
    Slots s = NextSlots(origin, job.every, done, clock.Now(), grace);
    // Slots that fell while a round ran were not missed by sleeping.
    std::vector<int64_t> gap;
    for (int64_t m : s.missed) {
      if (!over(slotTime(origin, job.every, m))) gap.push_back(m);
    }
    if (gap.size() > kMissedOneByOne) {
      history::Round r =
          missedRound(node, clock.Wall(slotTime(origin, job.every, gap.front())), off,
                      Format("到点时没有运行（电脑休眠或程序停住），共错过 %zu 轮", gap.size()));
      r.End = clock.Wall(slotTime(origin, job.every, gap.back()));
      if (Status st = write(r); !st) return st;
    } else {
      for (int64_t m : gap) {
        const SysTime at = slotTime(origin, job.every, m);
        std::string why = at >= lastStart && at < lastEnd ? "上一轮还没测完"
                                                          : "到点时没有运行（电脑休眠或程序停住）";
        if (Status st = write(missedRound(node, clock.Wall(at), off, why)); !st) return st;
      }
    }
    const SysTime due = slotTime(origin, job.every, s.next);
    if (over(due)) return Status::Ok();
    if (hooks.waiting) hooks.waiting(clock.Wall(due));
    for (SysTime now = clock.Now(); now < due; now = clock.Now()) {
      const Duration left = std::min<Duration>(due - now, kWakeEvery);
      if (!ctx.SleepFor(left)) return Status::Ok();
    }
    if (ctx.Done()) return Status::Ok();
    // Woken past the grace (the computer slept through the time): the slot is
    // missed and the next one is waited for.
    if (clock.Now() > due + grace) {
      done = s.next - 1;
      continue;
    }
    noteStep();

    const SysTime start = SysNow(), scheduledStart = clock.Now();
    CustomArgs args = job.run;
    args.trace = false;
    args.keepAsLast = false;
    CustomRun run = app.customRun(ctx, args);
    const SysTime end = SysNow();
    done = s.next;
    // On the schedule's clock, for telling a slot that fell during this
    // round from one missed by sleeping.
    lastStart = scheduledStart;
    lastEnd = clock.Now();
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
