// A watch's schedule: which slots are missed and which runs next, and the
// shortest interval between rounds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/watch.h"

namespace velmora {
namespace {

using std::chrono::minutes;

TEST(Watch, MissedSlotsAreNeverRunLate) {
  using std::chrono::seconds;
  auto t0 = ParseRfc3339("2026-12-14T18:00:00+08:00");
  ASSERT_TRUE(t0);
  const SysTime o = *t0;
  const Duration every = minutes(15), grace = minutes(1);
  struct Case {
    const char* name;
    int64_t done;
    SysTime now;
    std::vector<int64_t> missed;
    int64_t next;
  };
  const Case cases[] = {
      {"first round at once", -1, o, {}, 0},
      {"between rounds", 0, o + minutes(3), {}, 1},
      {"a little late is on time", 0, o + minutes(15) + seconds(50), {}, 1},
      {"past the grace the slot is missed", 0, o + minutes(16) + seconds(1), {1}, 2},
      {"slept two hours", 1, o + minutes(140), {2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"a long round ran over a slot", 3, o + minutes(75) + seconds(30), {4}, 5},
  };
  for (const auto& c : cases) {
    app::Slots s = app::NextSlots(o, every, c.done, c.now, grace);
    EXPECT_EQ(s.missed, c.missed) << c.name;
    EXPECT_EQ(s.next, c.next) << c.name;
  }
}

TEST(Watch, IntervalBelowAMinuteOnlyForTests) {
  ::unsetenv("VELMORA_TEST_SHORT_WATCH");
  app::WatchSpec job;
  job.run.host = "198.18.3.2";
  job.run.tcp = "9001,9002";
  job.run.dirs = "down";
  job.name = "w";
  job.every = std::chrono::seconds(59);
  EXPECT_FALSE(app::CheckWatch(job));
  job.every = minutes(1);
  EXPECT_TRUE(app::CheckWatch(job));
  ::setenv("VELMORA_TEST_SHORT_WATCH", "1", 1);
  job.every = std::chrono::seconds(5);
  EXPECT_TRUE(app::CheckWatch(job));
  ::unsetenv("VELMORA_TEST_SHORT_WATCH");
  job.every = minutes(15);
  job.run.tcp = "";
  EXPECT_FALSE(app::CheckWatch(job)) << "no port";
}

// The schedule's clock counts sleep and is not moved by the wall clock; a
// wall-clock step is seen as such, and written by its size and direction.
TEST(Watch, AWallClockStepIsSeenAndDoesNotMoveTheSchedule) {
  using std::chrono::seconds;
  auto t0 = ParseRfc3339("2026-12-14T18:00:00+08:00");
  ASSERT_TRUE(t0);
  const Duration boot = std::chrono::hours(5);
  app::WatchClock c(*t0, boot);
  // Ten minutes on both clocks: no step, schedule and wall agree.
  EXPECT_FALSE(c.Stepped(*t0 + minutes(10), boot + minutes(10)));
  EXPECT_EQ(c.Schedule(boot + minutes(10)), *t0 + minutes(10));
  EXPECT_EQ(c.Wall(*t0 + minutes(10)), *t0 + minutes(10));
  // The wall clock set back two hours: the schedule goes on, the wall time
  // of a slot follows the new clock, and the step is seen once.
  auto step = c.Stepped(*t0 + minutes(11) - std::chrono::hours(2), boot + minutes(11));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, -std::chrono::hours(2));
  EXPECT_EQ(c.Schedule(boot + minutes(15)), *t0 + minutes(15));
  EXPECT_EQ(c.Wall(*t0 + minutes(15)), *t0 + minutes(15) - std::chrono::hours(2));
  EXPECT_FALSE(c.Stepped(*t0 + minutes(12) - std::chrono::hours(2), boot + minutes(12)));
  // A slept hour moves both clocks alike: no step, and the schedule sees
  // the hour (its slots are missed by sleeping).
  EXPECT_FALSE(c.Stepped(*t0 + minutes(72) - std::chrono::hours(2), boot + minutes(72)));
  EXPECT_EQ(c.Schedule(boot + minutes(72)), *t0 + minutes(72));
  // Drift of a second is no step.
  EXPECT_FALSE(
      c.Stepped(*t0 + minutes(73) - std::chrono::hours(2) + seconds(1), boot + minutes(73)));
  EXPECT_EQ(app::StepText(-std::chrono::hours(2) - minutes(5)), "电脑时钟向后拨了 2 小时 5 分");
  EXPECT_EQ(app::StepText(seconds(40)), "电脑时钟向前拨了 40 秒");
  EXPECT_EQ(app::StepText(minutes(3)), "电脑时钟向前拨了 3 分");
  // Measured steps are a hair off the whole amount.
  EXPECT_EQ(app::StepText(-std::chrono::hours(2) + std::chrono::microseconds(300)),
            "电脑时钟向后拨了 2 小时");
  EXPECT_EQ(app::StepText(minutes(59) + seconds(45)), "电脑时钟向前拨了 1 小时");
}

// The clock the schedule reads starts at the wall time and never goes back.
TEST(Watch, TheScheduleClockStartsAtTheWallTime) {
  app::WatchClock c = app::WatchClock::Start();
  const SysTime a = c.Now();
  EXPECT_LT(std::chrono::abs(a - SysNow()), std::chrono::seconds(1));
  EXPECT_GE(c.Now(), a);
  EXPECT_FALSE(c.Stepped()) << "no step between two readings";
}

}  // namespace
}  // namespace velmora
