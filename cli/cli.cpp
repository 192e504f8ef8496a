/*
 * Turns a command line into one measurement or account action and its outcome into an exit status.
 * Run answers help and version itself; for anything else it finds the name in kCommands and hands
 * the remaining arguments to that entry. The measuring commands parse their flags, refuse
 * combinations that contradict each other, call the engine, then print JSON or text. For test,
 * probe, compare and matrix the status rests on whether some test got an answer about its port;
 * compare and matrix then raise it to kExitFinding if the verdict calls for it.
 */
#include "cli/cli.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "analysis/matrix.h"
#include "analysis/shape.h"
#include "analysis/trace_verdict.h"
#include "app/matrixrun.h"
#include "app/portrun.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/portlabel.h"
#include "cli/commands.h"
#include "cli/words.h"
#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/tcpstat.h"
#include "measure/trace.h"
#include "view/rows.h"

namespace velmora::cli {
namespace {

using measure::Json;

using Args = std::vector<std::string>;

// Goes through a floating-point count of seconds so that fractions, such as the 0.1 s that --dur
// allows, are kept down to Duration's own tick.
Duration secondsToDuration(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Prints a probe and a transfer alike as far as the node's identity; a probe then ends with its
// round-trip time, while a transfer goes on to the kernel line and the rate. Node and observed
// port appear only when the node was reached.
void printResult(std::ostream& out, const measure::Result& r) {
  out << words::kPort << r.Port << "/" << r.Proto << " " << r.Dir;
  if (!r.Wrap.empty()) out << " (" << r.Wrap << ")";
  if (r.Dir != "probe")
    out << words::kStreams << r.Streams << "  " << Format("%.1f", r.DurMs / 1000.0) << " s";
  out << "\n";
  out << words::kReach << measure::Name(r.Reach) << " — " << measure::Explain(r.Reach, r.Proto)
      << "\n";
  if (!r.Err.empty()) out << words::kError << r.Err << "\n";
  if (r.Reach == measure::Reach::kOk) {
    out << words::kNode << (r.NodeID.empty() ? words::kUnnamedNode : r.NodeID)
        << words::kObservedPort << r.ObservedPort;
    if (r.PortMismatch()) out << words::kPortDiffers;
    if (r.PortUnverified()) out << words::kPortUnreported;
    out << "\n";
  }
  if (r.Dir == "probe") {
    if (r.Reach == measure::Reach::kOk) out << words::kRtt << Format("%.2f", r.RTTMs) << " ms\n";
    return;
  }
  // Not tied to kOk: a transfer that failed still shows its kernel figures if it has them.
  if (r.TCP) out << words::kKernel << measure::Line(*r.TCP) << "\n";
  if (r.Reach == measure::Reach::kOk) {
    // The byte count is shown in units of 2^20: 10,485,760 bytes print as 10.
    out << words::kResult
        << Format(words::kResultLine, r.Mbps, static_cast<double>(r.Bytes) / (1 << 20),
                  r.Samples.size())
        << "\n";
  }
}

// The live progress line: one line, rewritten in place.
class LiveLine {
 public:
  explicit LiveLine(std::ostream& out) : out_(out) {}
  // Returns to column one and erases to the end of the line, so a shorter text leaves nothing of
  // the longer one behind. The lock covers both the write and shown_, which keeps Show and Clear
  // whole when they are called from different threads.
  void Show(const measure::Progress& p) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << "\r\033[K" << Format("%6.1f s", p.TMs / 1000.0) << Format("  %9.2f Mbit/s", p.Mbps)
         << Format("  %10.2f MB", p.TotalMB) << std::flush;
    shown_ = true;
  }
  // Writes nothing if Show never ran, so JSON and non-interactive output gets no escape codes from
  // it. shown_ is never reset; a second Clear just erases the current line again, which is why it
  // must run before other text is begun, not after.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_) out_ << "\r\033[K" << std::flush;
  }

 private:
  // Held by reference, so the stream has to outlive the line.
  std::ostream& out_;
  std::mutex mu_;
  bool shown_ = false;  // guarded by mu_
};

// 0 when at least one test got an answer about its port (a transfer, a
// refusal, a timeout, a reserved port); 1 when none did (the name did not
// resolve, there was no route, every test failed, found the node busy or met
// a peer that is no node).
int measuredStatus(const std::vector<measure::Result>& results) {
  // An empty list falls through to kExitFailed: no test means nothing was measured.
  for (const auto& r : results) {
    if (measure::Answered(r.Reach)) return flags::kExitOk;
  }
  return flags::kExitFailed;
}

}  // namespace

// Raises a successful measurement to kExitFinding for the kinds listed. A failed measurement keeps
// its status whatever the verdict: kExitOk with kPortBlocked gives kExitFinding, kExitFailed with
// kPortBlocked stays kExitFailed.
int FindingStatus(int measured, std::optional<analysis::Kind> kind) {
  if (measured != flags::kExitOk || !kind) return measured;
  switch (*kind) {
    case analysis::Kind::kPortShaping:
    case analysis::Kind::kPortBlocked:
    case analysis::Kind::kDegraded:
    case analysis::Kind::kProtocolShaping:
      return kExitFinding;
    // A kind added to the enum lands here and counts as no finding until it is listed above; the
    // default also keeps the compiler from pointing out the omission.
    default:
      return measured;
  }
}

namespace {

// Where a note about applied defaults goes: beside the summary, or to the
// error stream so the JSON on stdout stays one record.
std::ostream& noteStream(bool json, std::ostream& out, std::ostream& err) {
  return json ? err : out;
}

constexpr double kMaxRateMbps = 100000;  // 100 Gbit/s: above any link we can test

// Runs one transfer. The flags are checked against each other before anything is sent, the three
// ways to give a rate are reduced to one cap per stream, and the callbacks that draw on the
// terminal are set before Throughput starts.
int cmdTest(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
            bool interactive) {
  measure::Options o;
  o.Proto = "tcp";
  o.Dir = "down";
  // The same defaults as a custom run's tests (compare, run, watch).
  o.Streams = 2;
  o.Headers = "browser";
  double dur = 5, rateMbps = 0, streamRate = 0, rateKbps = 0;
  std::string tls, ca;
  bool json = false, udp = false;
  flags::Parser p("velmora-cli test", "Runs one timed throughput test against a node.");
  p.Text("host", &o.Host, "H", "node name or address").Required().Short('c');
  p.Int("port", &o.Port, 1, 65535, "P", "port to test").Required().Short('p');
  p.Choice("proto", &o.Proto, {"tcp", "udp"}, "transport");
  p.Switch("udp", &udp, "the same as --proto udp").Short('u');
  p.Choice("dir", &o.Dir, {"down", "up"}, "direction, seen from this machine");
  p.Int("streams", &o.Streams, 1, 64, "N", "parallel connections").Short('P');
  p.Number("dur", &dur, 0.1, 3600, "SEC", "transfer time in seconds").Short('t');
  p.Number("rate", &rateMbps, 0, kMaxRateMbps, "MBIT/S",
           "rate cap of the whole test in Mbit/s, split evenly over its streams; 0 for none "
           "(UDP, one flow: 50 when not given)")
      .Default("none")
      .Short('b');
  p.Number("stream-rate", &streamRate, 0, kMaxRateMbps, "MBIT/S",
           "rate cap of each stream instead (what --rate meant before)")
      .Default("none");
  p.Number("rate-kbps", &rateKbps, 0, kMaxRateMbps * 1000, "K", "per stream in kbit/s").Hidden();
  p.Text("tls", &tls, "SERVERNAME", "wrap the test in TLS, checking the node's certificate");
  p.Text("ca", &ca, "FILE", "extra CA certificates for --tls (PEM)");
  p.Switch("rdp", &o.RDP, "open with a remote-desktop prelude (needs --tls)");
  p.Switch("http", &o.HTTP, "use the node's web test interface");
  p.Choice("headers", &o.Headers, {"tool", "browser"}, "request headers of --http");
  p.Switch("json", &json, "print the result record as JSON").Short('J');
  p.Epilog(
      "Rates are in Mbit/s (10^6 bit/s). --rate is the total of one test in every command\n"
      "(compare, run and watch too); --stream-rate, and the older --rate-kbps (kbit/s), cap\n"
      "each stream. Short options as iperf3 spells them: -c host, -p port, -t seconds,\n"
      "-P streams, -u UDP, -b rate, -J JSON. There is no -R: the default direction here is\n"
      "already the download (--dir down); give --dir up for an upload.\n\n"
      "example: velmora-cli test -c node.example -p 8443 -t 10 -P 4 -b 100");
  if (auto code = p.Parse(args, out, err)) return *code;
  // Counts the flags given, not their values, so --rate 0 together with --stream-rate 10 is
  // refused too.
  if (int(p.Given("rate")) + int(p.Given("rate-kbps")) + int(p.Given("stream-rate")) > 1)
    return p.Fail("give one of --rate, --stream-rate and --rate-kbps");
  if (udp) {
    // Proto is "tcp" by default, so the value alone cannot show a conflict; Given tells an
    // explicit --proto tcp from the default. Giving -u with --proto udp is accepted.
    if (p.Given("proto") && o.Proto != "udp") return p.Fail("-u/--udp and --proto tcp disagree");
    o.Proto = "udp";
  }
  if (p.Given("ca") && !p.Given("tls")) return p.Fail("--ca goes with --tls");
  if (o.RDP && !p.Given("tls"))
    return p.Fail("--rdp needs --tls (the prelude opens a TLS session)");
  if (p.Given("tls")) {
    // An empty name is refused, because --tls was asked for and there would be nothing to check
    // the certificate against.
    if (tls.empty()) return p.Fail("--tls needs a server name");
    o.TLS = measure::TLSConfig(tls, ca);
  }
  o.Dur = secondsToDuration(dur);
  // The engine paces each stream; a UDP test is one flow and takes the whole rate.
  const int perStream = o.Proto == "udp" ? 1 : o.Streams;
  // With --rate 100 and 4 TCP streams each stream gets 100 * 1000 / 4 = 25000 kbit/s;
  // --stream-rate 100 gives each 100000. For UDP the divisor is 1, whatever --streams says. With
  // no rate flag the result is 0.
  double kbps = p.Given("rate-kbps")     ? rateKbps
                : p.Given("stream-rate") ? streamRate * 1000
                                         : rateMbps * 1000 / perStream;
  // The flag limits keep this in range: the highest value is 100000 * 1000 = 100,000,000 kbit/s,
  // which fits in 32 bits.
  o.RateKbps = static_cast<uint32_t>(std::llround(kbps));
  // Zero means no cap, so a tiny rate must not round down to it: --rate 0.001 over 4 streams is
  // 0.25 kbit/s, rounds to 0 and is lifted to 1.
  if (kbps > 0 && o.RateKbps == 0) o.RateKbps = 1;
  if (o.Proto == "udp" && o.RateKbps == 0) {
    noteStream(json, out, err) << words::kNote << words::kNoteUdpRate << "\n";
  }
  LiveLine live(out);
  // The callback keeps a reference to live, which therefore has to stay in scope until Throughput
  // has returned. Left unset, it keeps progress text out of JSON and piped output.
  if (interactive && !json) o.OnProgress = [&live](const measure::Progress& pr) { live.Show(pr); };
  o.OnQueue = [&](Duration waited) {
    if (!json && interactive)
      out << "\r\033[K" << Format(words::kNodeBusy, Seconds(waited)) << std::flush;
  };
  measure::Result r = measure::Throughput(ctx, o);
  live.Clear();
  if (json) {
    out << measure::Dump(measure::ToJson(r)) << "\n";
  } else {
    printResult(out, r);
  }
  return measuredStatus({r});
}

int cmdProbe(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  std::string host, proto = "tcp";
  int port = 0;
  double timeout = 5;
  bool json = false;
  flags::Parser p("velmora-cli probe", "Checks whether a node answers on one port.");
  p.Text("host", &host, "H", "node name or address").Required();
  p.Int("port", &port, 1, 65535, "P", "port to check").Required();
  p.Choice("proto", &proto, {"tcp", "udp"}, "transport");
  p.Number("timeout", &timeout, 0.01, 600, "SEC", "how long to wait for the answer");
  p.Switch("json", &json, "print the result record as JSON");
  if (auto code = p.Parse(args, out, err)) return *code;
  // No live line is needed for a single answer. The result goes through the same printResult and
  // measuredStatus as a transfer.
  measure::Result r = measure::Probe(ctx, host, port, proto, secondsToDuration(timeout));
  if (json) {
    out << measure::Dump(measure::ToJson(r)) << "\n";
  } else {
    printResult(out, r);
  }
  return measuredStatus({r});
}

void printVerdict(std::ostream& out, const analysis::Verdict& v) {
  out << words::kVerdict << "[" << analysis::Name(v.Kind) << ", " << view::confCN(v.Confidence)
      << "] " << v.Title << "\n";
  if (!v.Detail.empty()) out << "  " << v.Detail << "\n";
  if (v.Evidence) {
    for (const auto& e : *v.Evidence) out << "  - " << e << "\n";
  }
}

void printHops(std::ostream& out, const measure::TraceResult& t) {
  out << "trace " << t.Host << (t.IP.empty() ? "" : " (" + t.IP + ")") << "\n";
  for (const auto& h : t.Hops) {
    // A hop without an address still gets its own line with its TTL, so the numbering shows where
    // the silent hops lie.
    if (h.IP.empty()) {
      out << "  第 " << h.TTL << " 跳 *\n";
    } else {
      out << "  " << analysis::hopLine(h) << "\n";
    }
  }
}

// Plans the ports, lets RunPorts measure and judge them, then prints each test, the route if there
// is one, and the verdict. The hooks only draw progress, so a run without them measures the same
// plan.
int cmdCompare(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
               bool interactive) {
  std::string host, tcp, udp, dirs = "down,up";
  int dur = 5, streams = 2, rate = 50;
  bool trace = false, json = false;
  flags::Parser p("velmora-cli compare",
                  "Measures several ports of one node one after another and judges each port "
                  "against the others.");
  p.Text("host", &host, "H", "node name or address").Required().Short('c');
  p.Text("tcp", &tcp, "LIST", "TCP ports, e.g. 8080,8081,9000-9004");
  p.Text("udp", &udp, "LIST", "UDP ports");
  p.Text("dirs", &dirs, "DIRS", "directions: down, up or both");
  p.Int("dur", &dur, 1, 3600, "SEC", "seconds per test").Short('t');
  p.Int("streams", &streams, 1, 64, "N",
        "parallel connections per test; when not given, more than 2 on a round trip of 150 ms or "
        "more")
      .Short('P');
  p.Int("rate", &rate, 1, static_cast<int>(kMaxRateMbps), "MBIT/S",
        "rate cap of one test (downloads and UDP uploads), split evenly over its streams")
      .Short('b');
  p.Switch("trace", &trace, "also trace the route to the node");
  p.Switch("json", &json, "print the run as JSON").Short('J');
  p.Epilog(
      "At most 8 ports in all. Rates are in Mbit/s (10^6 bit/s).\n\n"
      "example: velmora-cli compare -c node.example --tcp 8080,8443,9000-9002 --dirs both -t 5");
  if (auto code = p.Parse(args, out, err)) return *code;
  if (app::parseDirs(dirs).empty()) return p.Fail("--dirs wants down, up or both");
  // Zero stands for "not given" and has to be set before planPorts reads it; the 2 above is only
  // the flag's starting value.
  if (!p.Given("streams")) streams = 0;  // picked by the node's round trip
  auto plan = app::planPorts(tcp, udp, dirs, dur, streams, rate);
  // A bad port list is reported as a usage error here, before any traffic.
  if (!plan.ok()) return p.Fail(plan.error().text());
  plan->host = host;
  plan->trace = trace;
  if (!p.Given("rate")) {
    noteStream(json, out, err) << words::kNote
                               << Format(words::kNoteRate, static_cast<double>(rate)) << "\n";
  }
  LiveLine live(out);
  app::PortRunHooks hooks;
  if (interactive && !json) {
    // Each hook clears the live line before something else is printed, or the new text would be
    // appended to the progress figures. An empty phase name clears and prints nothing.
    hooks.phase = [&](const std::string& p) {
      live.Clear();
      if (!p.empty()) out << "… " << p << "\n";
    };
    hooks.progress = [&](const measure::Progress& p) { live.Show(p); };
    hooks.result = [&](const measure::Result&) { live.Clear(); };
  }
  app::PortRunOutcome o = app::RunPorts(ctx, *plan, hooks);
  live.Clear();
  // No port met a node: the run learned nothing, like one that met none.
  const int status =
      o.nodeAbsent ? flags::kExitFailed : FindingStatus(measuredStatus(o.tests), o.verdict.Kind);
  // The status is settled before the output form is chosen, so JSON and text runs exit alike.
  if (json) {
    out << measure::Dump(app::ToJson(o)) << "\n";
    return status;
  }
  out << "ping:   " << o.ping.Explain() << "\n";
  for (const auto& r : o.tests) {
    out << ProtoLabel(r.Proto) << "/" << r.Port << " "
        << (r.Dir == "probe" ? "保留" : view::dirCN(r.Dir)) << ": ";
    // A test that did not reach the node has no rate worth showing; its outcome and error take the
    // place of the figures.
    if (r.Reach != measure::Reach::kOk) {
      out << measure::Name(r.Reach) << (r.Err.empty() ? "" : " (" + r.Err + ")") << "\n";
      continue;
    }
    out << Format("%.2f Mbit/s", r.Mbps);
    // The rate of a test that was cut short is shown, but its samples are not searched for a knee.
    if (r.Interrupted) {
      out << "  (interrupted, not judged)\n";
      continue;
    }
    // Worked out again from the samples for this line only; the verdict printed below comes from
    // RunPorts. A KneeMs of 3200 shows as "knee at 3.2 s".
    auto shape = analysis::Analyze(r.Samples);
    if (shape.Shaped)
      out << Format("  knee at %.1f s", shape.KneeMs / 1000.0) << ", steady "
          << Format("%.1f Mbit/s", shape.SteadyMbps);
    if (r.PortMismatch()) out << "  (node saw port " << r.ObservedPort << ")";
    out << "\n";
    if (r.TCP) out << "        " << measure::Line(*r.TCP) << "\n";
  }
  if (o.trace) printHops(out, *o.trace);
  printVerdict(out, o.verdict);
  return status;
}

// Leaves out cells without a result, so a matrix in which no cell has one counts as not measured.
int matrixStatus(const std::vector<analysis::MatrixCell>& cells) {
  std::vector<measure::Result> results;
  for (const auto& c : cells) {
    if (c.Result) results.push_back(*c.Result);
  }
  return measuredStatus(results);
}

// Measures the cells one run after another through ProtocolMatrix and judges them together with
// DecideMatrix. Both output forms end in the same FindingStatus call, so the exit status does not
// depend on --json.
int cmdMatrix(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
              bool interactive) {
  std::string host, tls, ca, dirs = "up", sni;
  int dur = 5;
  bool json = false;
  flags::Parser p(
      "velmora-cli matrix",
      "Uploads and downloads on ports 443 and 80 in four dressings and says what a throttle keys "
      "on.");
  p.Text("host", &host, "H", "node name or address").Required().Short('c');
  p.Text("tls", &tls, "SERVERNAME", "server name of the node's certificate (for the HTTPS cells)");
  p.Text("ca", &ca, "FILE", "extra CA certificates for --tls (PEM)");
  p.Text("dirs", &dirs, "up,down", "directions to measure (default up)");
  p.Text("sni", &sni, "NAME",
         "server names to send in the HTTPS cell on 443 beside the node's own (commas); the "
         "certificate is still checked against --tls");
  p.Int("dur", &dur, 1, 3600, "SEC", "seconds per cell").Short('t');
  p.Switch("json", &json, "print the cells and verdict as JSON").Short('J');
  if (auto code = p.Parse(args, out, err)) return *code;
  // The CA file and the extra server names only matter to the HTTPS cells, and those need --tls,
  // so giving either alone is refused rather than ignored.
  if (p.Given("ca") && !p.Given("tls")) return p.Fail("--ca goes with --tls");
  if (p.Given("sni") && !p.Given("tls")) return p.Fail("--sni goes with --tls");
  auto plan = app::ParseMatrixPlan(dirs, sni);
  if (!plan) return p.Fail(plan.error().text());
  if (p.Given("tls") && tls.empty()) return p.Fail("--tls needs a server name");
  // Stays null without --tls and is handed to ProtocolMatrix that way.
  std::shared_ptr<const TlsConfig> tlsConfig;
  if (p.Given("tls")) tlsConfig = measure::TLSConfig(tls, ca);
  // The options all cells start from: one stream, the same duration and one shared test ID, so
  // that the cells can be compared.
  measure::Options base;
  base.Streams = 1;
  base.Dur = seconds(dur);
  base.TestID = measure::NewTestID();
  LiveLine live(out);
  app::MatrixStep step;
  if (interactive && !json) {
    base.OnProgress = [&live](const measure::Progress& p) { live.Show(p); };
    // Called with a null r to announce a cell and with a result afterwards; only the announcement
    // prints a line, while both calls clear the live one.
    step = [&](int j, int total, const std::string& label, const measure::Result* r) {
      live.Clear();
      if (!r) out << "… " << j << "/" << total << "  " << label << "\n";
    };
  }
  auto cells = app::ProtocolMatrix(ctx, host, tlsConfig, step, base, nullptr, *plan);
  live.Clear();
  auto v = analysis::DecideMatrix(cells);
  if (json) {
    measure::Json arr = measure::Json::array();
    for (const auto& c : cells) arr.push_back(analysis::ToJson(c));
    out << measure::Dump(measure::Json{{"cells", arr}, {"verdict", analysis::ToJson(v)}}) << "\n";
    return FindingStatus(matrixStatus(cells), v.Kind);
  }
  for (const auto& c : cells) {
    const auto& r = *c.Result;
    out << analysis::WrapLabel(c.Wrap) << (r.Sni.empty() ? "" : " (" + r.Sni + ")") << " · TCP/"
        << c.Port << (r.Dir == "down" ? " down" : " up") << ": ";
    if (r.Reach == measure::Reach::kOk) {
      out << Format("%.2f Mbit/s", r.Mbps) << "\n";
    } else {
      out << measure::Name(r.Reach) << (r.Err.empty() ? "" : " (" + r.Err + ")") << "\n";
    }
  }
  printVerdict(out, v);
  return FindingStatus(matrixStatus(cells), v.Kind);
}

int cmdPing(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  std::string host;
  int count = 4;
  bool json = false;
  flags::Parser p("velmora-cli ping", "Sends ICMP echo requests to a node.");
  p.Text("host", &host, "H", "node name or address").Required();
  p.Int("count", &count, 1, 1000, "N", "echo requests to send");
  p.Switch("json", &json, "print the result as JSON");
  if (auto code = p.Parse(args, out, err)) return *code;
  auto r = measure::PingICMP(ctx, host, count, seconds(2));
  // Fails when ping is unsupported, or when there is an error and no reply came back. An error
  // with some replies, say 1 of 4, still exits 0, and so does a run without replies that reports
  // no error.
  const int status =
      r.Unsupported || (!r.Err.empty() && r.Recv == 0) ? flags::kExitFailed : flags::kExitOk;
  if (json) {
    out << measure::Dump(measure::ToJson(r)) << "\n";
    return status;
  }
  out << "ping " << host << ": " << r.Explain() << "\n";
  if (!r.Err.empty()) out << "error: " << r.Err << "\n";
  // The times mean nothing without a reply, so the line is left out then.
  if (r.Recv > 0) {
    out << Format("rtt min/avg/max/mdev = %.2f", r.MinMs) << Format("/%.2f", r.AvgMs)
        << Format("/%.2f", r.MaxMs) << Format("/%.2f ms", r.MdevMs) << "\n";
  }
  return status;
}

int cmdTrace(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  std::string host;
  bool json = false;
  flags::Parser p("velmora-cli trace", "Traces the route to a node, hop by hop.");
  p.Text("host", &host, "H", "node name or address").Required();
  p.Switch("json", &json, "print the hops and verdict as JSON");
  if (auto code = p.Parse(args, out, err)) return *code;
  auto t = measure::Trace(ctx, host, 20, 2, milliseconds(1500));
  auto v = analysis::DecideTrace(&t);
  // The same rule as for ping: an error fails the command only if not one hop was found. The
  // verdict is printed but never passes through FindingStatus, so a trace does not exit with
  // kExitFinding.
  const int status =
      t.Unsupported || (!t.Err.empty() && t.Hops.empty()) ? flags::kExitFailed : flags::kExitOk;
  if (json) {
    out << measure::Dump(
               measure::Json{{"trace", measure::ToJson(t)}, {"verdict", analysis::ToJson(v)}})
        << "\n";
    return status;
  }
  printHops(out, t);
  printVerdict(out, v);
  return status;
}

// One row of the command table. run is a plain function pointer, so a command with another
// signature is adapted by a lambda, which must capture nothing to convert.
struct Command {
  const char* name;
  const char* summary;
  int (*run)(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
             bool interactive);
};

// Every command of velmora-cli, in the order --help lists them.
const Command kCommands[] = {
    {"test", "one timed throughput test (TCP, UDP, TLS, HTTP)", cmdTest},
    {"probe", "does the node answer on a port",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool) {
       return cmdProbe(c, a, o, e);
     }},
    {"compare", "measure several ports and judge each against the others", cmdCompare},
    {"matrix", "uploads and downloads in four dressings on 443 and 80: what does a throttle key on",
     cmdMatrix},
    {"ping", "ICMP echo to the node",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool) {
       return cmdPing(c, a, o, e);
     }},
    {"trace", "the route to the node, hop by hop",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool) {
       return cmdTrace(c, a, o, e);
     }},
    {"run", "a desktop run against a node of a center: custom ports, quick check, proto", cmdRun},
    {"watch", "the custom port run on a schedule for hours, kept as a history",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool i) {
       return cmdWatch(c, a, o, e, i);
     }},
    {"login", "sign in to a center with an e-mailed code",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool) {
       // The place where login is tied to the terminal: cmdLogin itself reads from whatever stream
       // it is given.
       return cmdLogin(c, a, std::cin, o, e);
     }},
    {"logout", "sign out of the center",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool) {
       return cmdLogout(c, a, o, e);
     }},
    {"whoami", "the signed-in address",
     [](const Context&, const Args& a, std::ostream& o, std::ostream& e, bool) {
       return cmdWhoami(a, o, e);
     }},
    {"publish", "publish a report document to a center",
     [](const Context& c, const Args& a, std::ostream& o, std::ostream& e, bool) {
       return cmdPublish(c, a, o, e);
     }},
};

// The command list is built from kCommands, so a new entry shows up by itself; names are padded to
// nine columns. The exit status text is written by hand and has to follow measuredStatus and
// FindingStatus when they change.
std::string topHelp() {
  std::string s =
      "usage: velmora-cli COMMAND [options]\n\n"
      "Finds out how a link treats individual ports, against a measurement node.\n\n"
      "commands:\n";
  for (const auto& c : kCommands) s += Format("  %-9s %s\n", c.name, c.summary);
  s += "\n'velmora-cli COMMAND --help' shows a command's options.\n"
       "Exit status: 0 the command measured and gave a result; 3 (compare, matrix, run) it\n"
       "measured and its verdict found a port or protocol treated apart (blocked, throttled,\n"
       "slower than the others); 1 it could not measure at all (name not resolved, nothing\n"
       "reachable, node busy or failing); 2 bad usage; 130 stopped by Ctrl-C.\n";
  return s;
}

}  // namespace

// Expects the arguments without the program name, so args[0] is the command. Called with none, it
// prints the help to the error stream as bad usage; help that was asked for goes to stdout with
// status 0.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool interactive, const Context& ctx) {
  if (args.empty()) {
    err << topHelp();
    return flags::kExitUsage;
  }
  const std::string& cmd = args[0];
  // Help and version are tested before the table, so an entry named "help" would never be reached.
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out << topHelp();
    return flags::kExitOk;
  }
  if (cmd == "--version" || cmd == "-v") {
    out << "velmora-cli " << flags::VersionText() << "\n";
    return flags::kExitOk;
  }
  for (const auto& c : kCommands) {
    // Names must match exactly; there are no abbreviations. The command gets a copy of the
    // arguments without its own name.
    if (cmd == c.name) return c.run(ctx, Args(args.begin() + 1, args.end()), out, err, interactive);
  }
  err << "velmora-cli: " << Format(words::kUnknownCommand, cmd.c_str()) << "\n"
      << words::kTryHelp << "\n";
  return flags::kExitUsage;
}

}  // namespace velmora::cli
