// Accuracy of the shaping detector against real kernel shapers: for several
// token-bucket rates and bursts, repeated port comparisons of a shaped port
// against a free one, in both directions. Prints one table row per setting.
// Needs root (network namespaces, tc).
//
// usage: velmora_lab_bench [runs=3] [dur=8]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab/topology.h"

using Json = nlohmann::ordered_json;
using velmora::lab::Topology;

namespace {

Json verdictOf(const Json& run, int port, const std::string& dir) {
  for (const auto& pv : run["port_verdicts"]) {
    if (pv["port"] == port && pv["dir"] == dir) return pv["verdict"];
  }
  return Json::object();
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / v.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = velmora::lab::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "lab bench cannot run: %s\n", why.c_str());
    return 1;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int dur = argc > 2 ? std::atoi(argv[2]) : 8;
  struct Setting {
    int line, rate, burstKB;
  } settings[] = {{100, 5, 1500}, {100, 5, 4000}, {100, 20, 6000}, {100, 20, 12000},
                  {400, 80, 20000}, {400, 80, 40000}};

  std::printf("shaped port vs free port, %d runs each, %d s tests, line = TBF, class = HTB rate=ceil\n",
              runs, dur);
  std::printf("%-4s %5s %6s %7s | %8s %9s %7s | %9s %9s | %11s %11s | %6s\n", "dir", "line",
              "class", "burst", "detected", "steady", "err%", "knee s", "expect s", "bucket MB",
              "config MB", "false");
  Topology t(1, "9001,9002");
  for (const char* dir : {"down", "up"}) {
    const bool down = std::string(dir) == "down";
    for (const auto& s : settings) {
      t.ShapePort(down ? t.r1ToClient() : t.r1ToNode(), 9001, down, s.line, s.rate, s.burstKB);
      int detected = 0, falseShaping = 0;
      std::vector<double> steady, knee, bucket;
      for (int i = 0; i < runs; ++i) {
        std::string out = t.Cli("compare --json --host " + t.nodeIp() +
                                " --tcp 9001,9002 --rate 2000 --dur " + std::to_string(dur) +
                                " --dirs " + dir);
        Json run = Json::parse(out, nullptr, false);
        if (run.is_discarded()) continue;
        Json v = verdictOf(run, 9001, dir);
        if (v["kind"] == "port_shaping") {
          ++detected;
          steady.push_back(v["shape"]["steady_mbps"].get<double>());
          knee.push_back(v["shape"]["knee_ms"].get<double>() / 1000);
          bucket.push_back(v["shape"]["bucket_bytes"].get<double>() / 1e6);
        }
        if (verdictOf(run, 9002, dir)["kind"] == "port_shaping") ++falseShaping;
      }
      double st = mean(steady);
      double burstBytes = s.burstKB * 1024.0;
      double expectKnee = burstBytes * 8 / ((s.line - s.rate) * 1e6);
      std::printf("%-4s %5d %6d %6dK | %5d/%-2d %9.2f %7.1f | %9.2f %9.2f | %11.2f %11.2f | %6d\n",
                  dir, s.line, s.rate, s.burstKB, detected, runs, st, 100 * (st - s.rate) / s.rate,
                  mean(knee), expectKnee, mean(bucket), burstBytes / 1e6, falseShaping);
      std::fflush(stdout);
    }
    t.ClearShaping(down ? t.r1ToClient() : t.r1ToNode());
  }
  return 0;
}
