// Accuracy of the port verdicts against real kernel throttles on a middle
// router: HTB token buckets behind a line-rate TBF, nft policers that drop
// above a byte rate, and whole-link controls that hold every port alike (a
// plain rate, and a bucket that boosts every new transfer). Each row
// measures a throttled port (9001) against a free one (9002; --ports N adds
// more free ones up to 900N) in both
// directions with `velmora-cli compare` and counts, per direction:
//
//   singled   the throttled port's verdict is port_shaping or degraded (the
//             run counts it as a problem)
//   plain     the same without the slowness fallbacks (a noisy knee on a slow
//             port, the rate settled at after a drop)
//   bucket    port_shaping with the burst allowance within 20 % of the
//             configured bucket
//             The total also gives it for the rows whose drop can be called
//             a token bucket at all: a knee needs burst/steady >= 3 for more
//             than "low" confidence, which an 80 Mbit/s class behind a
//             200 Mbit/s line (2.5) never reaches.
//   freeFP    a port_shaping or degraded verdict on a free port, and on
//             whole-link controls on either port
//
// "unshaped" has no line at all (the path's delay and loss only); the free
// rows leave the 200 Mbit/s line alone; "+ on/off" adds competing
// traffic on the same line, an iperf3 transfer in both directions that runs
// one second and pauses one, for the whole run.
//
// Every row runs on each path of --rtt x --loss: a delay line on the router
// next to the node holds each packet half the round trip each way and drops
// the given share at random. Rows that name their own path (a line of their
// own rate, a round trip, jitter, bursty loss) run once, on the first path,
// and say so in their name:
//
//   "2 of 3"   ports 9001 and 9002 behind a bucket each, 9003 free; both
//              throttled ports are counted
//   "udp"      UDP ports 9101 (shaped both ways) and 9102 at 100 Mbit/s;
//              "udp rate" counts the shaped upload's steady rate within 10 %
//              of the class rate (as the node received it)
//   "matrix"   `velmora-cli matrix` through a throttle that passes only
//              HTTPS on 443 and plain HTTP on 80, without reading headers
//              (conntrack marks set by the first payload's bytes); counted
//              singled when it says "protocol matches port"
//
//   line       the loss-or-limit line agrees with the verdict: where a
//              throttled port was singled out in an upload and the free ports
//              kept their retransmits under 0.5 %, the line must not send the
//              user to check the line; where no port was singled out, it must
//              not blame a throttle
//
// With several --cli binaries each run measures the row with every binary
// back to back, so their tables compare under the same load; --node PATH
// after a --cli runs that binary against that node (an older build's node),
// restarted between the two. Needs root.
//
// --matrix runs the matrix section instead (matrix_bench.cpp): one row per
// key a throttle reads, on the same paths.
//
// --dump DIR keeps every run's JSON (DIR/<rtt>-<loss>-<row>-<run>-<cli>.json) for a closer look.
//
// --rows TEXT keeps the rows whose name holds TEXT, --skip TEXT leaves them out.
//
// usage: velmora_lab_bench [--runs N] [--dur SEC] [--rows TEXT]... [--skip TEXT]... [--dirs
// down,up]
//                          [--cli PATH [--node PATH]]... [--ports N] [--rtt MS,...]
//                          [--loss PCT,...] [--args TEXT] [--cc NAME] [--dump DIR]
//                          [--matrix]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lab/topology.h"
#include "support/test_ca.h"

using Json = nlohmann::ordered_json;
using velmora::lab::Topology;

int MatrixSection(int runs, int dur, const std::vector<std::pair<int, double>>& paths);

namespace {

constexpr int kLine = 200;                       // Mbit/s of the access line
constexpr double kPayloadShare = 1448.0 / 1514;  // what TCP carries of a full frame
constexpr double kUdpShare = 1200.0 / 1242;      // what a test datagram counts of its frame
constexpr int kUdpMbit = 100;                    // the UDP rows' sending rate

enum class Kind { Bucket, Policer, LinkRate, LinkPolicer, LinkBucket, Unshaped, Matrix };

using Path = velmora::lab::Topology::Path;

struct Row {
  std::string name;
  Kind kind = Kind::Unshaped;
  int rateMbit = 0;     // Bucket, LinkRate, LinkBucket
  double burstSec = 0;  // Bucket, LinkBucket: how long the bucket lasts at line rate
  int policeKBps = 0;   // Policer, LinkPolicer: kbytes/s (1024 B)
  int policeBurstKB = 0;
  bool onOff = false;  // competing traffic on and off across the line
  // Rows of their own: the line's rate, a path, a bucket given in bytes
  // (else burstSec at the line's rate), throttled ports (9001 on), ports in
  // all, and the protocol.
  int lineMbit = kLine;
  std::optional<Path> path;
  double bucketMB = 0;
  int shaped = 1;
  int ports = 0;  // 0: --ports
  std::string proto = "tcp";

  bool control() const {
    return kind == Kind::LinkRate || kind == Kind::LinkPolicer || kind == Kind::LinkBucket ||
           kind == Kind::Unshaped;
  }
  bool udp() const { return proto == "udp"; }
  // The rate the bucket is drained from: the line, or a UDP test's pace.
  int sendMbit() const { return udp() ? std::min(kUdpMbit, lineMbit) : lineMbit; }
  // Configured bucket in bytes (link-layer bytes, as the shaper counts them).
  double bucketBytes() const {
    return bucketMB > 0 ? bucketMB * 1e6 : burstSec * (sendMbit() - rateMbit) * 1e6 / 8;
  }
  // How long the bucket lasts at the sending rate.
  double kneeSec() const { return bucketBytes() * 8 / ((sendMbit() - rateMbit) * 1e6); }
  double share() const { return udp() ? kUdpShare : kPayloadShare; }
  int firstPort() const { return udp() ? 9101 : 9001; }
};

Row row(std::string name, Kind kind, int rateMbit = 0, double burstSec = 0, int policeKBps = 0,
        int policeBurstKB = 0, bool onOff = false) {
  Row r;
  r.name = std::move(name);
  r.kind = kind;
  r.rateMbit = rateMbit;
  r.burstSec = burstSec;
  r.policeKBps = policeKBps;
  r.policeBurstKB = policeBurstKB;
  r.onOff = onOff;
  return r;
}

std::vector<Row> grid() {
  std::vector<Row> rows;
  for (int rate : {5, 10, 30, 80}) {
    for (double sec : {0.05, 0.3, 1.0}) {
      char name[64];
      std::snprintf(name, sizeof name, "tbf %2d Mbit %4.0f ms", rate, sec * 1000);
      rows.push_back(row(name, Kind::Bucket, rate, sec, 0, 0));
    }
  }
  rows.push_back(row("police 1.25 MiB/s", Kind::Policer, 0, 0, 1250, 2500));
  rows.push_back(row("police 5 MiB/s", Kind::Policer, 0, 0, 5120, 10240));
  rows.push_back(row("unshaped", Kind::Unshaped, 0, 0, 0, 0));
  rows.push_back(row("free line", Kind::LinkRate, kLine, 0, 0, 0));
  rows.push_back(row("free line + on/off", Kind::LinkRate, kLine, 0, 0, 0, true));
  rows.push_back(row("tbf 30 Mbit 1000 ms + on/off", Kind::Bucket, 30, 1.0, 0, 0, true));
  rows.push_back(row("link tbf 50 Mbit", Kind::LinkRate, 50, 0, 0, 0));
  rows.push_back(row("link tbf 30 Mbit", Kind::LinkRate, 30, 0, 0, 0));
  rows.push_back(row("link police 5 MiB/s", Kind::LinkPolicer, 0, 0, 5120, 10240));
  // Every new transfer boosted: the whole link behind one big bucket.
  rows.push_back(row("link bucket 30 Mbit 300 ms", Kind::LinkBucket, 30, 0.3, 0, 0));
  rows.push_back(row("link bucket 30 Mbit 1000 ms", Kind::LinkBucket, 30, 1.0, 0, 0));
  rows.push_back(
      row("link bucket 30 Mbit 1000 ms + on/off", Kind::LinkBucket, 30, 1.0, 0, 0, true));

  // Rows of their own.
  Row two = row("2 of 3: tbf 30 Mbit 1000 ms", Kind::Bucket, 30, 1.0);
  two.shaped = 2;
  two.ports = 3;
  rows.push_back(two);
  const Path lossy150{150, 0.5};
  Row freeOnOff = row("150ms .5%: free line + on/off", Kind::LinkRate, kLine, 0, 0, 0, true);
  freeOnOff.path = lossy150;
  rows.push_back(freeOnOff);
  Row shapedOnOff = row("150ms .5%: tbf 30 1000ms on/off", Kind::Bucket, 30, 1.0, 0, 0, true);
  shapedOnOff.path = lossy150;
  rows.push_back(shapedOnOff);
  Row ramp = row("400M 20ms: tbf 80 Mbit 10 MB", Kind::Bucket, 80);
  ramp.lineMbit = 400;
  ramp.bucketMB = 10;
  ramp.path = Path{20, 0};
  rows.push_back(ramp);
  Row small = row("60ms: tbf 30 Mbit 3 MB", Kind::Bucket, 30);
  small.bucketMB = 3;
  small.path = Path{60, 0};
  rows.push_back(small);
  // 40 ms with up to 10 ms more each way, order kept; losses in runs: a bad
  // state entered with 0.2 % a packet and left with 25 % drops half its
  // packets (about 0.4 % in all, four packets a run).
  Row jitter = row("40ms jitter+bursty: tbf 30 1000ms", Kind::Bucket, 30, 1.0);
  jitter.path = Path{40, 0, 20, 0.2, 25, 50};
  rows.push_back(jitter);
  Row udp = row("udp: tbf 30 Mbit 1000 ms", Kind::Bucket, 30, 1.0);
  udp.proto = "udp";
  rows.push_back(udp);
  Row police200 = row("200ms: police 5 MiB/s", Kind::Policer, 0, 0, 5120, 10240);
  police200.path = Path{200, 0};
  rows.push_back(police200);
  rows.push_back(row("matrix: only HTTPS/443, HTTP/80", Kind::Matrix));
  return rows;
}

std::string policer(const char* match, int kbps, int burstKB) {
  return std::string("  ") + match + " limit rate over " + std::to_string(kbps) +
         " kbytes/second burst " + std::to_string(burstKB) + " kbytes drop\n";
}

// A throttle that passes HTTPS on 443 and plain HTTP on 80 at the line's
// rate and holds every other upload to 10 Mbit/s: the first payload of a
// connection (a TLS handshake record, 0x16 0x03, or "POST") marks it in
// conntrack, and the marked connections' packets are steered into the fast
// class of the upload's HTB by their priority.
void matrixThrottle(const Topology& t) {
  const std::string dev = t.r1ToNode();
  t.ShapePorts(dev, {0}, false, kLine, 10, 32);
  t.Firewall(
      "chain post { type filter hook postrouting priority 0;\n"
      "  tcp dport 443 @ih,0,16 0x1603 ct mark set 7\n"
      "  tcp dport 80 @ih,0,32 0x504f5354 ct mark set 7\n"
      "  oifname \"" +
      dev + "\" ct mark 7 counter meta priority set 10:20\n}");
}

void apply(const Topology& t, const Row& r) {
  t.ClearShaping(t.r1ToClient());
  t.ClearShaping(t.r1ToNode());
  t.ClearFirewall();
  switch (r.kind) {
    case Kind::Bucket: {
      int burstKB = static_cast<int>(std::lround(r.bucketBytes() / 1024));
      std::vector<int> ports;
      for (int i = 0; i < r.shaped; ++i) ports.push_back(r.firstPort() + i);
      const std::string proto = r.udp() ? "udp" : "";
      t.ShapePorts(t.r1ToClient(), ports, true, r.lineMbit, r.rateMbit, burstKB, proto);
      t.ShapePorts(t.r1ToNode(), ports, false, r.lineMbit, r.rateMbit, burstKB, proto);
      break;
    }
    case Kind::Matrix:
      matrixThrottle(t);
      break;
    case Kind::Policer:
    case Kind::LinkPolicer: {
      // One port's traffic, or all traffic to and from the node.
      const bool link = r.kind == Kind::LinkPolicer;
      t.ShapeLink("r1", t.r1ToClient(), kLine);
      t.ShapeLink("r1", t.r1ToNode(), kLine);
      t.Firewall(
          "chain filt { type filter hook forward priority 0;\n" +
          policer(link ? "ip saddr 198.18.3.2" : "tcp sport 9001", r.policeKBps, r.policeBurstKB) +
          policer(link ? "ip daddr 198.18.3.2" : "tcp dport 9001", r.policeKBps, r.policeBurstKB) +
          "}");
      break;
    }
    case Kind::Unshaped:
      break;
    case Kind::LinkRate:
      t.ShapeLink("r1", t.r1ToClient(), r.rateMbit);
      t.ShapeLink("r1", t.r1ToNode(), r.rateMbit);
      break;
    case Kind::LinkBucket: {
      int burstKB = static_cast<int>(std::lround(r.bucketBytes() / 1024));
      t.ShapePort(t.r1ToClient(), 0, true, kLine, r.rateMbit, burstKB);
      t.ShapePort(t.r1ToNode(), 0, false, kLine, r.rateMbit, burstKB);
      break;
    }
  }
}

// Competing traffic across the line: one second of an iperf3 transfer in
// both directions, one second of quiet, until stopped. The loop waits on its
// transfer in the background so a stop ends that transfer too.
pid_t startOnOff(Topology& t) {
  const std::string loop = "trap 'kill $! 2>/dev/null; exit 0' TERM; while :; do iperf3 -c " +
                           t.nodeIp() +
                           " -p 5201 -t 1 --bidir >/dev/null 2>&1 & wait $!; "
                           "sleep 1 & wait $!; done";
  return t.Spawn("client", {"sh", "-c", loop});
}

Json verdictOf(const Json& run, int port, const std::string& dir) {
  if (!run.contains("port_verdicts")) return Json::object();
  for (const auto& pv : run["port_verdicts"]) {
    if (pv["port"] == port && pv["dir"] == dir) return pv["verdict"];
  }
  return Json::object();
}

bool problem(const Json& v) {
  std::string k = v.value("kind", "");
  return k == "port_shaping" || k == "degraded";
}

// A degraded verdict that only the speed fallbacks give (a noisy knee on a
// slow port, or the rate settled at after a drop); without them such a port
// read as inconclusive or ok.
bool slownessFallback(const Json& v) {
  if (v.value("kind", "") != "degraded" || !v["evidence"].is_array()) return false;
  for (const auto& e : v["evidence"]) {
    const std::string line = e.get<std::string>();
    if (line.rfind("疑似掉档但样本质量不足", 0) == 0 || line.rfind("掉档后稳定在", 0) == 0)
      return true;
  }
  return false;
}

struct Tally {
  int runs = 0, singled = 0, singledOld = 0, bucket = 0, freeFP = 0;
  int udpRate = 0;               // UDP upload: steady rate within 10 % of the class
  int lineRuns = 0, lineOk = 0;  // loss-or-limit line checked, and agreeing
  std::map<std::string, int> kinds;
  std::vector<double> mbps, steady, knee, bucketMB, burst;
};

double mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Retransmitted share of a TCP upload's segments, in percent (0 unknown).
double retransPct(const Json& test) {
  if (!test.contains("tcp")) return 0;
  const Json& c = test["tcp"];
  const double mss = c.value("mss", 0.0), out = c.value("bytes_out", 0.0);
  if (mss <= 0 || out < mss) return 0;
  return c.value("retrans", 0.0) * 100 / std::floor(out / mss);
}

std::string lossLine(const Json& run) {
  if (!run.contains("verdict") || !run["verdict"]["evidence"].is_array()) return "";
  for (const auto& e : run["verdict"]["evidence"]) {
    std::string s = e.get<std::string>();
    if (s.rfind("丢包还是限速 → ", 0) == 0) return s;
  }
  return "";
}

// The loss-or-limit line against the upload verdicts: a throttled port
// singled out while the free ports hardly retransmit is no line to check;
// no port singled out is no throttle's drops.
void countLine(Tally& t, const Row& row, const Json& run, int ports) {
  const std::string line = lossLine(run);
  if (line.empty()) return;
  bool singled = false, freeLossy = true, anyFree = false;
  for (int i = 0; i < row.shaped && !row.control(); ++i)
    singled |= problem(verdictOf(run, row.firstPort() + i, "up"));
  for (const auto& r : run.value("tests", Json::array())) {
    const int p = r.value("port", 0);
    if (r.value("dir", "") != "up" || r.value("proto", "") != "tcp") continue;
    if (!row.control() && p < row.firstPort() + row.shaped) continue;
    if (p >= row.firstPort() + ports) continue;
    anyFree = true;
    freeLossy &= retransPct(r) > 0.5;
  }
  ++t.lineRuns;
  const bool sendsToLine = line.find("该查线路质量") != std::string::npos;
  const bool blamesThrottle = line.find("限速器") != std::string::npos;
  bool ok = true;
  if (singled && anyFree && !freeLossy && sendsToLine) ok = false;
  if (!singled && blamesThrottle) ok = false;
  t.lineOk += ok ? 1 : 0;
}

void count(Tally& t, const Row& row, const Json& run, const std::string& dir, int ports) {
  const int first = row.firstPort();
  for (int p = first + row.shaped; p < first + ports; ++p) {
    if (problem(verdictOf(run, p, dir))) ++t.freeFP;
  }
  if (dir == "up" && !row.udp()) countLine(t, row, run, ports);
  for (int p = first; p < first + row.shaped; ++p) {
    ++t.runs;
    Json target = verdictOf(run, p, dir);
    if (row.control()) {
      if (problem(target)) ++t.freeFP;
    } else if (problem(target)) {
      ++t.singled;
      if (!slownessFallback(target)) ++t.singledOld;
    }
    ++t.kinds[target.value("kind", "none")];
    for (const auto& r : run.value("tests", Json::array())) {
      if (r["port"] == p && r["dir"] == dir) t.mbps.push_back(r.value("mbps", 0.0));
    }
    if (target.value("kind", "") != "port_shaping") continue;
    const Json& s = target["shape"];
    double knee = s["knee_ms"].get<double>() / 1000;
    double bucket = s["bucket_bytes"].get<double>();
    const double steady = s["steady_mbps"].get<double>();
    t.steady.push_back(steady);
    t.burst.push_back(s["burst_mbps"].get<double>());
    t.knee.push_back(knee);
    t.bucketMB.push_back(bucket / 1e6);
    if (row.kind == Kind::Bucket) {
      double wantBucket = row.bucketBytes() * row.share();
      if (std::fabs(bucket - wantBucket) <= 0.2 * wantBucket) ++t.bucket;
      const double wantRate = row.rateMbit * row.share();
      if (row.udp() && dir == "up" && std::fabs(steady - wantRate) <= 0.1 * wantRate) ++t.udpRate;
    }
  }
}

// The matrix row: "protocol matches port" is the throttle found.
void countMatrix(Tally& t, const Json& run) {
  ++t.runs;
  const Json v = run.value("verdict", Json::object());
  const std::string title = v.value("title", "");
  if (title.rfind("上行按「协议是否符合端口」识别限速", 0) == 0) ++t.singled, ++t.singledOld;
  ++t.kinds[v.value("kind", "none")];
}

std::string kindsText(const Tally& t) {
  std::string s;
  for (const auto& [k, n] : t.kinds) {
    if (!s.empty()) s += " ";
    s += k.substr(0, 5) + ":" + std::to_string(n);
  }
  return s;
}

std::vector<double> numbers(const std::string& list) {
  std::vector<double> v;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) v.push_back(std::atof(list.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return v;
}

// One build under test: its CLI, and the node it runs against ("" for
// this build's).
struct Build {
  std::string cli, node;
};

std::string portList(int first, int n) {
  std::string list = std::to_string(first);
  for (int p = first + 1; p < first + n; ++p) list += "," + std::to_string(p);
  return list;
}

void dumpRun(const std::string& dump, const Path& path, const Row& row, int run, size_t ci,
             const std::string& out, const char* ext = ".json") {
  if (dump.empty()) return;
  char tag[64];
  std::snprintf(tag, sizeof tag, "%d-%g-", path.rttMs, path.lossPct);
  std::string file = tag + row.name;
  for (char& c : file) {
    if (c == ' ' || c == '/' || c == ':' || c == '+' || c == '%') c = '_';
  }
  file = dump + "/" + file + "-" + std::to_string(run) + "-" + std::to_string(ci) + ext;
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// A failure the bench does not expect ends it with the exception's text.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  int runs = 2, dur = 5, ports = 2;
  std::string dirs = "down,up";
  std::vector<std::string> only, skip;
  std::vector<Build> builds;
  std::string dump, extra, cc;
  std::vector<double> rtts = {0}, losses = {0};
  bool matrix = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--runs") {
      runs = std::atoi(next().c_str());
    } else if (a == "--dur") {
      dur = std::atoi(next().c_str());
    } else if (a == "--rows") {
      only.push_back(next());
    } else if (a == "--skip") {
      skip.push_back(next());
    } else if (a == "--ports") {
      ports = std::max(2, std::min(8, std::atoi(next().c_str())));
    } else if (a == "--dirs") {
      dirs = next();
    } else if (a == "--cli") {
      builds.push_back({next(), ""});
    } else if (a == "--node" && !builds.empty()) {
      builds.back().node = next();
    } else if (a == "--rtt") {
      rtts = numbers(next());
    } else if (a == "--loss") {
      losses = numbers(next());
    } else if (a == "--cc") {
      cc = next();
    } else if (a == "--args") {
      extra = " " + next();
    } else if (a == "--dump") {
      dump = next();
    } else if (a == "--matrix") {
      matrix = true;
    } else {
      std::fprintf(stderr,
                   "usage: velmora_lab_bench [--runs N] [--dur SEC] [--rows TEXT]... [--skip "
                   "TEXT]... [--dirs "
                   "down,up] [--cli PATH [--node PATH]]... [--ports N] [--rtt MS,...] [--loss "
                   "PCT,...] [--args TEXT] [--cc NAME] [--dump DIR] [--matrix]\n");
      return 2;
    }
  }
  if (builds.empty()) builds.push_back({VELMORA_CLI_BIN, ""});
  for (auto& b : builds) {
    if (b.node.empty()) b.node = VELMORA_NODE_BIN;
  }
  if (auto why = velmora::lab::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "lab bench cannot run: %s\n", why.c_str());
    return 1;
  }

  if (matrix) {
    std::vector<std::pair<int, double>> keyPaths;
    for (double rtt : rtts) {
      for (double loss : losses) keyPaths.emplace_back(static_cast<int>(rtt), loss);
    }
    return MatrixSection(runs, dur, keyPaths);
  }

  std::vector<Row> rows;
  for (const auto& r : grid()) {
    bool match = only.empty();
    for (const auto& o : only) match |= r.name.find(o) != std::string::npos;
    for (const auto& o : skip) match &= r.name.find(o) == std::string::npos;
    if (match) rows.push_back(r);
  }
  std::vector<Path> paths;
  for (double rtt : rtts) {
    for (double loss : losses) paths.push_back(Path{static_cast<int>(rtt), loss});
  }
  int maxPorts = ports;
  bool matrixRows = false, onOffRows = false;
  for (const auto& r : rows) {
    if (r.kind == Kind::Matrix) {
      matrixRows = true;
      continue;
    }
    maxPorts = std::max(maxPorts, r.ports);
    onOffRows |= r.onOff;
  }
  // Client, the throttling router, a router that carries the round trip,
  // node. UDP ports beside the TCP ones for the UDP rows.
  Topology t(2, portList(9001, maxPorts), {"--udp", "9101,9102"});
  if (!cc.empty()) t.SetCongestionControl(cc);
  if (onOffRows) t.Spawn("node", {"iperf3", "-s", "-B", t.nodeIp(), "-p", "5201"});
  // The matrix needs a node with a certificate on 443 and 80.
  std::unique_ptr<velmora::testing::TestPki> pki;
  std::unique_ptr<Topology> mt;
  if (matrixRows) {
    pki = std::make_unique<velmora::testing::TestPki>(
        velmora::testing::MakeTestPki({"web.velmora.test"}, {}));
    mt = std::make_unique<Topology>(
        1, "443,80",
        std::vector<std::string>{"--tls-cert", pki->certFile, "--tls-key", pki->keyFile});
  }
  std::string nodeNow = VELMORA_NODE_BIN, matrixNodeNow = VELMORA_NODE_BIN;

  // tally[build][path][row][dir]
  std::vector<std::vector<std::vector<std::map<std::string, Tally>>>> tally(
      builds.size(), std::vector<std::vector<std::map<std::string, Tally>>>(
                         paths.size(), std::vector<std::map<std::string, Tally>>(rows.size())));
  for (size_t pi = 0; pi < paths.size(); ++pi) {
    t.SetPath(paths[pi]);
    for (size_t ri = 0; ri < rows.size(); ++ri) {
      const Row& row = rows[ri];
      // A row of its own path runs on the first path only.
      if (row.path && pi > 0) continue;
      if (row.path) t.SetPath(*row.path);
      for (int run = 0; run < runs; ++run) {
        for (size_t ci = 0; ci < builds.size(); ++ci) {
          const Build& b = builds[ci];
          std::string out;
          if (row.kind == Kind::Matrix) {
            if (matrixNodeNow != b.node) {
              mt->SetNode(b.node);
              matrixNodeNow = b.node;
            }
            apply(*mt, row);
            mt->SetCli(b.cli);
            out = mt->Cli("matrix --json --dur 3 --host " + mt->nodeIp() +
                          " --tls web.velmora.test --ca " + pki->caFile);
            // What each rule of the throttle matched, kept beside the run.
            std::string counts;
            mt->In("r1", "nft list ruleset", &counts);
            std::string classes;
            mt->In("r1", "tc -s class show dev " + mt->r1ToNode(), &classes);
            dumpRun(dump, paths[pi], row, run, ci, counts + "\n" + classes, ".rules.txt");
          } else {
            if (nodeNow != b.node) {
              t.SetNode(b.node);
              nodeNow = b.node;
            }
            // Afresh each time: a 24 MB bucket at 5 Mbit/s takes 40 s to refill.
            apply(t, row);
            pid_t competing = row.onOff ? startOnOff(t) : -1;
            t.SetCli(b.cli);
            const int n = row.ports > 0 ? row.ports : ports;
            const std::string which =
                row.udp() ? "--udp " + portList(9101, 2) + " --rate " + std::to_string(2 * kUdpMbit)
                          : "--tcp " + portList(9001, n) + " --rate 2000";
            out = t.Cli("compare --json --host " + t.nodeIp() + " " + which + " --dirs " + dirs +
                        " --dur " + std::to_string(dur) + extra);
            if (competing > 0) t.Stop(competing);
          }
          dumpRun(dump, row.path ? *row.path : paths[pi], row, run, ci, out);
          Json j = Json::parse(out, nullptr, false);
          if (j.is_discarded()) {
            std::fprintf(stderr, "%s: unreadable output\n", row.name.c_str());
            continue;
          }
          if (row.kind == Kind::Matrix) {
            countMatrix(tally[ci][pi][ri]["up"], j);
            continue;
          }
          const int n = row.udp() ? 2 : row.ports > 0 ? row.ports : ports;
          for (const char* dir : {"down", "up"}) {
            if (dirs.find(dir) != std::string::npos) count(tally[ci][pi][ri][dir], row, j, dir, n);
          }
        }
      }
      if (row.path) t.SetPath(paths[pi]);
      std::fprintf(stderr, "done: rtt %d ms, loss %g %%: %s\n", paths[pi].rttMs, paths[pi].lossPct,
                   row.name.c_str());
    }
  }
  t.SetPath(0, 0);

  for (size_t ci = 0; ci < builds.size(); ++ci) {
    for (size_t pi = 0; pi < paths.size(); ++pi) {
      std::printf(
          "\ncli %s, node %s: rtt %d ms, loss %g %%: %d runs per row, %d s tests, line %d "
          "Mbit/s%s%s\n",
          builds[ci].cli.c_str(), builds[ci].node.c_str(), paths[pi].rttMs, paths[pi].lossPct, runs,
          dur, kLine, extra.c_str(), cc.empty() ? "" : (", tcp " + cc).c_str());
      std::printf("%-4s %-34s | %7s %7s %7s %6s %5s | %7s %7s %7s | %7s %6s %7s %7s | %s\n", "dir",
                  "row", "singled", "plain", "bucket", "freeFP", "line", "mbps", "steady", "burst",
                  "knee s", "expect", "buck MB", "expect", "target kinds");
      int sum[6] = {0, 0, 0, 0, 0, 0}, total = 0, fp = 0, lineOk = 0, lineRuns = 0;
      int allBuckets = 0, allBucketRuns = 0, udpRate = 0, udpRuns = 0;
      for (const char* dir : {"down", "up"}) {
        if (dirs.find(dir) == std::string::npos) continue;
        for (size_t ri = 0; ri < rows.size(); ++ri) {
          const Row& r = rows[ri];
          if (r.path && pi > 0) continue;
          if (r.kind == Kind::Matrix && std::string(dir) != "up") continue;
          const Tally& x = tally[ci][pi][ri][dir];
          auto frac = [&](int n, int of) { return std::to_string(n) + "/" + std::to_string(of); };
          bool bucketRow = r.kind == Kind::Bucket;
          std::string lineText = x.lineRuns ? frac(x.lineOk, x.lineRuns) : "-";
          std::string kinds = kindsText(x);
          if (r.udp() && std::string(dir) == "up") kinds += " rate:" + frac(x.udpRate, x.runs);
          std::printf(
              "%-4s %-34s | %7s %7s %7s %6d %5s | %7.1f %7.1f %7.1f | %7.2f %6.2f %7.2f %7.2f | "
              "%s\n",
              dir, r.name.c_str(), r.control() ? "-" : frac(x.singled, x.runs).c_str(),
              r.control() ? "-" : frac(x.singledOld, x.runs).c_str(),
              bucketRow ? frac(x.bucket, x.runs).c_str() : "-", x.freeFP, lineText.c_str(),
              mean(x.mbps), mean(x.steady), mean(x.burst), mean(x.knee),
              bucketRow ? r.kneeSec() : NAN, mean(x.bucketMB),
              bucketRow ? r.bucketBytes() * r.share() / 1e6 : NAN, kinds.c_str());
          if (!r.control()) {
            sum[0] += x.singled;
            sum[1] += x.singledOld;
            total += x.runs;
          }
          if (bucketRow && r.kneeSec() >= 0.3) {
            sum[2] += x.bucket;
            sum[3] += x.runs;
            if (r.rateMbit * 3 <= r.sendMbit()) {
              sum[4] += x.bucket;
              sum[5] += x.runs;
            }
          }
          if (bucketRow) {
            allBuckets += x.bucket;
            allBucketRuns += x.runs;
          }
          if (r.udp() && std::string(dir) == "up") {
            udpRate += x.udpRate;
            udpRuns += x.runs;
          }
          fp += x.freeFP;
          lineOk += x.lineOk;
          lineRuns += x.lineRuns;
        }
      }
      std::printf(
          "total: singled %d/%d (plain %d/%d), bucket identified (>= 300 ms) %d/%d "
          "(of them at a ratio of 3 or more: %d/%d; every bucket row %d/%d), false positives %d, "
          "loss line agrees %d/%d, udp upload rate %d/%d\n",
          sum[0], total, sum[1], total, sum[2], sum[3], sum[4], sum[5], allBuckets, allBucketRuns,
          fp, lineOk, lineRuns, udpRate, udpRuns);
    }
  }
  return 0;
}
