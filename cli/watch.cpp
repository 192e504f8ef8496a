// velmora-cli watch: the custom port run every --every for --for (or until
// Ctrl-C / SIGTERM), each round appended to the watch's history and printed
// as one line; and the histories kept on this computer (--list, --show NAME
// with --csv or --json, --publish NAME).
#include "app/watch.h"

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/app.h"
#include "app/portrun.h"
#include "base/flags.h"
#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "cli/commands.h"
#include "cli/words.h"
#include "history/store.h"
#include "history/summary.h"
#include "view/watch_chart.h"

namespace velmora::cli {

namespace {

// "15m", "90s", "2h" or a bare number of minutes.
std::optional<Duration> readDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At least one digit and at most seven: stoll throws on text without a number and on one too
  // large for its type. A sign or a leading space counts as no digit, so "-5m" is refused.
  if (digits == 0 || digits > 7) return std::nullopt;
  const int64_t n = std::stoll(text.substr(0, digits));
  // The unit is all that follows the digits, so "1h30m" leaves "h30m" and "1.5h" leaves ".5h";
  // both match no unit and are refused.
  const std::string unit = text.substr(digits);
  if (unit == "s") return seconds(n);
  if (unit.empty() || unit == "m" || unit == "min") return std::chrono::minutes(n);
  if (unit == "h") return std::chrono::hours(n);
  return std::nullopt;
}

std::string kindText(const std::string& kind) { return kind.empty() ? "—" : kind; }

// One line per round, in the offset the round was recorded with, not this computer's present zone.
// A missed round shows only its reason; otherwise each port is appended to the same line before
// the round's own verdict.
void printRound(std::ostream& out, const history::Round& r) {
  out << history::DayText(r.Start, r.OffsetMin) << " " << history::ClockText(r.Start, r.OffsetMin);
  if (r.Missed) {
    out << "  错过：" << r.Reason << "\n";
    return;
  }
  for (const auto& p : r.Ports) {
    out << Format("  %s 均 %.1f 稳 %.1f Mbps %s", p.label().c_str(), p.MeanMbps, p.SteadyMbps,
                  kindText(p.Kind).c_str());
  }
  out << "  → [" << kindText(r.Kind) << "] " << r.Title;
  if (r.Interrupted) out << "（中途停止）";
  out << "\n";
}

// Live --json, --show with --jsonl and the rounds inside the --show --json document all go through
// here, so a script meets the same fields in all three.
std::string jsonLine(const history::Round& r) { return history::Line(r); }

// What velmora-cli watch was asked.
struct WatchFlags {
  // The initial values are the flags' defaults. An empty total means no --for was given, and show
  // and publish double as switches: a name in them selects that action.
  std::string centerUrl = std::string(buildinfo::DefaultCenter()), node, host;
  std::string tcp, udp, dirs = "down,up", wrap = "none", ca, every = "15m", total, name;
  std::string show, publish;
  int64_t dur = 5, streams = 2, rate = 50;
  bool json = false, jsonl = false, csv = false, list = false;
};

// Binds each flag to a field of f by address, so f must stay alive and in place until Parse has
// run.
void declareFlags(flags::Parser& p, WatchFlags& f) {
  p.Text("center", &f.centerUrl, "URL", "center base URL");
  p.Text("node", &f.node, "ID", "node id as the center lists it");
  p.Text("host", &f.host, "HOST", "measure this node address directly, without a center");
  p.Text("tcp", &f.tcp, "LIST", "TCP ports, e.g. 8080,3389 or 9000-9003");
  p.Text("udp", &f.udp, "LIST", "UDP ports");
  p.Text("dirs", &f.dirs, "DIRS", "down, up or both");
  p.Choice("wrap", &f.wrap, {"none", "tls", "http", "rdp"}, "dressing of the TCP tests");
  p.Int("dur", &f.dur, int64_t{1}, int64_t{3600}, "SEC", "seconds per test").Short('t');
  p.Int("streams", &f.streams, int64_t{1}, int64_t{64}, "N",
        "streams per test; when not given, picked by the node's round trip")
      .Short('P');
  p.Int("rate", &f.rate, int64_t{1}, int64_t{100000}, "MBIT/S",
        "rate cap of one test, split evenly over its streams")
      .Short('b');
  p.Text("every", &f.every, "TIME", "time between round starts: 15m, 90s, 1h (at least 1 minute)");
  p.Text("for", &f.total, "TIME", "how long to watch (default: until stopped)");
  p.Text("name", &f.name, "NAME", "the history's name (default: node and start time)");
  p.Switch("json", &f.json,
           "watching: one JSON line per round; with --show: one document (rounds and summary)")
      .Short('J');
  p.Switch("jsonl", &f.jsonl, "with --show: the rounds as JSON lines, as the history keeps them");
  p.Switch("list", &f.list, "list the watches kept on this computer");
  p.Text("show", &f.show, "NAME", "print a watch's rounds and summary");
  p.Switch("csv", &f.csv, "with --show: the rounds as CSV, one row per round and port");
  p.Text("publish", &f.publish, "NAME", "publish a watch as a report to the center");
  p.Text("ca", &f.ca, "FILE", "also trust this PEM CA file (a private center or node)");
  p.Epilog(
      "Histories are JSON lines in the folder watches of the velmora configuration folder; each\n"
      "keeps its newest 2000 rounds. Ctrl-C ends the round in flight and keeps what it "
      "measured.\nTimes are in the zone each round was recorded in, named (UTC+08:00).\n\n"
      "example: velmora-cli watch --node hk-1 --tcp 8080,8443 --every 15m --for 8h\n"
      "         velmora-cli watch --show hk-1-20270103-180000 --json | python3 -m json.tool");
}

// For work that failed, with exit status 1; wrong usage goes through Parser::Fail instead. `what`
// is put directly before the error text and so brings its own separator, as in "publish: ".
int failed(std::ostream& err, const Error& e, const char* what = "") {
  err << "velmora-cli watch: " << what << e.text() << "\n";
  return flags::kExitFailed;
}

int printList(const history::Store& store, std::ostream& out, std::ostream& err) {
  auto ws = store.List();
  if (!ws) return failed(err, ws.error());
  for (const auto& w : *ws) {
    // A history with a problem gets that text in place of its node and times; the listing goes on
    // and still ends with kExitOk.
    if (!w.Problem.empty()) {
      out << PadRight(w.Name, 40) << " " << w.Problem << "\n";
      continue;
    }
    // The times in the zone the watch recorded them in, named.
    std::string span = w.Rounds == 0 ? ""
                                     : FormatRfc3339(w.First, w.OffsetMin).substr(0, 16) + " – " +
                                           FormatRfc3339(w.Last, w.OffsetMin).substr(0, 16) + " " +
                                           view::ZoneName(w.OffsetMin);
    // Sixteen characters of an RFC 3339 time reach to the minute: "2027-01-03T18:00:00+08:00"
    // becomes "2027-01-03T18:00". The offset is cut off too, which is why the zone's name follows
    // the span. A history without rounds has no times to show.
    out << PadRight(w.Name, 40) << " " << PadRight(w.Node, 16) << " "
        << Format("%5zu 轮  ", w.Rounds) << span << "\n";
  }
  return flags::kExitOk;
}

// The formats are tried in the order CSV, JSON lines, one document, text. cmdWatch has already
// refused more than one of them, so the order decides nothing for its callers.
int printHistory(const history::Store& store, const WatchFlags& f, std::ostream& out,
                 std::ostream& err) {
  auto rounds = store.Load(f.show);
  if (!rounds) return failed(err, rounds.error());
  if (f.csv) {
    out << history::Csv(*rounds);
  } else if (f.jsonl) {
    for (const auto& r : *rounds) out << jsonLine(r) << "\n";
  } else if (f.json) {
    // One document: what a script reads with one parse.
    nlohmann::ordered_json doc;
    doc["name"] = f.show;
    // The document names the zone of the first round only; an empty history has none and gives "".
    doc["zone"] = rounds->empty() ? "" : view::ZoneName(rounds->front().OffsetMin);
    // Set before the loop, so that a history without rounds gives [] and not null.
    doc["rounds"] = nlohmann::ordered_json::array();
    for (const auto& r : *rounds) {
      // Parsed back from the history's line, so the round is nested as an object with its fields
      // in the same order, not as a quoted string.
      doc["rounds"].push_back(nlohmann::ordered_json::parse(jsonLine(r)));
    }
    doc["summary"] = history::Summary(*rounds);
    out << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    if (!rounds->empty()) out << "zone: " << view::ZoneName(rounds->front().OffsetMin) << "\n";
    for (const auto& r : *rounds) printRound(out, r);
    for (const auto& line : history::Summary(*rounds)) out << words::kSummary << line << "\n";
  }
  return flags::kExitOk;
}

// --list, --show NAME and --publish NAME: the histories on this computer.
int histories(const flags::Parser& p, const WatchFlags& f, const app::AppOptions& opts,
              std::ostream& out, std::ostream& err) {
  // Each action counts as 0 or 1, so a sum of 2 or more means that several were asked for.
  if (int(f.list) + int(!f.show.empty()) + int(!f.publish.empty()) > 1) {
    return p.Fail("give one of --list, --show and --publish");
  }
  app::App a(opts);
  auto store = app::WatchStoreOf(opts);
  if (!store) return failed(err, store.error());
  if (f.list) return printList(*store, out, err);
  if (!f.publish.empty()) {
    // The center goes along only when it was typed; passing the default would make it look like
    // the user's choice.
    auto url = a.WatchPublish(p.Given("center") ? f.centerUrl : std::string(), f.publish);
    if (!url) return failed(err, url.error(), "publish: ");
    out << words::kPublished << *url << "\n";
    return flags::kExitOk;
  }
  return printHistory(*store, f, out, err);
}

// The watch the flags ask for; the error is a usage error.
Expected<app::WatchSpec> specOf(const WatchFlags& f, bool streamsGiven) {
  if (f.tcp.empty() && f.udp.empty()) return Error::New("a watch needs --tcp or --udp");
  // Equal means both empty or both given, so exactly one of the two gets past this line.
  if (f.node.empty() == f.host.empty())
    return Error::New("give --node (through the center) or --host");
  if (!f.host.empty() && f.wrap != "none" && f.wrap != "http") {
    return Error::New(
        "--wrap tls and rdp need the node's certificate name from the center (--node)");
  }
  app::WatchSpec job;
  auto e = readDuration(f.every);
  if (!e) return Error::New("--every: not a time (15m, 90s, 1h)");
  job.every = *e;
  // Without --for, job.total keeps the value WatchSpec starts with.
  if (!f.total.empty()) {
    auto t = readDuration(f.total);
    if (!t) return Error::New("--for: not a time (8h, 90m)");
    job.total = *t;
  }
  job.run.center = f.centerUrl;
  job.run.node = f.node;
  job.run.host = f.host;
  job.run.tcp = f.tcp;
  job.run.udp = f.udp;
  job.run.dirs = f.dirs;
  job.run.wrap = f.wrap == "none" ? "" : f.wrap;
  job.run.durSec = f.dur;
  // 0 says that --streams was not given; the flag itself accepts nothing below 1.
  job.run.streams = streamsGiven ? f.streams : 0;
  job.run.rateMbps = f.rate;
  job.name = f.name;
  // Comes last because it looks at the filled job. Its refusal reaches the user as a usage error,
  // like those above.
  if (Status st = app::NameAndCheck(job); !st) return st.error();
  return job;
}

// Runs the watch, one line (or JSON line) per round and the summary at the end.
int watch(const app::AppOptions& opts, const app::WatchSpec& job, bool json, bool interactive,
          std::ostream& out, std::ostream& err) {
  app::App a(opts);
  auto store = app::WatchStoreOf(opts);
  if (!store) return failed(err, store.error());
  // Guards out: phase texts and round lines are written to the same stream from separate
  // callbacks.
  std::mutex mu;
  app::Transport shell;
  if (interactive && !json) {
    shell.emit = [&](const std::string& ev, const nlohmann::json& a) {
      std::lock_guard<std::mutex> l(mu);
      if (ev == "phase" && a.size() == 1 && a[0].is_string()) {
        // Unlike in cmdRun, a phase here has no newline: the next phase replaces it, and a round's
        // line wipes it first.
        out << "\r\033[K" << a[0].get<std::string>() << std::flush;
      }
    };
  }
  a.Startup(shell);
  const Context watchCtx = opts.parent;

  {
    // From Startup on the App holds the emit callback, so this line takes the lock as well.
    std::lock_guard<std::mutex> l(mu);
    if (!json) {
      out << Format(words::kWatchTo, job.name.c_str(), store->path(job.name).c_str()) << "\n"
          << std::flush;
    }
  }
  app::WatchHooks hooks;
  // Wipes the phase text, then writes the round and flushes, so a program reading the pipe gets
  // each round when it is done and not when a buffer fills.
  hooks.round = [&](const history::Round& r) {
    std::lock_guard<std::mutex> l(mu);
    if (interactive && !json) out << "\r\033[K";
    if (json) {
      out << jsonLine(r) << "\n";
    } else {
      printRound(out, r);
    }
    out << std::flush;
  };
  // Returns only when the watch is over, which is what lets the hooks capture locals by reference.
  // Stopping early works through watchCtx, the caller's context.
  Status st = app::RunWatch(a, watchCtx, job, *store, hooks);
  if (!st) return failed(err, st.error());
  // JSON output stays at one line per round, so no summary is added to it.
  if (!json) {
    std::lock_guard<std::mutex> l(mu);
    if (interactive) out << "\r\033[K";
    // The summary is made from the history read back from the store, not from rounds collected
    // here. If it cannot be loaded the summary is left out and the status stays kExitOk, as the
    // watch itself succeeded.
    if (auto rounds = store->Load(job.name)) {
      for (const auto& line : history::Summary(*rounds)) out << words::kSummary << line << "\n";
    }
  }
  return flags::kExitOk;
}

}  // namespace

// Parses, rejects flags that do not go together, then either works on stored histories or starts a
// new watch. Wrong usage is settled before any store is opened or measurement started.
int cmdWatch(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
             bool interactive) {
  WatchFlags f;
  flags::Parser p("velmora-cli watch",
                  "Repeats the custom port run on a fixed schedule and keeps each round in a "
                  "history on this computer; or lists, shows and publishes those histories.");
  declareFlags(p, f);
  if (auto rc = p.Parse(args, out, err)) return *rc;

  app::AppOptions opts;
  opts.client = "cli";
  opts.caFile = f.ca;
  // Ctrl-C and SIGTERM cancel the program's root context: the round in
  // flight stops after its current test and is kept.
  opts.parent = ctx;

  // --csv and --jsonl only shape the output of --show; --json is not checked here because it also
  // applies while watching.
  if (f.csv && f.show.empty()) return p.Fail("--csv goes with --show");
  if (f.jsonl && f.show.empty()) return p.Fail("--jsonl goes with --show");
  if (int(f.csv) + int(f.json) + int(f.jsonl) > 1)
    return p.Fail("give one of --csv, --json and --jsonl");
  if (app::parseDirs(f.dirs).empty()) return p.Fail("--dirs wants down, up or both");
  // Branches off before specOf, since a stored history needs neither a node nor ports.
  if (f.list || !f.show.empty() || !f.publish.empty()) return histories(p, f, opts, out, err);
  auto job = specOf(f, p.Given("streams"));
  if (!job) return p.Fail(job.error().text());
  return watch(opts, *job, f.json, interactive, out, err);
}

}  // namespace velmora::cli
