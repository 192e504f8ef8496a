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

}  // namespace
}  // namespace velmora
