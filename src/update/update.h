// Self-update: the signed manifest, the check against the center, download,
// install and restart, and the clean-up of the previous program at start-up.
//
// The center hosts an envelope {"payload": <manifest JSON text>, "sig": <hex>}
// at /dl/update.json; it is trusted only when `sig` is a valid Ed25519
// signature of the exact payload bytes under the release key built into this
// program. The archive named by the manifest is trusted only when its size and
// SHA-256 match the signed manifest. Every message for the user is a fixed
// Chinese text; the ones of this module start with "update: ".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::update {

// Largest archive, and largest program file taken out of one (200 MiB).
inline constexpr int64_t kMaxSize = 209'715'200;
// Largest update document read from the center.
inline constexpr int64_t kMaxManifestBytes = 1 << 20;
// Time limits of the check and of one download exchange.
inline constexpr Duration kCheckTimeout = seconds(15);
inline constexpr Duration kDownloadTimeout = seconds(600);
// Shortest gap between two progress reports of a download.
inline constexpr Duration kProgressEvery = milliseconds(200);

using PublicKey = std::vector<uint8_t>;  // 32 bytes, or empty when none

// 64 hex digits to a key; empty unless they decode to exactly 32 bytes.
PublicKey DecodeKey(std::string_view hex);
// The release key of this build (VELMORA_RELEASE_PUBKEY), decoded once.
const PublicKey& ReleaseKey();

struct File {
  std::string app;     // "gui"
  std::string os;      // "linux", "windows"
  std::string arch;    // "amd64", "arm64"
  std::string name;    // archive file name on the center
  std::string member;  // program file name inside the archive
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;    // archive size in bytes
};

struct Manifest {
  std::string version;    // for display
  std::string stamp;      // 14 digits
  std::string published;  // RFC 3339
  std::string notes;      // may be empty
  std::vector<File> files;

  // The first file whose app, os and arch equal the arguments exactly.
  std::optional<File> For(std::string_view app, std::string_view os, std::string_view arch) const;
};

nlohmann::json ToJson(const Manifest& m);

// Verifies and decodes an update envelope.
Expected<Manifest> Parse(std::string_view body, const PublicKey& key);

// An offer: a newer release with a file for this program.
struct Available {
  std::string version;
  std::string published;  // in the display zone when it read as RFC 3339
  std::string notes;
  File file;          // never shown to the page
  std::string url;    // download address; never shown to the page
  std::string stamp;  // the release's build stamp; never shown to the page
};

// The version of an offer as the installation's entry names it,
// major.minor.stamp: the offer's version text without its "v" when it reads
// that way with the offer's stamp, else this build's major and minor with the
// offer's stamp.
std::string EntryVersion(const Available& offer);

// What this program is, for the check. Defaults() describes this build.
struct Target {
  std::string stamp;  // this build's stamp; must be 14 digits to update
  PublicKey key;
  std::string os;
  std::string arch;
  std::string caFile;  // extra trust anchors (PEM) for HTTPS; empty for none

  static Target Defaults();
};

// The processor name used in manifests for this build ("amd64", "arm64").
std::string_view ArchName();

// A name that is non-empty, holds no "/" nor "\" and does not start with ".".
bool IsPlainName(std::string_view s);

// Asks center for a release newer than t.stamp with a file for client `app`.
// Nothing when there is none (404, no file for this system, stamp not newer).
Expected<std::optional<Available>> Check(const Context& ctx, std::string_view center,
                                         std::string_view app,
                                         const Target& t = Target::Defaults());

// Called with bytes received and bytes expected.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Counts a download's bytes and reports them: at the first read, when the
// stream ends or fails, and otherwise at most every kProgressEvery.
class ProgressCounter {
 public:
  ProgressCounter(int64_t total, ProgressFn fn, std::function<TimePoint()> now = Clock::now)
      : total_(total), fn_(std::move(fn)), now_(std::move(now)) {}
  void Read(int64_t n, bool last);
  int64_t count() const { return count_; }

 private:
  int64_t total_;
  int64_t count_ = 0;
  ProgressFn fn_;
  std::function<TimePoint()> now_;
  std::optional<TimePoint> lastReport_;
};

// Where the program is installed and how to reach the archive.
struct Install {
  std::string programPath;  // the file to replace
  std::string caFile;       // extra trust anchors for HTTPS
};

// The running program's file with symbolic links resolved.
std::string ProgramPath();

// Downloads, verifies and installs the offer in place of in.programPath
// (default: this program). Answers the program path.
Expected<std::string> Apply(const Context& ctx, const Available& offer, const ProgressFn& progress,
                            const Install& in = {});

// Takes the program file named member out of a ".zip" or ".tar.gz" archive.
Expected<std::string> Extract(std::string_view archive, std::string_view name,
                              std::string_view member);

// One file of an installation, by its plain name.
struct Part {
  std::string name;
  std::string bytes;
};

// Every regular file of a ".zip" or ".tar.gz" archive by its base name, in
// the archive's order. An error when a name is not plain or comes twice, or
// when the files come to more than kMaxSize bytes.
Expected<std::vector<Part>> ExtractAll(std::string_view archive, std::string_view name);

// Does the installation's file list hold this program? (Windows: the
// self-update replaces every file of the release; elsewhere the program
// alone.)
bool UpdatesWholeInstallation();

// Puts every part in place of the file of its name in the folder of program
// (the part named member in place of program itself): each is written beside
// its file as NAME.new, then each in turn swapped in (Swap). When any step
// fails, the files swapped so far get their old contents back (Restore), no
// NAME.new is left, and the error says what failed.
Status InstallParts(const std::string& program, std::string_view member,
                    const std::vector<Part>& parts);

// Puts the file newFile in place of program, keeping the old one as
// program + ".old". Leaves program as it was on failure. A missing program
// is a failure, unless mayAdd: then newFile simply takes its name (a file a
// release adds to the installation).
Status Swap(const std::string& program, const std::string& newFile, bool mayAdd = false);

// Undoes a Swap: program + ".old" back in place of program, or program
// removed when it had none.
Status Restore(const std::string& program);

// The path of the file name in the folder dir, with this system's separator.
std::string InFolder(const std::string& dir, const std::string& name);

// Starts program with this process's arguments (without the program name) and
// does not wait for it.
Status Restart(const std::string& program);

// Deletes program + ".old" and program + ".new" (default: this program's),
// ignoring failures; on Windows also those of every other program and
// library (.exe, .dll) in its folder, which an update of the whole
// installation leaves.
// True when none of them is left (a file that was not there counts as gone).
bool Cleanup(const std::string& program = "");

// Cleanup at a start, repeated every kCleanupPause while a side file stays
// (the replaced program may still be ending), at most kCleanupTries times.
inline constexpr int kCleanupTries = 60;
inline constexpr Duration kCleanupPause = milliseconds(250);
void CleanupAfterStart(const std::string& program = "");

}  // namespace velmora::update
