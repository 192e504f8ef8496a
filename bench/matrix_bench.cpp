// The matrix section of the lab bench: what a throttle keys on, one row per
// key, each throttle built from the kernel alone (iptables' string match and
// CONNMARK marking a connection by what one packet carried, CLASSIFY into a
// slow HTB class; nft policers for UDP), on each path of --rtt x --loss. For
// every row it counts the runs whose verdict names the key, and prints the
// rate the throttle was set to beside the rates the run measured for the
// slowed and the free cells: the peer here is the throttle's own setting,
// read back from the kernel's counters (a row whose rules matched nothing is
// reported as "lab idle", not counted against the program).
//
//   headers   plain-HTTP requests without a browser's User-Agent mark their
//             connection; the answer's full-size packets get 5 Mbit/s
//             (a download throttle): matrix --dirs up,down
//   sni       a ClientHello naming video.example marks the connection; both
//             directions get 1 Mbit/s: matrix --dirs up,down --sni
//   udp       every UDP datagram through one 10 Mbit/s policer, TCP free:
//             compare --tcp 8080,8081 --udp 9000,9001,443
//   udp443    UDP/443 policed to 2 Mbit/s each way, other UDP ports free
//   none      no throttle: matrix --dirs up,down must say ok
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lab/topology.h"
#include "support/test_ca.h"

using Json = nlohmann::ordered_json;
using velmora::lab::Topology;

namespace {

struct KeyRow {
  const char* name;
  const char* expectKind;
  const char* expectTitle;  // the start of the verdict's title
  double setMbit;           // what the throttle allows (0: none)
};

const KeyRow kRows[] = {
    {"headers", "protocol_shaping", "下行按请求内容识别限速", 5},
    {"sni", "protocol_shaping", "按服务器名识别限速", 1},
    {"udp", "protocol_shaping", "UDP 整体被限速", 10},
    {"udp443", "port_shaping", "UDP/443 被单独限速", 2},
    {"none", "ok", "上行未见按协议或端口的区别对待", 0},
};

void throttle(const Topology& t, const std::string& row) {
  if (row == "headers") {
    t.SlowClass(t.r1ToClient(), 5000);
    t.ShapeLink("r1", t.r1ToNode(), 200);
    t.Mangle("-A FORWARD -i " + t.r1ToClient() +
             " -p tcp -m string --algo bm --string 'User-Agent: libcurl' -j CONNMARK --set-mark 1");
    t.Mangle("-A POSTROUTING -o " + t.r1ToClient() +
             " -m connmark --mark 1 -m length --length 400:65535 -j CLASSIFY --set-class 10:10");
  } else if (row == "sni") {
    t.SlowClass(t.r1ToClient(), 1000);
    t.SlowClass(t.r1ToNode(), 1000);
    t.Mangle("-A FORWARD -i " + t.r1ToClient() +
             " -p tcp --dport 443 -m string --algo bm --string 'video.example' -j CONNMARK "
             "--set-mark 2");
    t.Mangle("-A POSTROUTING -m connmark --mark 2 -j CLASSIFY --set-class 10:10");
  } else if (row == "udp") {
    t.Firewall(
        "chain filt { type filter hook forward priority 0;\n"
        "  meta l4proto udp limit rate over 1250 kbytes/second burst 125 kbytes counter drop\n"
        "}");
  } else if (row == "udp443") {
    t.Firewall(
        "chain filt { type filter hook forward priority 0;\n"
        "  udp sport 443 limit rate over 250 kbytes/second burst 50 kbytes counter drop\n"
        "  udp dport 443 limit rate over 250 kbytes/second burst 50 kbytes counter drop\n"
        "}");
  }
}

void clear(const Topology& t) {
  t.ClearMangle();
  t.ClearFirewall();
  t.ClearShaping(t.r1ToClient());
  t.ClearShaping(t.r1ToNode());
}

// Whether the row's rules saw traffic.
bool labActed(const Topology& t, const std::string& row) {
  if (row == "none") return true;
  if (row == "headers" || row == "sni") {
    const auto marks = t.MangleCounts("FORWARD");
    return !marks.empty() && marks[0] > 0 && t.SlowClassBytes(t.r1ToClient()) > 0;
  }
  // The (first) policer dropped something.
  std::string out;
  t.In("r1", "nft list table inet lab", &out);
  std::smatch m;
  static const std::regex kCounter(R"(counter packets (\d+))");
  return std::regex_search(out, m, kCounter) && std::stoll(m[1]) > 0;
}

// The slowed and the free rate of a run, as the key's cells measured them.
std::pair<double, double> rates(const std::string& row, const Json& j) {
  double slow = 0, fast = 0;
  auto cellRate = [&](const char* wrap, int port, const char* dir, const char* sni) {
    for (const auto& c : j["cells"]) {
      const auto& r = c["result"];
      if (c["wrap"] == wrap && c["port"] == port && r["dir"] == dir &&
          r.value("sni", std::string()) == sni) {
        return r["mbps"].get<double>();
      }
    }
    return 0.0;
  };
  if (row == "headers") {
    slow = cellRate("http-tool", 80, "down", "");
    fast = cellRate("http", 80, "down", "");
  } else if (row == "sni") {
    slow = cellRate("https", 443, "down", "video.example");
    fast = cellRate("https", 443, "down", "");
  } else if (row == "none") {
    slow = cellRate("http-tool", 80, "down", "");
    fast = cellRate("http", 80, "down", "");
  } else {
    for (const auto& r : j["tests"]) {
      const double m = r["mbps"].get<double>();
      if (r["proto"] == "udp" && (row == "udp" || r["port"] == 443)) slow = std::max(slow, m);
      if (r["proto"] == "tcp" && row == "udp") fast = std::max(fast, m);
      if (r["proto"] == "udp" && row == "udp443" && r["port"] != 443) fast = std::max(fast, m);
    }
  }
  return {slow, fast};
}

}  // namespace

int MatrixSection(int runs, int dur, const std::vector<std::pair<int, double>>& paths) {
  auto pki = velmora::testing::MakeTestPki({"web.velmora.test"}, {});
  Topology t(2, "443,80,8080,8081",
             {"--udp", "9000,9001,443", "--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  const std::string ds = std::to_string(dur);
  for (const auto& [rtt, loss] : paths) {
    t.SetPath(rtt, loss);
    std::printf("\nmatrix: rtt %d ms, loss %g %%: %d runs per row, %d s cells\n", rtt, loss, runs,
                dur);
    std::printf("%-8s | %-7s %-8s | %8s %8s %8s | %s\n", "row", "named", "lab idle", "set Mbit",
                "slow", "free", "last title");
    for (const auto& row : kRows) {
      int named = 0, idle = 0;
      double slowSum = 0, fastSum = 0;
      std::string last;
      for (int run = 0; run < runs; ++run) {
        clear(t);
        throttle(t, row.name);
        const bool udp = std::string(row.name).rfind("udp", 0) == 0;
        const std::string args =
            udp ? "compare --json --host " + t.nodeIp() +
                      " --tcp 8080,8081 --udp 9000,9001,443 --dirs down --rate 100 --streams 2 "
                      "--dur " +
                      ds
                : "matrix --json --dirs up,down --host " + t.nodeIp() +
                      " --tls web.velmora.test --ca " + pki.caFile + " --dur " + ds +
                      (std::string(row.name) == "sni" ? " --sni video.example" : "");
        Json j = Json::parse(t.Cli(args), nullptr, false);
        if (j.is_discarded()) {
          std::fprintf(stderr, "%s: unreadable output\n", row.name);
          continue;
        }
        if (!labActed(t, row.name)) {
          ++idle;
          continue;
        }
        last = j["verdict"]["title"].get<std::string>();
        if (j["verdict"]["kind"] == row.expectKind && last.rfind(row.expectTitle, 0) == 0) ++named;
        auto [slow, fast] = rates(row.name, j);
        slowSum += slow;
        fastSum += fast;
      }
      const int counted = runs - idle;
      // At most 120 bytes of the title, cut between characters.
      size_t cut = std::min<size_t>(last.size(), 120);
      while (cut > 0 && cut < last.size() &&
             (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) {
        --cut;
      }
      std::printf("%-8s | %3d/%-3d %8d | %8.1f %8.1f %8.1f | %s\n", row.name, named, counted, idle,
                  row.setMbit, counted ? slowSum / counted : 0.0, counted ? fastSum / counted : 0.0,
                  last.substr(0, 120).c_str());
      std::fflush(stdout);
    }
  }
  clear(t);
  t.SetPath(0, 0);
  return 0;
}
