/*
 * Works out which build is running and words it for display. Compute takes the stamp from the
 * build setting or, when that is blank, from the program file's modification time, then derives
 * the version text, the parsed time and the display text from it. Current keeps one such result
 * for the life of the process, and VersionLine and SettingsText only format an Identity they are
 * given. Stamps are handled in UTC throughout; the display offset is applied only when a time is
 * turned into text for people.
 */
#include "buildinfo/buildinfo.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "buildinfo/build_settings.h"
#include "platform/process.h"

namespace velmora::buildinfo {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Does no checking: the caller must know that s holds digits from at to at + n. ParseStamp makes
// sure of it through IsReleaseStamp.
int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// fmt must match the arguments passed: a signed year, unsigned month and day, then signed hours
// and minutes, with signed seconds last only when withSeconds is true.
std::string dateTime(SysSeconds t, const char* fmt, bool withSeconds) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  if (withSeconds) {
    return Format(fmt, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  }
  return Format(fmt, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
}

}  // namespace

std::string_view StampSetting() { return buildsettings::kBuildStamp; }
std::string_view DefaultCenter() { return buildsettings::kDefaultCenter; }
std::string_view ReleasePublicKeyHex() { return buildsettings::kReleasePubKey; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsReleaseStamp(std::string_view s) {
  if (s.size() != 14) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string BuildStamp() { return std::string(TrimSpace(StampSetting())); }

std::optional<SysSeconds> ParseStamp(std::string_view s) {
  // Must come first, as the digits calls below index s without a bounds check.
  if (!IsReleaseStamp(s)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{digits(s, 0, 4)},
                                  std::chrono::month{static_cast<unsigned>(digits(s, 4, 2))},
                                  std::chrono::day{static_cast<unsigned>(digits(s, 6, 2))}};
  int h = digits(s, 8, 2), m = digits(s, 10, 2), sec = digits(s, 12, 2);
  // Fourteen digits need not be a time: 20260230120000 passes the digit test but is refused here
  // for its date.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{m} +
         std::chrono::seconds{sec};
}

std::string StampOf(SysSeconds t) { return dateTime(t, "%04d%02u%02u%02d%02d%02d", true); }

std::string DisplayTime(SysSeconds t) {
  // Adds the offset and formats the sum as if it were UTC, so 20:30 UTC on December 14 shows as
  // 04:30 on December 15.
  return dateTime(t + kDisplayOffset, "%04d-%02u-%02u %02d:%02d", false);
}

std::string FileStamp(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  // Building the path from a u8string makes the library read the bytes as UTF-8 instead of the
  // system's narrow encoding.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));  // UTF-8 everywhere
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return "";
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is cut to whole seconds.
  return StampOf(std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t)));
}

Identity Compute(std::string_view setting, const std::string& programPath) {
  Identity id;
  id.stamp = std::string(TrimSpace(setting));
  id.stamped = !id.stamp.empty();
  if (id.stamped) {
    id.version = Format("v%d.%d.%s", kMajor, kMinor, id.stamp.c_str());
  } else {
    id.stamp = FileStamp(programPath);
    // The "-dev" suffix keeps a file-time stamp apart from a release stamp of the same digits.
    // Without a readable file time, a plain 0 takes the stamp's place.
    id.version = id.stamp.empty() ? Format("v%d.%d.0-dev", kMajor, kMinor)
                                  : Format("v%d.%d.%s-dev", kMajor, kMinor, id.stamp.c_str());
  }
  // A setting that is no valid time still appears in the version, but built and builtText stay
  // empty.
  id.built = ParseStamp(id.stamp);
  if (id.built) id.builtText = DisplayTime(*id.built);
  return id;
}

const Identity& Current() {
  // Computed once, so the identity stays the same even if the program file changes while the
  // process runs.
  static const Identity id = Compute(StampSetting(), platform::RunningProgramFile());
  return id;
}

std::string VersionLine(const Identity& id) {
  if (id.builtText.empty()) return id.version;
  return id.version + " · 构建于 " + id.builtText;
}

std::string SettingsText(const Identity& id) {
  // 480 minutes here, which prints as "+08:00"; the sign is chosen separately and the parts are
  // taken from the absolute value.
  const auto off = std::chrono::duration_cast<std::chrono::minutes>(kDisplayOffset).count();
  std::string s = "built: ";
  if (!id.builtText.empty()) {
    s += Format("%s (UTC%c%02d:%02d)", id.builtText.c_str(), off < 0 ? '-' : '+',
                static_cast<int>(std::abs(off) / 60), static_cast<int>(std::abs(off) % 60));
  }
  s += id.stamped ? ", release stamp " + id.stamp
                  : std::string(id.builtText.empty() ? "" : ", ") +
                        "development build (never updates itself)";
  const std::string_view center = TrimSpace(DefaultCenter());
  s += "\ndefault center: " + (center.empty() ? std::string("none") : std::string(center));
  const std::string_view key = TrimSpace(ReleasePublicKeyHex());
  // Shows just the first 16 characters of the key; substr accepts a shorter key and gives all of
  // it.
  s += "\nrelease key: " + (key.empty() ? std::string("none built in (no signed updates)")
                                        : "built in, " + std::string(key.substr(0, 16)) + "…");
  return s;
}

}  // namespace velmora::buildinfo
