// RFC 3339 text both ways, on the proleptic Gregorian calendar of <chrono>.
#include "base/rfc3339.h"

#include <time.h>

#include <cstdio>

#include "base/format.h"

namespace velmora {

namespace {

using namespace std::chrono;

Error badTime(std::string_view text) {
  return Error::New(Format("bad RFC 3339 time %s", Quote(std::string(text)).c_str()));
}

// Reads exactly n ASCII digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  // Out is written only when all n characters are digits, so a caller must check the result before
  // using the value.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Shifts the instant by the offset and reads the calendar fields off the shifted value as if it
// were UTC.
std::string FormatRfc3339(SysTime t, int offsetMinutes) {
  SysTime local = t + minutes(offsetMinutes);
  // floor rounds down before 1970 too, so the time of day is never negative: one nanosecond before
  // 1970 gives 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;  // nanoseconds into the day
  int64_t ns = tod.count();
  int hh = static_cast<int>(ns / 3'600'000'000'000);
  int mm = static_cast<int>(ns / 60'000'000'000 % 60);
  int ss = static_cast<int>(ns / 1'000'000'000 % 60);
  int frac = static_cast<int>(ns % 1'000'000'000);
  std::string out =
      Format("%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hh, mm, ss);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000" and then
    // ".005".
    std::string f = Format("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offsetMinutes == 0) {
    out += "Z";
  } else {
    // The sign is written apart because / and % of a negative number would both be negative: -330
    // gives "-05:30".
    int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    out += Format("%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

int LocalOffsetMinutes(SysTime t) {
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tmv {};
  if (localtime_r(&secs, &tmv) == nullptr) return 0;
  // The local wall-clock reading counted as if it were UTC, less the instant.
  const std::chrono::sys_days day{std::chrono::year{tmv.tm_year + 1900} /
                                  std::chrono::month{static_cast<unsigned>(tmv.tm_mon + 1)} /
                                  std::chrono::day{static_cast<unsigned>(tmv.tm_mday)}};
  // Eight hours east at the epoch, the local clock reads 08:00, so wall is 28800, secs is 0 and
  // the result is 480.
  const int64_t wall = int64_t{day.time_since_epoch().count()} * 86400 + tmv.tm_hour * 3600 +
                       tmv.tm_min * 60 + tmv.tm_sec;
  return static_cast<int>((wall - static_cast<int64_t>(secs)) / 60);
}

Expected<SysTime> ParseRfc3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, se;
  // The length test must precede the direct indexing of s. Twenty characters is the shortest form,
  // whole seconds and "Z".
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se)) {
    return badTime(s);
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits scale is 0 and further digits add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return badTime(s);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The bounds test on pos + 3 must come before that character is read, since digits only
    // vouches for the two before it.
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return badTime(s);
    }
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(s);
  }
  if (pos != s.size()) return badTime(s);
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (y < 1678 || y > 2261) return badTime(s);
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches fields that are digits but no real date or time, such as February 30. A leap second
  // written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return badTime(s);
  SysTime t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(frac);
  // The fields are local time, so the offset is taken away: 16:30:05+08:00 becomes 08:30:05 UTC.
  return t - minutes(offset);
}

}  // namespace velmora
