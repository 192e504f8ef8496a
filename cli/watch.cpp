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
#include "base/flags.h"
#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "cli/commands.h"
#include "history/store.h"
#include "history/summary.h"

namespace velmora::cli {

namespace {

// "15m", "90s", "2h" or a bare number of minutes.
std::optional<Duration> readDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 7) return std::nullopt;
  const int64_t n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  if (unit == "s") return seconds(n);
  if (unit.empty() || unit == "m" || unit == "min") return std::chrono::minutes(n);
  if (unit == "h") return std::chrono::hours(n);
  return std::nullopt;
}

std::string kindText(const std::string& kind) { return kind.empty() ? "—" : kind; }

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

std::string jsonLine(const history::Round& r) { return history::Line(r); }

}  // namespace

int cmdWatch(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
             bool interactive) {
  std::string centerUrl = std::string(buildinfo::DefaultCenter()), node, host;
  std::string tcp, udp, dirs = "down,up", wrap = "none", ca, every = "15m", total, name;
  std::string show, publish;
  int64_t dur = 5, streams = 2, rate = 50;
  bool json = false, csv = false, list = false;
  flags::Parser p("velmora-cli watch",
                  "Repeats the custom port run on a fixed schedule and keeps each round in a "
                  "history on this computer; or lists, shows and publishes those histories.");
  p.Text("center", &centerUrl, "URL", "center base URL");
  p.Text("node", &node, "ID", "node id as the center lists it");
  p.Text("host", &host, "HOST", "measure this node address directly, without a center");
  p.Text("tcp", &tcp, "LIST", "TCP ports, e.g. 8080;3389 or 9000-9003");
  p.Text("udp", &udp, "LIST", "UDP ports");
  p.Text("dirs", &dirs, "DIRS", "down, up or both");
  p.Choice("wrap", &wrap, {"none", "tls", "http", "rdp"}, "dressing of the TCP tests");
  p.Int("dur", &dur, int64_t{1}, int64_t{3600}, "SEC", "seconds per test");
  p.Int("streams", &streams, int64_t{1}, int64_t{64}, "N",
        "streams per test; when not given, picked by the node's round trip");
  p.Int("rate", &rate, int64_t{1}, int64_t{100000}, "MBIT/S", "total rate of one test");
  p.Text("every", &every, "TIME", "time between round starts: 15m, 90s, 1h (at least 1 minute)");
  p.Text("for", &total, "TIME", "how long to watch (default: until stopped)");
  p.Text("name", &name, "NAME", "the history's name (default: node and start time)");
  p.Switch("json", &json, "one JSON line per round");
  p.Switch("list", &list, "list the watches kept on this computer");
  p.Text("show", &show, "NAME", "print a watch's rounds and summary");
  p.Switch("csv", &csv, "with --show: the rounds as CSV, one row per round and port");
  p.Text("publish", &publish, "NAME", "publish a watch as a report to the center");
  p.Text("ca", &ca, "FILE", "also trust this PEM CA file (a private center or node)");
  p.Epilog(
      "Histories are JSON lines in the folder watches of the velmora configuration folder; each\n"
      "keeps its newest 2000 rounds. Ctrl-C ends the round in flight and keeps what it "
      "measured.\n");
  if (auto rc = p.Parse(args, out, err)) return *rc;

  app::AppOptions opts;
  opts.caFile = ca;
  // Ctrl-C and SIGTERM cancel the program's root context: the round in
  // flight stops after its current test and is kept.
  opts.parent = ctx;
  auto storeFor = [](app::App& a) { return a.watchStore(); };

  if (csv && show.empty()) return p.Fail("--csv goes with --show");
  if (list || !show.empty() || !publish.empty()) {
    if (int(list) + int(!show.empty()) + int(!publish.empty()) > 1) {
      return p.Fail("give one of --list, --show and --publish");
    }
    app::App a(opts);
    auto store = storeFor(a);
    if (!store) {
      err << "velmora-cli watch: " << store.error().text() << "\n";
      return flags::kExitFailed;
    }
    if (list) {
      auto ws = store->List();
      if (!ws) {
        err << "velmora-cli watch: " << ws.error().text() << "\n";
        return flags::kExitFailed;
      }
      for (const auto& w : *ws) {
        std::string span = w.Rounds == 0
                               ? ""
                               : FormatRfc3339(w.First, w.OffsetMin).substr(0, 16) + " – " +
                                     FormatRfc3339(w.Last, w.OffsetMin).substr(0, 16);
        out << Format("%-40s %-16s %5zu 轮  ", w.Name.c_str(), w.Node.c_str(), w.Rounds) << span
            << "\n";
      }
      return flags::kExitOk;
    }
    if (!publish.empty()) {
      auto url = a.WatchPublish(p.Given("center") ? centerUrl : std::string(), publish);
      if (!url) {
        err << "velmora-cli watch: publish: " << url.error().text() << "\n";
        return flags::kExitFailed;
      }
      out << "published: " << *url << "\n";
      return flags::kExitOk;
    }
    auto rounds = store->Load(show);
    if (!rounds) {
      err << "velmora-cli watch: " << rounds.error().text() << "\n";
      return flags::kExitFailed;
    }
    if (csv) {
      out << history::Csv(*rounds);
    } else if (json) {
      for (const auto& r : *rounds) out << jsonLine(r) << "\n";
    } else {
      for (const auto& r : *rounds) printRound(out, r);
      for (const auto& line : history::Summary(*rounds)) out << "summary: " << line << "\n";
    }
    return flags::kExitOk;
  }

  if (tcp.empty() && udp.empty()) return p.Fail("a watch needs --tcp or --udp");
  if (node.empty() == host.empty()) return p.Fail("give --node (through the center) or --host");
  if (!host.empty() && wrap != "none" && wrap != "http") {
    return p.Fail("--wrap tls and rdp need the node's certificate name from the center (--node)");
  }
  app::WatchSpec job;
  auto e = readDuration(every);
  if (!e) return p.Fail("--every: not a time (15m, 90s, 1h)");
  job.every = *e;
  if (!total.empty()) {
    auto t = readDuration(total);
    if (!t) return p.Fail("--for: not a time (8h, 90m)");
    job.total = *t;
  }
  if (!p.Given("streams")) streams = 0;
  job.run.center = centerUrl;
  job.run.node = node;
  job.run.host = host;
  job.run.tcp = tcp;
  job.run.udp = udp;
  job.run.dirs = dirs;
  job.run.wrap = wrap == "none" ? "" : wrap;
  job.run.durSec = dur;
  job.run.streams = streams;
  job.run.rateMbps = rate;
  const SysTime now = SysNow();
  job.name = name.empty()
                 ? history::NameFor(node.empty() ? host : node, now, LocalOffsetMinutes(now))
                 : name;
  if (Status st = app::CheckWatch(job); !st) return p.Fail(st.error().text());

  app::App a(opts);
  auto store = storeFor(a);
  if (!store) {
    err << "velmora-cli watch: " << store.error().text() << "\n";
    return flags::kExitFailed;
  }
  std::mutex mu;
  app::Transport shell;
  if (interactive && !json) {
    shell.emit = [&](const std::string& ev, const nlohmann::json& a) {
      std::lock_guard<std::mutex> l(mu);
      if (ev == "phase" && a.size() == 1 && a[0].is_string()) {
        out << "\r\033[K" << a[0].get<std::string>() << std::flush;
      }
    };
  }
  a.Startup(shell);
  const Context watchCtx = a.ctx();

  {
    std::lock_guard<std::mutex> l(mu);
    if (!json) out << "watch " << job.name << " → " << store->path(job.name) << "\n" << std::flush;
  }
  app::WatchHooks hooks;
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
  Status st = app::RunWatch(a, watchCtx, job, *store, hooks);
  if (!st) {
    err << "velmora-cli watch: " << st.error().text() << "\n";
    return flags::kExitFailed;
  }
  if (!json) {
    std::lock_guard<std::mutex> l(mu);
    if (interactive) out << "\r\033[K";
    if (auto rounds = store->Load(job.name)) {
      for (const auto& line : history::Summary(*rounds)) out << "summary: " << line << "\n";
    }
  }
  return flags::kExitOk;
}

}  // namespace velmora::cli
