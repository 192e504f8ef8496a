/*
 * Keeps each watch's rounds in a file of JSON lines and renders rounds as CSV. A Store holds just
 * its folder and its limit: Append, Load and List go to the disk on every call, so nothing cached
 * can grow stale. Append reads the old file first to choose between adding a line and rewriting
 * the whole. path does not check its name, so callers pass it through ValidName first, as the
 * methods here do.
 */
#include "history/store.h"

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "platform/append.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace velmora::history {

namespace {

// A history of kMaxRounds rounds of 8 ports both ways stays far below this.
constexpr size_t kMaxFileBytes = size_t{64} << 20;
constexpr mode_t kFileMode = 0600;

// The pieces are views into text, which must outlive them unchanged. "a\nb" gives "a" and "b"; a
// final line break adds no empty piece.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));  // torn: no line break after it
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// line has to be a view into this same text, since the two ends are compared as pointers. In
// "a\nb" the piece "a" ends before the text does and is complete; "b" ends with it and is not.
bool complete(std::string_view text, std::string_view line) {
  return line.data() + line.size() < text.data() + text.size();
}

std::string csvField(const std::string& s) {
  // Quotes only where a separator, quote or line break requires it; inner quotes are doubled, so
  // a"b becomes "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Expected<std::string> DefaultFolder() {
  auto dir = platform::ConfigDir();
  if (!dir) return dir.error();
  return *dir + "/velmora/watches";
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 80 || name[0] == '.') return false;
  // Plain ranges rather than isalnum, so the result does not depend on the locale and bytes
  // outside ASCII fail.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string NameFor(std::string_view node, SysTime t, int offsetMin) {
  std::string n;
  // Cutting at 48 bytes leaves room: with "watch" (5) and the time suffix (16) the name has at
  // most 69 characters for a four-digit year, within ValidName's 80. Replacement goes byte by
  // byte, so a three-byte UTF-8 character becomes "___".
  for (char c : node.substr(0, 48)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    n += ok ? c : '_';
  }
  // An empty node gives "watch" and ".a" gives "watch.a", as a name may not start with a dot.
  if (n.empty() || n[0] == '.') n = "watch" + n;
  using namespace std::chrono;
  auto local = floor<seconds>(t) + minutes(offsetMin);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  return Format("%s-%04d%02u%02u-%02d%02d%02d", n.c_str(), int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
}

// At least one round is kept, because Append computes max_ - 1, which would wrap around for 0.
Store::Store(std::string folder, size_t maxRounds)
    : folder_(std::move(folder)), max_(std::max<size_t>(maxRounds, 1)) {}

std::string Store::path(const std::string& name) const { return folder_ + "/" + name + ".jsonl"; }

Status Store::Append(const std::string& name, const Round& r) const {
  if (!ValidName(name)) return Error::New(Format("不是可用的监测名 %s", Quote(name).c_str()));
  if (auto st = platform::MakeDirs(folder_, 0700); !st) return st;
  const std::string file = path(name);
  const std::string line = Line(r) + "\n";
  std::string old;
  // A file that does not exist yet fails to read and leaves old empty. kept is then empty too, and
  // since max_ is at least 1 the code below appends, so a failed read never leads to replacing a
  // file.
  if (auto text = platform::ReadFile(file, kMaxFileBytes)) old = std::move(*text);
  std::vector<std::string_view> kept;
  for (auto l : lines(old)) {
    // Only lines that read as rounds count toward the limit. The views point into old, which must
    // stay untouched until they are written out.
    if (complete(old, l) && ParseLine(l)) kept.push_back(l);
  }
  if (kept.size() >= max_) {
    // Full: the newest max-1 rounds and this one replace the file whole, so a
    // crash leaves either the old history or the new one.
    std::string whole;
    // With a limit of 2000 and 2000 lines kept, this starts at 1 and copies 1999, and the new
    // round makes 2000. With a limit of 1 it copies nothing.
    for (size_t i = kept.size() - (max_ - 1); i < kept.size(); ++i) {
      whole.append(kept[i]);
      whole += '\n';
    }
    whole += line;
    return platform::ReplaceFile(file, whole, kFileMode);
  }
  // A round torn by a crash leaves a line without its break; this round
  // starts on a line of its own instead of joining it.
  std::string bytes;
  if (!old.empty() && old.back() != '\n') bytes += '\n';
  bytes += line;
  return platform::AppendFileSynced(file, bytes, kFileMode);
}

Expected<std::vector<Round>> Store::Load(const std::string& name) const {
  if (!ValidName(name)) return Error::New(Format("不是可用的监测名 %s", Quote(name).c_str()));
  auto text = platform::ReadFile(path(name), kMaxFileBytes);
  if (!text) return Error::WithCause(Format("没有名为 %s 的监测记录", name.c_str()), text.error());
  std::vector<Round> out;
  for (auto l : lines(*text)) {
    // A last line without its break may be half written, so it is left out even if it happens to
    // parse.
    if (!complete(*text, l)) continue;
    if (auto r = ParseLine(l)) out.push_back(std::move(*r));
  }
  return out;
}

Expected<std::vector<WatchInfo>> Store::List() const {
  namespace fs = std::filesystem;
  std::vector<WatchInfo> out;
  std::error_code ec;
  // UTF-8 inside; a plain std::string would be read in the system code page
  // on Windows.
  const fs::path folderPath(std::u8string(folder_.begin(), folder_.end()));
  if (!fs::is_directory(folderPath, ec)) return out;
  // If the folder cannot be opened the loop does not run, and ec carries the reason to the check
  // below.
  for (const auto& e : fs::directory_iterator(folderPath, ec)) {
    if (!e.is_regular_file(ec) || e.path().extension() != ".jsonl") continue;
    const auto stem = e.path().stem().u8string();
    const std::string name(stem.begin(), stem.end());
    // Append and Load accept no other names, so such a file could not be opened as a watch.
    if (!ValidName(name)) continue;
    auto rounds = Load(name);
    if (!rounds) continue;
    WatchInfo w;
    w.Name = name;
    w.Rounds = rounds->size();
    // A file with no readable round is still listed, with 0 rounds and default times.
    if (!rounds->empty()) {
      w.Node = rounds->back().Node;
      w.First = rounds->front().Start;
      w.Last = rounds->back().Start;
      w.OffsetMin = rounds->back().OffsetMin;
    }
    out.push_back(std::move(w));
  }
  if (ec) return Error::New("列出 " + folder_ + "：" + ec.message());
  std::sort(out.begin(), out.end(), [](const WatchInfo& a, const WatchInfo& b) {
    // Equal times fall back to the name, so the order does not depend on how the system lists the
    // folder.
    return a.Last != b.Last ? a.Last > b.Last : a.Name < b.Name;
  });
  return out;
}

std::string Csv(const std::vector<Round>& rounds) {
  std::string out =
      "start,node,missed,round_kind,round_title,proto,port,dir,mean_mbps,steady_mbps,knee_ms,"
      "bucket_bytes,reach,port_kind\r\n";
  for (const auto& r : rounds) {
    // The five round columns, repeated on each port's row. A missed round has its reason in the
    // title column.
    const std::string head = csvField(FormatRfc3339(r.Start, r.OffsetMin)) + "," +
                             csvField(r.Node) + "," + (r.Missed ? "1" : "0") + "," +
                             csvField(r.Kind) + "," + csvField(r.Missed ? r.Reason : r.Title);
    if (r.Ports.empty()) {
      // One comma for each of the nine port columns keeps the row at the header's 14 fields.
      out += head + ",,,,,,,,,\r\n";
      continue;
    }
    for (const auto& p : r.Ports) {
      out += head + "," + csvField(p.Proto) + "," + std::to_string(p.Port) + "," + csvField(p.Dir) +
             "," + Format("%.2f", p.MeanMbps) + "," + Format("%.2f", p.SteadyMbps) + "," +
             std::to_string(p.KneeMs) + "," + std::to_string(p.BucketBytes) + "," +
             csvField(p.Reach) + "," + csvField(p.Kind) + "\r\n";
    }
  }
  return out;
}

}  // namespace velmora::history
