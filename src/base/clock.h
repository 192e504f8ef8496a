// Time types used throughout: a monotonic clock for measuring and deadlines.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Whole milliseconds of d, truncated toward zero.
inline int64_t WholeMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Nanoseconds since 1970-01-01 UTC on the wall clock.
inline int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmora
