#include "cli/cli.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>

#include "analysis/matrix.h"
#include "analysis/shape.h"
#include "analysis/trace_verdict.h"
#include "app/matrixrun.h"
#include "app/portrun.h"
#include "base/format.h"
#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/tcpstat.h"
#include "measure/trace.h"

namespace velmora::cli {
namespace {

using measure::Json;

constexpr const char* kUsage =
    "usage:\n"
    "  velmora-cli test  --host H --port P [--proto tcp|udp] [--dir down|up] [--streams N]\n"
    "                    [--dur SEC] [--rate-kbps K] [--tls SERVERNAME] [--ca FILE] [--rdp]\n"
    "                    [--http] [--headers tool|browser] [--json]\n"
    "  velmora-cli probe --host H --port P [--proto tcp|udp] [--timeout SEC] [--json]\n"
    "  velmora-cli compare --host H [--tcp LIST] [--udp LIST] [--dirs down,up] [--dur SEC]\n"
    "                    [--streams N] [--rate MBPS] [--trace] [--json]\n"
    "  velmora-cli matrix --host H [--tls SERVERNAME [--ca FILE]] [--dur SEC] [--json]\n"
    "  velmora-cli ping  --host H [--count N] [--json]\n"
    "  velmora-cli trace --host H [--json]\n"
    "  LIST: ports and ranges, e.g. 8080,8081;9000-9004\n";

struct UsageError {
  std::string msg;
};

// Command-line flags: --name value, or a bare --name for booleans.
class Flags {
 public:
  Flags(const std::vector<std::string>& args, size_t from, const std::set<std::string>& valued,
        const std::set<std::string>& bare) {
    for (size_t i = from; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.rfind("--", 0) != 0) throw UsageError{"unexpected argument " + a};
      std::string name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        if (!valued.count(name.substr(0, eq))) throw UsageError{"unknown option " + a};
        vals_[name.substr(0, eq)] = name.substr(eq + 1);
      } else if (bare.count(name)) {
        vals_[name] = "";
      } else if (valued.count(name)) {
        if (i + 1 >= args.size()) throw UsageError{"--" + name + " needs a value"};
        vals_[name] = args[++i];
      } else {
        throw UsageError{"unknown option " + a};
      }
    }
  }
  bool has(const std::string& n) const { return vals_.count(n) > 0; }
  std::string str(const std::string& n, const std::string& def = "") const {
    auto it = vals_.find(n);
    return it == vals_.end() ? def : it->second;
  }
  long integer(const std::string& n, long def, long lo, long hi) const {
    if (!has(n)) return def;
    const std::string& v = vals_.at(n);
    long x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec != std::errc() || p != v.data() + v.size() || x < lo || x > hi) {
      throw UsageError{"--" + n + " wants a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ", not " + v};
    }
    return x;
  }
  double number(const std::string& n, double def, double lo, double hi) const {
    if (!has(n)) return def;
    const std::string& v = vals_.at(n);
    char* end = nullptr;
    double x = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(x) || x < lo || x > hi) {
      throw UsageError{"--" + n + " wants a number from " + Format("%g", lo) + " to " + Format("%g", hi) +
                       ", not " + v};
    }
    return x;
  }
  std::string oneOf(const std::string& n, const std::string& def,
                    const std::set<std::string>& allowed) const {
    std::string v = str(n, def);
    if (!allowed.count(v)) throw UsageError{"--" + n + " does not take " + v};
    return v;
  }
  std::string need(const std::string& n) const {
    if (!has(n) || vals_.at(n).empty()) throw UsageError{"--" + n + " is required"};
    return vals_.at(n);
  }

 private:
  std::map<std::string, std::string> vals_;
};

Duration secondsToDuration(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}


void printResult(std::ostream& out, const measure::Result& r) {
  out << "port " << r.Port << "/" << r.Proto << " " << r.Dir;
  if (!r.Wrap.empty()) out << " (" << r.Wrap << ")";
  if (r.Dir != "probe") out << "  streams " << r.Streams << "  " << Format("%.1f", r.DurMs / 1000.0) << " s";
  out << "\n";
  out << "reach:  " << r.Reach.str() << " — " << r.Reach.Explain() << "\n";
  if (!r.Err.empty()) out << "error:  " << r.Err << "\n";
  if (r.Reach == measure::kReachOK) {
    out << "node:   " << (r.NodeID.empty() ? "(unnamed)" : r.NodeID) << ", observed port "
        << r.ObservedPort;
    if (r.PortMismatch()) out << "  (differs from the tested port: measurement void)";
    if (r.PortUnverified()) out << "  (not reported)";
    out << "\n";
  }
  if (r.Dir == "probe") {
    if (r.Reach == measure::kReachOK) out << "rtt:    " << Format("%.2f", r.RTTMs) << " ms\n";
    return;
  }
  if (r.TCP) out << "kernel: " << measure::Line(*r.TCP) << "\n";
  if (r.Reach == measure::kReachOK) {
    out << "result: " << Format("%.2f", r.Mbps) << " Mbit/s, "
        << Format("%.2f", static_cast<double>(r.Bytes) / (1 << 20)) << " MB in "
        << r.Samples.size() << " samples\n";
  }
}

// The live progress line: one line, rewritten in place.
class LiveLine {
 public:
  explicit LiveLine(std::ostream& out) : out_(out) {}
  void Show(const measure::Progress& p) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << "\r\033[K" << Format("%6.1f s", p.TMs / 1000.0) << Format("  %9.2f Mbit/s", p.Mbps)
         << Format("  %10.2f MB", p.TotalMB) << std::flush;
    shown_ = true;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_) out_ << "\r\033[K" << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mu_;
  bool shown_ = false;  // guarded by mu_
};

int cmdTest(const Flags& f, std::ostream& out, bool interactive) {
  measure::Options o;
  o.Host = f.need("host");
  o.Port = static_cast<int>(f.integer("port", 0, 1, 65535));
  if (!f.has("port")) throw UsageError{"--port is required"};
  o.Proto = f.oneOf("proto", "tcp", {"tcp", "udp"});
  o.Dir = f.oneOf("dir", "down", {"down", "up"});
  o.Streams = static_cast<int>(f.integer("streams", 1, 1, 64));
  o.Dur = secondsToDuration(f.number("dur", 10, 0.1, 3600));
  o.RateKbps = static_cast<uint32_t>(f.integer("rate-kbps", 0, 0, 100000000));
  if (f.has("tls")) o.TLS = measure::TLSConfig(f.need("tls"), f.str("ca"));
  if (f.has("ca") && !f.has("tls")) throw UsageError{"--ca goes with --tls"};
  o.RDP = f.has("rdp");
  if (o.RDP && !o.TLS) throw UsageError{"--rdp needs --tls (the prelude opens a TLS session)"};
  o.HTTP = f.has("http");
  o.Headers = f.oneOf("headers", "browser", {"tool", "browser"});
  const bool json = f.has("json");
  LiveLine live(out);
  if (interactive && !json) o.OnProgress = [&live](const measure::Progress& p) { live.Show(p); };
  o.OnQueue = [&](Duration waited) {
    if (!json && interactive) out << "\r\033[Knode busy, queueing " << Format("%.0f", Seconds(waited)) << " s" << std::flush;
  };
  measure::Result r = measure::Throughput(Context::Background(), o);
  live.Clear();
  if (json) {
    out << measure::ToJson(r).dump() << "\n";
  } else {
    printResult(out, r);
  }
  return 0;
}

int cmdProbe(const Flags& f, std::ostream& out) {
  std::string host = f.need("host");
  if (!f.has("port")) throw UsageError{"--port is required"};
  int port = static_cast<int>(f.integer("port", 0, 1, 65535));
  std::string proto = f.oneOf("proto", "tcp", {"tcp", "udp"});
  Duration timeout = secondsToDuration(f.number("timeout", 5, 0.01, 600));
  measure::Result r = measure::Probe(Context::Background(), host, port, proto, timeout);
  if (f.has("json")) {
    out << measure::ToJson(r).dump() << "\n";
  } else {
    printResult(out, r);
  }
  return 0;
}

void printVerdict(std::ostream& out, const analysis::Verdict& v) {
  out << "verdict: [" << v.Kind << ", " << v.Confidence << "] " << v.Title << "\n";
  if (!v.Detail.empty()) out << "  " << v.Detail << "\n";
  if (v.Evidence) {
    for (const auto& e : *v.Evidence) out << "  - " << e << "\n";
  }
}

void printHops(std::ostream& out, const measure::TraceResult& t) {
  out << "trace " << t.Host << (t.IP.empty() ? "" : " (" + t.IP + ")") << "\n";
  for (const auto& h : t.Hops) {
    if (h.IP.empty()) {
      out << "  第 " << h.TTL << " 跳 *\n";
    } else {
      out << "  " << analysis::hopLine(h) << "\n";
    }
  }
}

int cmdCompare(const Flags& f, std::ostream& out, bool interactive) {
  std::string host = f.need("host");
  int dur = static_cast<int>(f.integer("dur", 5, 1, 3600));
  int streams = static_cast<int>(f.integer("streams", 2, 1, 64));
  int rate = static_cast<int>(f.integer("rate", 50, 1, 100000));
  auto plan = app::planPorts(f.str("tcp"), f.str("udp"), f.str("dirs", "down,up"), dur, streams,
                             rate);
  if (!plan.ok()) throw UsageError{plan.error().text()};
  plan->host = host;
  plan->trace = f.has("trace");
  const bool json = f.has("json");
  LiveLine live(out);
  app::PortRunHooks hooks;
  if (interactive && !json) {
    hooks.phase = [&](const std::string& p) {
      live.Clear();
      if (!p.empty()) out << "… " << p << "\n";
    };
    hooks.progress = [&](const measure::Progress& p) { live.Show(p); };
    hooks.result = [&](const measure::Result&, const std::string&) { live.Clear(); };
  }
  app::PortRunOutcome o = app::RunPorts(Context::Background(), *plan, hooks);
  live.Clear();
  if (json) {
    out << app::ToJson(o).dump() << "\n";
    return 0;
  }
  out << "ping:   " << o.ping.Explain() << "\n";
  for (const auto& r : o.tests) {
    out << (r.Proto == "udp" ? "UDP/" : "TCP/") << r.Port << " " << (r.Dir == "probe" ? "保留" : app::dirLabel(r.Dir)) << ": ";
    if (r.Reach != measure::kReachOK) {
      out << r.Reach.str() << (r.Err.empty() ? "" : " (" + r.Err + ")") << "\n";
      continue;
    }
    out << Format("%.2f Mbit/s", r.Mbps);
    auto shape = analysis::Analyze(r.Samples);
    if (shape.Shaped) out << Format("  knee at %.1f s", shape.KneeMs / 1000.0) << ", steady " << Format("%.1f Mbit/s", shape.SteadyMbps);
    if (r.PortMismatch()) out << "  (node saw port " << r.ObservedPort << ")";
    out << "\n";
    if (r.TCP) out << "        " << measure::Line(*r.TCP) << "\n";
  }
  if (o.trace) printHops(out, *o.trace);
  printVerdict(out, o.verdict);
  return 0;
}

int cmdMatrix(const Flags& f, std::ostream& out, bool interactive) {
  std::string host = f.need("host");
  if (f.has("ca") && !f.has("tls")) throw UsageError{"--ca goes with --tls"};
  std::shared_ptr<const TlsConfig> tls;
  if (f.has("tls")) tls = measure::TLSConfig(f.need("tls"), f.str("ca"));
  measure::Options base;
  base.Streams = 1;
  base.Dur = seconds(f.integer("dur", 5, 1, 3600));
  base.TestID = measure::NewTestID();
  const bool json = f.has("json");
  LiveLine live(out);
  app::MatrixStep step;
  if (interactive && !json) {
    base.OnProgress = [&live](const measure::Progress& p) { live.Show(p); };
    step = [&](int j, int total, const std::string& label, const measure::Result* r) {
      live.Clear();
      if (!r) out << "… " << j << "/" << total << "  " << label << "\n";
    };
  }
  auto cells = app::ProtocolMatrix(Context::Background(), host, tls, step, base);
  live.Clear();
  auto v = analysis::DecideMatrix(cells);
  if (json) {
    measure::Json arr = measure::Json::array();
    for (const auto& c : cells) arr.push_back(analysis::ToJson(c));
    out << measure::Json{{"cells", arr}, {"verdict", analysis::ToJson(v)}}.dump() << "\n";
    return 0;
  }
  for (const auto& c : cells) {
    out << analysis::WrapLabel(c.Wrap) << " · TCP/" << c.Port << ": ";
    const auto& r = *c.Result_;
    if (r.Reach == measure::kReachOK) {
      out << Format("%.2f Mbit/s", r.Mbps) << "\n";
    } else {
      out << r.Reach.str() << (r.Err.empty() ? "" : " (" + r.Err + ")") << "\n";
    }
  }
  printVerdict(out, v);
  return 0;
}

int cmdPing(const Flags& f, std::ostream& out) {
  std::string host = f.need("host");
  int count = static_cast<int>(f.integer("count", 4, 1, 1000));
  auto p = measure::PingICMP(Context::Background(), host, count, seconds(2));
  if (f.has("json")) {
    out << measure::ToJson(p).dump() << "\n";
    return 0;
  }
  out << "ping " << host << ": " << p.Explain() << "\n";
  if (!p.Err.empty()) out << "error: " << p.Err << "\n";
  if (p.Recv > 0) {
    out << Format("rtt min/avg/max/mdev = %.2f", p.MinMs) << Format("/%.2f", p.AvgMs)
        << Format("/%.2f", p.MaxMs) << Format("/%.2f ms", p.MdevMs) << "\n";
  }
  return 0;
}

int cmdTrace(const Flags& f, std::ostream& out) {
  std::string host = f.need("host");
  auto t = measure::Trace(Context::Background(), host, 20, 2, milliseconds(1500));
  auto v = analysis::DecideTrace(&t);
  if (f.has("json")) {
    out << measure::Json{{"trace", measure::ToJson(t)}, {"verdict", analysis::ToJson(v)}}.dump()
        << "\n";
    return 0;
  }
  printHops(out, t);
  printVerdict(out, v);
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool interactive) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  try {
    const std::string& cmd = args[0];
    if (cmd == "test") {
      Flags f(args, 1,
              {"host", "port", "proto", "dir", "streams", "dur", "rate-kbps", "tls", "ca",
               "headers"},
              {"rdp", "http", "json"});
      return cmdTest(f, out, interactive);
    }
    if (cmd == "probe") {
      Flags f(args, 1, {"host", "port", "proto", "timeout"}, {"json"});
      return cmdProbe(f, out);
    }
    if (cmd == "compare") {
      Flags f(args, 1, {"host", "tcp", "udp", "dirs", "dur", "streams", "rate"}, {"trace", "json"});
      return cmdCompare(f, out, interactive);
    }
    if (cmd == "matrix") {
      Flags f(args, 1, {"host", "tls", "ca", "dur"}, {"json"});
      return cmdMatrix(f, out, interactive);
    }
    if (cmd == "ping") {
      Flags f(args, 1, {"host", "count"}, {"json"});
      return cmdPing(f, out);
    }
    if (cmd == "trace") {
      Flags f(args, 1, {"host"}, {"json"});
      return cmdTrace(f, out);
    }
    throw UsageError{"unknown command " + cmd};
  } catch (const UsageError& e) {
    err << "velmora-cli: " << e.msg << "\n" << kUsage;
    return 2;
  }
}

}  // namespace velmora::cli
