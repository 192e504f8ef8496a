/*
 * Turns one kernel clock reading into a single duration.
 */
#include <time.h>

#include "platform/clock.h"

namespace velmora::platform {

std::chrono::nanoseconds AwakeOrAsleepSinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // 2 s and 5 ns give 2000000005 ns.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace velmora::platform
