// Build identity: which build this program is.
//
// A build stamp (YYYYMMDDhhmmss in UTC, set when the program is built) names
// the build, gives the version text and build time shown to the user, and is
// what the update check compares with published releases. A build without a
// stamp is a development build: it names itself after the program file's
// modification time and never updates itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::buildinfo {

inline constexpr int kMajor = 0;
inline constexpr int kMinor = 12;
// The zone build and publication times are shown in ("CST", UTC+8).
inline constexpr std::chrono::seconds kDisplayOffset{8 * 3600};

using SysSeconds = std::chrono::sys_seconds;

// The build settings as compiled in (CMake cache variables VELMORA_BUILD_STAMP,
// VELMORA_DEFAULT_CENTER, VELMORA_RELEASE_PUBKEY), unmodified.
std::string_view StampSetting();
std::string_view DefaultCenter();
std::string_view ReleasePublicKeyHex();

// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// True for exactly 14 characters, each an ASCII digit: the only stamps that
// take part in updates.
bool IsReleaseStamp(std::string_view s);

// The build stamp setting with white space removed; empty for a development
// build.
std::string BuildStamp();

// s read as YYYYMMDDhhmmss in UTC: exactly 14 digits forming a valid date and
// time of day. Nothing for any other text.
std::optional<SysSeconds> ParseStamp(std::string_view s);

// t as YYYYMMDDhhmmss in UTC.
std::string StampOf(SysSeconds t);

// t shown in the display zone as "YYYY-MM-DD hh:mm" (24-hour clock).
std::string DisplayTime(SysSeconds t);

// The modification time of the file at path as a stamp; empty when it cannot
// be read.
std::string FileStamp(const std::string& path);

struct Identity {
  std::string stamp;                // the effective stamp; may be empty
  bool stamped = false;             // the stamp came from the build setting
  std::string version;              // "v0.12.<stamp>", "v0.12.<stamp>-dev" or "v0.12.0-dev"
  std::optional<SysSeconds> built;  // the stamp read as a time, when it reads
  std::string builtText;            // built in the display zone, or empty
};

// The identity of a build whose stamp setting is `setting` and whose program
// file is at `programPath` (used only when the setting is blank).
Identity Compute(std::string_view setting, const std::string& programPath);

// This program's identity, computed on the first call (call it at start-up)
// from the build setting and /proc/self/exe. Thread-safe.
const Identity& Current();

// The text the page shows for the version: version, then " · 构建于 " and
// the build time when there is one.
std::string VersionLine(const Identity& id);

// The build settings as --version lists them, one "name: value" line each:
// the build time (with its zone) or "development build", the default
// center, and whether a release key is built in (the build updates itself)
// with the key's first 16 hex digits.
std::string SettingsText(const Identity& id);

}  // namespace velmora::buildinfo
