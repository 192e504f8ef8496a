#include "history/store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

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

// The file's size in MB for a message, or -1 when it cannot be had.
double sizeMB(const std::string& file) {
  std::error_code ec;
  auto n = std::filesystem::file_size(
      std::filesystem::path(std::u8string(file.begin(), file.end())), ec);
  return ec ? -1 : static_cast<double>(n) / 1e6;
}

// A history that exists but cannot be read: its name, its size and what to
// do, so it is never taken for a watch without rounds (and never appended to).
Error unreadable(const std::string& name, const std::string& file, const Error& why) {
  const double mb = sizeMB(file);
  std::string size = mb < 0 ? "" : Format("（%.1f MB）", mb);
  std::string what = mb * 1e6 > static_cast<double>(kMaxFileBytes)
                         ? Format("超过 %zu MB 的上限", kMaxFileBytes >> 20)
                         : "读不出来";
  return Error::WithCause(
      Format(
          "监测 %s 的记录文件 %s%s%s，没有读取，也不再追加：请把它移走或删除，同名监测随后重新记录",
          name.c_str(), file.c_str(), size.c_str(), what.c_str()),
      why);
}

bool missing(const Error& e) { return e.code() == ENOENT; }

}  // namespace

// A text cell. Spreadsheets run a cell that starts with = + - @ (or a tab or
// carriage return before one) as a formula: such a cell gets a leading
// apostrophe, which they show as plain text. Node ids and titles come from
// peers, so this is no theory.
std::string CsvField(const std::string& s) {
  std::string cell = s;
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) {
    cell.insert(0, 1, '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Expected<std::string> DefaultFolder() {
  auto dir = platform::ConfigDir();
  if (!dir) return dir.error();
  return *dir + "/velmora/watches";
}

namespace {

// The code point of the UTF-8 sequence at s[i] and its length; 0 for a
// sequence that is not well formed (overlong, a surrogate, cut).
std::pair<char32_t, size_t> codePoint(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Letters of other scripts (a name in Chinese): any character but the C1
// controls, the no-break and invisible spaces, the direction controls that
// would show a name other than it is, and the byte-order mark.
bool nameChar(char32_t cp) {
  if (cp < 0xA1) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x2066 && cp <= 0x2069) return false;
  if (cp == 0x3000 || cp == 0xFEFF || cp >= 0xFFF0) return false;
  return true;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 80 || name[0] == '.') return false;
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      ++i;
      continue;
    }
    auto [cp, n] = codePoint(name, i);
    if (n == 0 || !nameChar(cp)) return false;
    i += n;
  }
  return true;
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

std::string Store::path(const std::string& name) const {
  // With the system's separator: a path shown on Windows reads as one.
  return platform::PathIn(folder_, name + ".jsonl");
}

Status Store::Append(const std::string& name, const Round& r) const {
  if (!ValidName(name)) return Error::New(Format("不是可用的监测名 %s", Quote(name).c_str()));
  if (auto st = platform::MakeDirs(folder_, 0700); !st) return st;
  const std::string file = path(name);
  const std::string line = Line(r) + "\n";
  std::string old;
  if (auto text = platform::ReadFile(file, kMaxFileBytes)) {
    old = std::move(*text);
  } else if (!missing(text.error())) {
    return unreadable(name, file, text.error());
  }
  std::vector<std::string_view> kept;
  for (auto l : lines(old)) {
    if (complete(old, l) && ParseLine(l)) kept.push_back(l);
  }
  if (kept.size() >= max_) {
    // Full: the newest max-1 rounds and this one replace the file whole, so a
    // crash leaves either the old history or the new one.
    std::string whole;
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

Status Store::Writable(const std::string& name) const {
  if (!ValidName(name)) return Error::New(Format("不是可用的监测名 %s", Quote(name).c_str()));
  const std::string file = path(name);
  auto text = platform::ReadFile(file, kMaxFileBytes);
  if (!text && !missing(text.error())) return unreadable(name, file, text.error());
  return Status::Ok();
}

Expected<std::vector<Round>> Store::Load(const std::string& name) const {
  if (!ValidName(name)) return Error::New(Format("不是可用的监测名 %s", Quote(name).c_str()));
  const std::string file = path(name);
  auto text = platform::ReadFile(file, kMaxFileBytes);
  if (!text) {
    if (!missing(text.error())) return unreadable(name, file, text.error());
    return Error::WithCause(Format("没有名为 %s 的监测记录", name.c_str()), text.error());
  }
  std::vector<Round> out;
  for (auto l : lines(*text)) {
    if (!complete(*text, l)) continue;
    if (auto r = ParseLine(l)) out.push_back(std::move(*r));
  }
  // A file written by hand or by another program may hold more than a
  // history keeps: the newest rounds are the history.
  if (out.size() > max_) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max_));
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
  for (const auto& e : fs::directory_iterator(folderPath, ec)) {
    if (!e.is_regular_file(ec) || e.path().extension() != ".jsonl") continue;
    const auto stem = e.path().stem().u8string();
    const std::string name(stem.begin(), stem.end());
    if (!ValidName(name)) continue;
    auto rounds = Load(name);
    WatchInfo w;
    w.Name = name;
    if (!rounds) {
      // Listed with what is wrong, so it does not silently vanish.
      w.Problem = rounds.error().text();
      out.push_back(std::move(w));
      continue;
    }
    w.Rounds = rounds->size();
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
    return a.Last != b.Last ? a.Last > b.Last : a.Name < b.Name;
  });
  return out;
}

std::string Csv(const std::vector<Round>& rounds) {
  // The byte-order mark tells a spreadsheet the text is UTF-8 (without it
  // Excel on a Chinese Windows reads the file as GBK).
  std::string out =
      "\xEF\xBB\xBF"
      "start,node,missed,round_kind,round_title,proto,port,dir,mean_mbps,steady_mbps,knee_ms,"
      "bucket_bytes,reach,port_kind\r\n";
  for (const auto& r : rounds) {
    const std::string head = CsvField(FormatRfc3339(r.Start, r.OffsetMin)) + "," +
                             CsvField(r.Node) + "," + (r.Missed ? "1" : "0") + "," +
                             CsvField(r.Kind) + "," + CsvField(r.Missed ? r.Reason : r.Title);
    if (r.Ports.empty()) {
      out += head + ",,,,,,,,,\r\n";
      continue;
    }
    for (const auto& p : r.Ports) {
      out += head + "," + CsvField(p.Proto) + "," + std::to_string(p.Port) + "," + CsvField(p.Dir) +
             "," + Format("%.2f", p.MeanMbps) + "," + Format("%.2f", p.SteadyMbps) + "," +
             std::to_string(p.KneeMs) + "," + std::to_string(p.BucketBytes) + "," +
             CsvField(p.Reach) + "," + CsvField(p.Kind) + "\r\n";
    }
  }
  return out;
}

}  // namespace velmora::history
