// The watch histories on this computer: one JSON-lines file per watch,
// NAME.jsonl in the folder "watches" of the velmora configuration folder.
// Each round is appended and flushed on its own, so a crash loses at most the
// round being written; a torn last line is skipped on reading and the next
// round starts on a line of its own. A history keeps at most maxRounds
// rounds: past that the oldest are dropped (the file is rewritten whole and
// put in place by rename). Not for concurrent writers of one watch.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "history/round.h"

namespace velmora::history {

// Rounds a history keeps: 20 days of rounds every 15 minutes.
inline constexpr size_t kMaxRounds = 2000;

// "<configuration folder>/velmora/watches".
Expected<std::string> DefaultFolder();

// A watch name: 1-80 bytes of ASCII letters, digits, '-', '_' and '.', and
// letters of other scripts (UTF-8: a name in Chinese), not starting with '.';
// no separator, space or control character, so a name never leaves the
// folder and reads as it is.
bool ValidName(std::string_view name);
// A name made from a node id and a time: "<node>-YYYYMMDD-HHMMSS", with
// characters a name may not hold replaced by '_'.
std::string NameFor(std::string_view node, SysTime t, int offsetMin);

struct WatchInfo {
  std::string Name;
  std::string Node;
  size_t Rounds = 0;
  SysTime First{}, Last{};
  int OffsetMin = 0;
  // Set when the file is there but cannot be read (too large, unreadable):
  // what is wrong and what to do. The other fields are then empty.
  std::string Problem;
};

class Store {
 public:
  explicit Store(std::string folder, size_t maxRounds = kMaxRounds);

  const std::string& folder() const { return folder_; }
  std::string path(const std::string& name) const;

  // Appends one round to the watch's history (creating the folder and file).
  // A history that exists but cannot be read is left alone: an error.
  Status Append(const std::string& name, const Round& r) const;
  // Ok when the watch has no history yet or one that reads: what a watch
  // checks before it measures a round it could not keep.
  Status Writable(const std::string& name) const;
  // Every round that reads, oldest first, at most the newest maxRounds; an
  // error when the watch has no file or its file cannot be read.
  Expected<std::vector<Round>> Load(const std::string& name) const;
  // Every watch in the folder, the most recent first (one that cannot be read
  // with its Problem); none when the folder does not exist yet.
  Expected<std::vector<WatchInfo>> List() const;

 private:
  std::string folder_;
  size_t max_;
};

// One CSV cell: quoted when it must be, and a text a spreadsheet would run
// as a formula (starting = + - @, or a tab or carriage return) shown as text.
std::string CsvField(const std::string& s);
// The rounds as CSV for spreadsheets: a UTF-8 byte-order mark, a header row, then one row per round
// and port (a missed round, or one with no port measured, is one row with empty port fields).
std::string Csv(const std::vector<Round>& rounds);

}  // namespace velmora::history
