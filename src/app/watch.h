// A watch: the custom port run repeated on a fixed schedule, every round
// written to the watch's history. Round k is due at the start + k × every;
// a round that could not run when due (the computer slept, the node was
// offline, the round before was still running) is recorded as missed and is
// never run late to catch up. Ending the context ends the round in flight
// after its current test, and what it measured is written as an interrupted
// round.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/run_args.h"
#include "base/context.h"
#include "base/error.h"
#include "history/round.h"
#include "history/store.h"

namespace velmora::app {

class App;

inline constexpr Duration kDefaultWatchEvery = std::chrono::minutes(15);

// The shortest interval between rounds: one minute. Tests set the
// environment variable VELMORA_TEST_SHORT_WATCH=1 to allow one second.
Duration MinWatchInterval();

struct WatchSpec {
  CustomArgs run;  // run.trace is ignored
  Duration every = kDefaultWatchEvery;
  Duration total{0};  // 0: until stopped
  std::string name;   // the history's name
};

// Checks the interval and the run's ports and directions before a watch starts.
Status CheckWatch(const WatchSpec& job);
// Gives a watch without a name its usual one (its node, else its host, and
// the time now), then checks it: how the window and velmora-cli start one.
Status NameAndCheck(WatchSpec& job);

// Where a watch stands after its round `done` (-1: none yet) at time now: the
// slots that passed without running and the next one to run. A slot counts as
// on time until grace after it was due.
struct Slots {
  std::vector<int64_t> missed;
  int64_t next = 0;
};
Slots NextSlots(SysTime origin, Duration every, int64_t done, SysTime now, Duration grace);

// The clocks of a watch. Its schedule runs on a clock that counts the time
// the computer slept and that setting the wall clock does not move
// (platform::AwakeOrAsleepSinceBoot), laid over the wall time at the start:
// schedule time = the wall time at the start + the time passed since. The
// rounds are shown and written in wall time. A step of the wall clock
// (set by hand, or by a time service after a long drift) is noticed as a
// change of the two clocks' difference.
class WatchClock {
 public:
  WatchClock(SysTime wall, Duration awake) : origin_(wall), awake0_(awake), offset_(0) {}
  // Both clocks now.
  static WatchClock Start();
  SysTime origin() const { return origin_; }
  // The schedule time at the given reading of the awake clock.
  SysTime Schedule(Duration awake) const { return origin_ + (awake - awake0_); }
  // The wall time of schedule time t, by the clocks' difference last seen.
  SysTime Wall(SysTime t) const { return t + offset_; }
  // How far the wall clock stepped since the last look, when by more than
  // kStepAtLeast (both clocks read now); the difference is kept as the new
  // one either way.
  std::optional<Duration> Stepped(SysTime wall, Duration awake);
  // The same with both clocks read now; Now() is the schedule time now.
  std::optional<Duration> Stepped();
  SysTime Now() const;

  static constexpr Duration kStepAtLeast = std::chrono::seconds(2);

 private:
  SysTime origin_;
  Duration awake0_;
  Duration offset_;  // wall minus schedule time, as last seen
};

// "向后拨了 1 小时 5 分": how a wall-clock step is written in a round.
std::string StepText(Duration step);

// A round's record from a finished (or stopped) custom run.
history::Round RoundOf(const CustomRun& run, const std::string& node, SysTime start, SysTime end);

struct WatchHooks {
  std::function<void(const history::Round&)> round;  // after it is written
  std::function<void(SysTime next)> waiting;         // the next round's time
};

// Runs the watch until ctx ends or job.total has passed. Fails only when
// the history cannot be written (or the job does not check).
Status RunWatch(App& app, const Context& ctx, const WatchSpec& job, const history::Store& store,
                const WatchHooks& hooks);

}  // namespace velmora::app
