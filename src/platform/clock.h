// A clock for schedules: time since the system started, counting the time it
// was suspended (asleep or hibernating) and never moved by setting the
// wall clock. std::chrono::steady_clock is no such clock on Linux: it stops
// while the computer sleeps, so a schedule on it would not see a sleep.
#pragma once

#include <chrono>

namespace velmora::platform {

// Linux: CLOCK_BOOTTIME; Windows: the tick count (GetTickCount64), which
// counts sleep and hibernation too.
std::chrono::nanoseconds AwakeOrAsleepSinceBoot();

}  // namespace velmora::platform
