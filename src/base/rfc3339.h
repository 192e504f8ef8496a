// Points in time as RFC 3339 text: the form every record on the wire and in
// the report store uses ("2026-12-14T08:30:05.25Z", "2026-12-14T16:30:05+08:00").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// Wall-clock time with nanosecond resolution.
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline SysTime SysNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// t as RFC 3339 text in the zone `offsetMinutes` east of UTC ("Z" for 0),
// with up to nine fractional digits, trailing zeros dropped.
std::string FormatRfc3339(SysTime t, int offsetMinutes = 0);

// The machine's zone offset at t, in minutes east of UTC.
int LocalOffsetMinutes(SysTime t);

// Reads RFC 3339 text: date "T" time, optional fraction (up to nine digits
// count, more are truncated), "Z" or a numeric offset. Fails on anything else.
Expected<SysTime> ParseRfc3339(std::string_view text);

}  // namespace velmora
