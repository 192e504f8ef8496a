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
// the given share at random.
//
// With several --cli binaries each run measures the row with every binary
// back to back, so their tables compare under the same load. Needs root.
//
// --dump DIR keeps every run's JSON (DIR/<rtt>-<loss>-<row>-<run>-<cli>.json) for a closer look.
//
// usage: velmora_lab_bench [--runs N] [--dur SEC] [--rows TEXT]... [--dirs down,up] [--cli PATH]...
//                          [--ports N] [--rtt MS,...] [--loss PCT,...] [--args TEXT] [--cc NAME]
//                          [--dump DIR]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab/topology.h"

using Json = nlohmann::ordered_json;
using velmora::lab::Topology;

namespace {

constexpr int kLine = 200;                       // Mbit/s of the access line
constexpr double kPayloadShare = 1448.0 / 1514;  // what TCP carries of a full frame

enum class Kind { Bucket, Policer, LinkRate, LinkPolicer, LinkBucket, Unshaped };

struct Row {
  std::string name;
  Kind kind;
  int rateMbit = 0;     // Bucket, LinkRate, LinkBucket
  double burstSec = 0;  // Bucket, LinkBucket: how long the bucket lasts at line rate
  int policeKBps = 0;   // Policer, LinkPolicer: kbytes/s (1024 B)
  int policeBurstKB = 0;
  bool onOff = false;  // competing traffic on and off across the line

  bool control() const {
    return kind == Kind::LinkRate || kind == Kind::LinkPolicer || kind == Kind::LinkBucket ||
           kind == Kind::Unshaped;
  }
  // Configured bucket in bytes (link-layer bytes, as the shaper counts them).
  double bucketBytes() const { return burstSec * (kLine - rateMbit) * 1e6 / 8; }
};

std::vector<Row> grid() {
  std::vector<Row> rows;
  for (int rate : {5, 10, 30, 80}) {
    for (double sec : {0.05, 0.3, 1.0}) {
      char name[64];
      std::snprintf(name, sizeof name, "tbf %2d Mbit %4.0f ms", rate, sec * 1000);
      rows.push_back({name, Kind::Bucket, rate, sec, 0, 0});
    }
  }
  rows.push_back({"police 1.25 MiB/s", Kind::Policer, 0, 0, 1250, 2500});
  rows.push_back({"police 5 MiB/s", Kind::Policer, 0, 0, 5120, 10240});
  rows.push_back({"unshaped", Kind::Unshaped, 0, 0, 0, 0});
  rows.push_back({"free line", Kind::LinkRate, kLine, 0, 0, 0});
  rows.push_back({"free line + on/off", Kind::LinkRate, kLine, 0, 0, 0, true});
  rows.push_back({"tbf 30 Mbit 1000 ms + on/off", Kind::Bucket, 30, 1.0, 0, 0, true});
  rows.push_back({"link tbf 50 Mbit", Kind::LinkRate, 50, 0, 0, 0});
  rows.push_back({"link tbf 30 Mbit", Kind::LinkRate, 30, 0, 0, 0});
  rows.push_back({"link police 5 MiB/s", Kind::LinkPolicer, 0, 0, 5120, 10240});
  // Every new transfer boosted: the whole link behind one big bucket.
  rows.push_back({"link bucket 30 Mbit 300 ms", Kind::LinkBucket, 30, 0.3, 0, 0});
  rows.push_back({"link bucket 30 Mbit 1000 ms", Kind::LinkBucket, 30, 1.0, 0, 0});
  rows.push_back({"link bucket 30 Mbit 1000 ms + on/off", Kind::LinkBucket, 30, 1.0, 0, 0, true});
  return rows;
}

std::string policer(const char* match, int kbps, int burstKB) {
  return std::string("  ") + match + " limit rate over " + std::to_string(kbps) +
         " kbytes/second burst " + std::to_string(burstKB) + " kbytes drop\n";
}

void apply(const Topology& t, const Row& r) {
  t.ClearShaping(t.r1ToClient());
  t.ClearShaping(t.r1ToNode());
  t.ClearFirewall();
  switch (r.kind) {
    case Kind::Bucket: {
      int burstKB = static_cast<int>(std::lround(r.bucketBytes() / 1024));
      t.ShapePort(t.r1ToClient(), 9001, true, kLine, r.rateMbit, burstKB);
      t.ShapePort(t.r1ToNode(), 9001, false, kLine, r.rateMbit, burstKB);
      break;
    }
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
  std::map<std::string, int> kinds;
  std::vector<double> mbps, steady, knee, bucketMB, burst;
};

double mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

void count(Tally& t, const Row& row, const Json& run, const std::string& dir, int ports) {
  ++t.runs;
  Json target = verdictOf(run, 9001, dir);
  for (int p = 9002; p < 9001 + ports; ++p) {
    if (problem(verdictOf(run, p, dir))) ++t.freeFP;
  }
  if (row.control()) {
    if (problem(target)) ++t.freeFP;
  } else if (problem(target)) {
    ++t.singled;
    if (!slownessFallback(target)) ++t.singledOld;
  }
  ++t.kinds[target.value("kind", "none")];
  for (const auto& r : run.value("tests", Json::array())) {
    if (r["port"] == 9001 && r["dir"] == dir) t.mbps.push_back(r.value("mbps", 0.0));
  }
  if (target.value("kind", "") != "port_shaping") return;
  const Json& s = target["shape"];
  double knee = s["knee_ms"].get<double>() / 1000;
  double bucket = s["bucket_bytes"].get<double>();
  t.steady.push_back(s["steady_mbps"].get<double>());
  t.burst.push_back(s["burst_mbps"].get<double>());
  t.knee.push_back(knee);
  t.bucketMB.push_back(bucket / 1e6);
  if (row.kind == Kind::Bucket) {
    double wantBucket = row.bucketBytes() * kPayloadShare;
    if (std::fabs(bucket - wantBucket) <= 0.2 * wantBucket) ++t.bucket;
  }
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

struct Path {
  int rttMs;
  double lossPct;
};

}  // namespace

// A failure the bench does not expect ends it with the exception's text.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  int runs = 2, dur = 5, ports = 2;
  std::string dirs = "down,up";
  std::vector<std::string> only;
  std::vector<std::string> clis;
  std::string dump, extra, cc;
  std::vector<double> rtts = {0}, losses = {0};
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
    } else if (a == "--ports") {
      ports = std::max(2, std::min(8, std::atoi(next().c_str())));
    } else if (a == "--dirs") {
      dirs = next();
    } else if (a == "--cli") {
      clis.push_back(next());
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
    } else {
      std::fprintf(
          stderr,
          "usage: velmora_lab_bench [--runs N] [--dur SEC] [--rows TEXT]... [--dirs down,up] "
          "[--cli PATH]... [--ports N] [--rtt MS,...] [--loss PCT,...] [--args TEXT] [--cc NAME] "
          "[--dump "
          "DIR]\n");
      return 2;
    }
  }
  if (clis.empty()) clis.push_back(VELMORA_CLI_BIN);
  if (auto why = velmora::lab::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "lab bench cannot run: %s\n", why.c_str());
    return 1;
  }

  std::vector<Row> rows;
  for (const auto& r : grid()) {
    bool match = only.empty();
    for (const auto& o : only) match |= r.name.find(o) != std::string::npos;
    if (match) rows.push_back(r);
  }
  std::vector<Path> paths;
  for (double rtt : rtts) {
    for (double loss : losses) paths.push_back({static_cast<int>(rtt), loss});
  }
  // Client, the throttling router, a router that carries the round trip, node.
  std::string portList = "9001";
  for (int p = 9002; p < 9001 + ports; ++p) portList += "," + std::to_string(p);
  Topology t(2, portList);
  if (!cc.empty()) t.SetCongestionControl(cc);
  for (const auto& r : rows) {
    if (!r.onOff) continue;
    t.Spawn("node", {"iperf3", "-s", "-B", t.nodeIp(), "-p", "5201"});
    break;
  }
  // tally[cli][path][row][dir]
  std::vector<std::vector<std::vector<std::map<std::string, Tally>>>> tally(
      clis.size(), std::vector<std::vector<std::map<std::string, Tally>>>(
                       paths.size(), std::vector<std::map<std::string, Tally>>(rows.size())));
  for (size_t pi = 0; pi < paths.size(); ++pi) {
    t.SetPath(paths[pi].rttMs, paths[pi].lossPct);
    for (size_t ri = 0; ri < rows.size(); ++ri) {
      for (int run = 0; run < runs; ++run) {
        for (size_t ci = 0; ci < clis.size(); ++ci) {
          // Afresh each time: a 24 MB bucket at 5 Mbit/s takes 40 s to refill.
          apply(t, rows[ri]);
          pid_t competing = rows[ri].onOff ? startOnOff(t) : -1;
          t.SetCli(clis[ci]);
          std::string out =
              t.Cli("compare --json --host " + t.nodeIp() + " --tcp " + portList +
                    " --rate 2000 --dirs " + dirs + " --dur " + std::to_string(dur) + extra);
          if (competing > 0) t.Stop(competing);
          if (!dump.empty()) {
            char tag[64];
            std::snprintf(tag, sizeof tag, "%d-%g-", paths[pi].rttMs, paths[pi].lossPct);
            std::string file = tag + rows[ri].name;
            for (char& c : file) {
              if (c == ' ' || c == '/') c = '_';
            }
            file =
                dump + "/" + file + "-" + std::to_string(run) + "-" + std::to_string(ci) + ".json";
            if (FILE* f = std::fopen(file.c_str(), "w")) {
              std::fwrite(out.data(), 1, out.size(), f);
              std::fclose(f);
            }
          }
          Json j = Json::parse(out, nullptr, false);
          if (j.is_discarded()) {
            std::fprintf(stderr, "%s: unreadable output\n", rows[ri].name.c_str());
            continue;
          }
          for (const char* dir : {"down", "up"}) {
            if (dirs.find(dir) != std::string::npos)
              count(tally[ci][pi][ri][dir], rows[ri], j, dir, ports);
          }
        }
      }
      std::fprintf(stderr, "done: rtt %d ms, loss %g %%: %s\n", paths[pi].rttMs, paths[pi].lossPct,
                   rows[ri].name.c_str());
    }
  }
  t.SetPath(0, 0);

  for (size_t ci = 0; ci < clis.size(); ++ci) {
    for (size_t pi = 0; pi < paths.size(); ++pi) {
      std::printf(
          "\ncli %s: rtt %d ms, loss %g %%: %d runs per row, %d s tests, line %d Mbit/s%s%s\n",
          clis[ci].c_str(), paths[pi].rttMs, paths[pi].lossPct, runs, dur, kLine, extra.c_str(),
          cc.empty() ? "" : (", tcp " + cc).c_str());
      std::printf("%-4s %-27s | %7s %7s %7s %6s | %7s %7s %7s | %7s %6s %7s %7s | %s\n", "dir",
                  "row", "singled", "plain", "bucket", "freeFP", "mbps", "steady", "burst",
                  "knee s", "expect", "buck MB", "expect", "target kinds");
      int sum[6] = {0, 0, 0, 0, 0, 0}, total = 0, fp = 0;
      for (const char* dir : {"down", "up"}) {
        if (dirs.find(dir) == std::string::npos) continue;
        for (size_t ri = 0; ri < rows.size(); ++ri) {
          const Row& r = rows[ri];
          const Tally& x = tally[ci][pi][ri][dir];
          auto frac = [&](int n) { return std::to_string(n) + "/" + std::to_string(x.runs); };
          bool bucketRow = r.kind == Kind::Bucket;
          std::printf(
              "%-4s %-27s | %7s %7s %7s %6d | %7.1f %7.1f %7.1f | %7.2f %6.2f %7.2f %7.2f | %s\n",
              dir, r.name.c_str(), r.control() ? "-" : frac(x.singled).c_str(),
              r.control() ? "-" : frac(x.singledOld).c_str(),
              bucketRow ? frac(x.bucket).c_str() : "-", x.freeFP, mean(x.mbps), mean(x.steady),
              mean(x.burst), mean(x.knee), bucketRow ? r.burstSec : NAN, mean(x.bucketMB),
              bucketRow ? r.bucketBytes() * kPayloadShare / 1e6 : NAN, kindsText(x).c_str());
          if (!r.control()) {
            sum[0] += x.singled;
            sum[1] += x.singledOld;
            total += x.runs;
          }
          if (bucketRow && r.burstSec >= 0.3) {
            sum[2] += x.bucket;
            sum[3] += x.runs;
            if (r.rateMbit * 3 <= kLine) {
              sum[4] += x.bucket;
              sum[5] += x.runs;
            }
          }
          fp += x.freeFP;
        }
      }
      std::printf(
          "total: singled %d/%d (plain %d/%d), bucket identified (>= 300 ms) %d/%d "
          "(of them at a ratio of 3 or more: %d/%d), false positives %d\n",
          sum[0], total, sum[1], total, sum[2], sum[3], sum[4], sum[5], fp);
    }
  }
  return 0;
}
