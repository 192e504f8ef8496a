// Load on the reference center over loopback: N nodes announcing every 10 s
// and C clients listing nodes and posting reports for D seconds. Prints
// requests/s and latency percentiles per endpoint.
//
//   velmora_center_bench [--nodes 1000] [--clients 200] [--dur 30] [--post-share 0.2]
//                        [--gzip] [--rate R] [--center PATH]
//   velmora_center_bench --one-address 1000,100000 [--center PATH]
//
// --gzip lists the nodes as the app does, asking for a gzip body (curl
// unpacks it). Without --rate every client sends its next request as soon as
// the last is answered, which finds the most the center carries; the mean
// latency is then clients / throughput whatever the center does. --rate R
// holds R requests/s in all instead, each client on its own schedule, and
// counts a request's latency from when it was due, so a stall that delays
// the requests behind it shows in their latency too.
//
// --one-address posts reports from one address (limits raised, no proxy)
// until the store holds each listed count, and at each prints the latency
// percentiles of 300 posts sent one after another and the center's CPU time
// per post over them: what a busy network's own history costs each post.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "support/center_proc.h"

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using velmora::Format;

struct Stats {
  std::mutex mu;
  std::vector<double> ms;  // guarded by mu
  std::atomic<int> fails{0};
  void add(double v) {
    std::lock_guard<std::mutex> lock(mu);
    ms.push_back(v);
  }
};

size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

// One request on a reused handle; the latency in ms, or -1 on failure.
double request(CURL* c, const std::string& url, const std::string* body, curl_slist* headers,
               steady_clock::time_point due) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  double ms = duration<double, std::milli>(steady_clock::now() - due).count();
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return rc == CURLE_OK && code == 200 ? ms : -1;
}

CURL* handle() {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  return c;
}

double centerCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(Format("/proc/%d/stat", static_cast<int>(pid)).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long ut = 0, st = 0;
  // After the name: state, then fields 4..13, then utime and stime.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return 0;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::lround(p * (v.size() - 1))))];
}

void print(const char* name, Stats& s, double secs) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto& v = s.ms;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) {
    return v.empty()
               ? 0.0
               : v[std::min(v.size() - 1, static_cast<size_t>(std::lround(p * (v.size() - 1))))];
  };
  std::printf("%-24s %8zu ok %5d failed %9.1f req/s   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
              name, v.size(), s.fails.load(), v.size() / secs, pct(0.50), pct(0.99),
              v.empty() ? 0.0 : v.back());
}

// A realistic report: 4 tests of 50 samples each (about 12 KB).
std::string reportJson() {
  Json samples = Json::array();
  for (int i = 0; i < 50; ++i) samples.push_back({{"t_ms", i * 100}, {"mbps", 90.0 + i % 7}});
  Json report = {{"schema", "velmora/v1"},
                 {"created_at", "2026-12-14T08:00:00Z"},
                 {"source", "gui"},
                 {"title", "bench"},
                 {"client", {{"version", "bench"}}},
                 {"node", {{"id", "n0"}}},
                 {"egress", Json::object()},
                 {"tests", Json::array()},
                 {"verdict", {{"kind", "ok"}, {"title", "正常"}}},
                 {"public", true}};
  for (int p = 0; p < 4; ++p) {
    report["tests"].push_back({{"port", 8080 + p},
                               {"proto", "tcp"},
                               {"dir", "down"},
                               {"mbps", 93.2},
                               {"samples", samples},
                               {"reach", "ok"}});
  }
  return report.dump();
}

int oneAddressBench(const std::vector<long>& marks, const std::string& centerBin) {
  const long most = marks.back();
  velmora::testing::CenterProc center(
      {.nodeKeys = {},
       .extraArgs = {"--quiet", "--anon-reports", "1000000", "--anon-mib", "1048576",
                     "--max-conns-per-ip", "0"}},
      centerBin);
  if (!center.ok()) {
    std::fprintf(stderr, "center did not start\n");
    return 1;
  }
  const std::string url = center.baseUrl() + "/api/reports";
  const std::string body = reportJson();
  constexpr int kMeasured = 300, kFillers = 4;
  std::printf("%10s %9s %9s %9s %14s %8s\n", "reports", "p50 ms", "p90 ms", "p99 ms", "CPU ms/post",
              "failed");
  std::atomic<long> posted{0};
  std::atomic<int> failed{0};
  for (long mark : marks) {
    // Fill to kMeasured short of the mark with a few clients at once (the
    // same address), then measure posts one after another.
    const long fillTo = std::max(0L, std::min(most, mark) - kMeasured);
    std::vector<std::thread> fill;
    for (int t = 0; t < kFillers; ++t) {
      fill.emplace_back([&] {
        CURL* c = handle();
        curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
        while (posted.fetch_add(1) < fillTo) {
          if (request(c, url, &body, h, steady_clock::now()) < 0) failed++;
        }
        posted.fetch_sub(1);
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
      });
    }
    for (auto& t : fill) t.join();
    CURL* c = handle();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    std::vector<double> ms;
    int fails = 0;
    const double cpu0 = centerCpuSeconds(center.pid());
    for (int i = 0; i < kMeasured; ++i) {
      double v = request(c, url, &body, h, steady_clock::now());
      if (v < 0)
        ++fails;
      else
        ms.push_back(v);
    }
    const double cpu = centerCpuSeconds(center.pid()) - cpu0;
    posted += kMeasured;
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    std::printf("%10ld %9.2f %9.2f %9.2f %14.2f %8d\n", posted.load(), percentile(ms, 0.5),
                percentile(ms, 0.9), percentile(ms, 0.99), cpu * 1000 / kMeasured,
                fails + failed.load());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// A failure the bench does not expect ends it with the exception's text.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  int nodes = 1000, clients = 200, dur = 30;
  double postShare = 0.2, rate = 0;
  bool gzip = false;
  std::string centerBin;   // another build's center, to compare under the same load
  std::string oneAddress;  // counts of reports to measure posts from one address at
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gzip") {
      gzip = true;
      continue;
    }
    if (i + 1 >= argc) a = "";
    if (a == "--nodes")
      nodes = std::atoi(argv[++i]);
    else if (a == "--clients")
      clients = std::atoi(argv[++i]);
    else if (a == "--dur")
      dur = std::atoi(argv[++i]);
    else if (a == "--post-share")
      postShare = std::atof(argv[++i]);
    else if (a == "--rate")
      rate = std::atof(argv[++i]);
    else if (a == "--center")
      centerBin = argv[++i];
    else if (a == "--one-address")
      oneAddress = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: velmora_center_bench [--nodes N] [--clients N] [--dur SEC] "
                   "[--post-share F] [--gzip] [--rate R] [--center PATH] [--one-address N,N]\n");
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!oneAddress.empty()) {
    std::vector<long> marks;
    for (const char* p = oneAddress.c_str(); *p;) {
      char* e = nullptr;
      long v = std::strtol(p, &e, 10);
      if (e == p || v <= 0) {
        std::fprintf(stderr, "--one-address: counts like 1000,100000\n");
        return 2;
      }
      marks.push_back(v);
      p = *e == ',' ? e + 1 : e;
    }
    std::sort(marks.begin(), marks.end());
    int rc = oneAddressBench(marks, centerBin);
    curl_global_cleanup();
    return rc;
  }
  const std::string key = "bench-node-key-0123456789";
  // One key announces every node: lift its cap on ids. The clients post as
  // 200 networks would, each naming its own address in X-Forwarded-For to a
  // center that trusts this host as its proxy, with the per-network report
  // limits lifted so that none is refused.
  velmora::testing::CenterProc center(
      {.nodeKeys = {key},
       .extraArgs = {"--quiet", "--ids-per-key", "100000", "--anon-reports", "1000000",
                     "--anon-mib", "1048576", "--max-conns-per-ip", "0", "--trusted-proxy",
                     "127.0.0.1"}},
      centerBin);
  if (!center.ok()) {
    std::fprintf(stderr, "center did not start\n");
    return 1;
  }
  const std::string base = center.baseUrl();

  const std::string reportBody = reportJson();

  Stats list, post, announce;
  std::atomic<bool> measuring{false}, stop{false};

  // Nodes: a few threads, each announcing its share every 10 s, spread evenly.
  const int announcers = std::min(20, nodes);
  std::vector<std::thread> threads;
  for (int t = 0; t < announcers; ++t) {
    threads.emplace_back([&, t] {
      CURL* c = handle();
      curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
      h = curl_slist_append(h, ("Authorization: Bearer " + key).c_str());
      std::vector<std::string> bodies;
      for (int n = t; n < nodes; n += announcers) {
        bodies.push_back(Json{
            {"id", "node-" + std::to_string(n)},
            {"name", "节点 " + std::to_string(n)},
            {"region", "HK"},
            {"host", "198.18.0." + std::to_string(n % 250 + 1)},
            {"mode", "tcp+udp+http"},
            {"ports", "TCP 8080-8089 · UDP 9000"},
            {"version", "0.1.0"},
            {"control", 9000},
            {"busy",
             n % 3 == 0}}.dump());
      }
      // In nanoseconds: whole seconds divided by 50 nodes would be 0, and
      // the announcers would send as fast as they are answered.
      const nanoseconds period = seconds(10);
      const nanoseconds step = period / std::max<size_t>(1, bodies.size());
      auto next = steady_clock::now() + step * t / announcers;
      for (size_t i = 0; !stop; i = (i + 1) % bodies.size()) {
        std::this_thread::sleep_until(next);
        next += step;
        if (stop) break;
        double ms = request(c, base + "/api/nodes/announce", &bodies[i], h, steady_clock::now());
        if (!measuring) continue;
        if (ms < 0)
          announce.fails++;
        else
          announce.add(ms);
      }
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    });
  }
  // Let every node announce once before clients start.
  std::this_thread::sleep_for(seconds(10));

  // With --rate each client is due every clients/rate seconds, the clients
  // spread evenly over that period.
  const auto period = rate > 0
                          ? duration_cast<steady_clock::duration>(duration<double>(clients / rate))
                          : steady_clock::duration::zero();
  const auto start = steady_clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      CURL* c = handle();
      if (gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
      curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
      h = curl_slist_append(h,
                            Format("X-Forwarded-For: 198.18.%d.%d", t / 250, t % 250 + 1).c_str());
      uint32_t rnd = 2654435761u * static_cast<uint32_t>(t + 1);
      auto due = start + period * t / clients;
      while (!stop) {
        if (rate > 0) {
          std::this_thread::sleep_until(due);
        } else {
          due = steady_clock::now();
        }
        rnd = rnd * 1664525u + 1013904223u;
        bool doPost = (rnd >> 8) % 1000 < postShare * 1000;
        double ms = doPost ? request(c, base + "/api/reports", &reportBody, h, due)
                           : request(c, base + "/api/nodes", nullptr, nullptr, due);
        due += period;
        if (!measuring) continue;
        Stats& s = doPost ? post : list;
        if (ms < 0)
          s.fails++;
        else
          s.add(ms);
      }
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    });
  }
  std::this_thread::sleep_for(seconds(2));  // warm-up
  measuring = true;
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(dur));
  measuring = false;
  double secs = duration<double>(steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();

  auto listing = center.Get("/api/nodes");
  size_t listed = nlohmann::json::parse(listing.body, nullptr, false).size();
  std::printf(
      "center bench: %d nodes announcing every 10 s, %d clients (%.0f%% report posts), %d s, "
      "%s, list %s\n",
      nodes, clients, postShare * 100, dur,
      rate > 0 ? Format("%.0f requests/s due (latency from when due)", rate).c_str()
               : "each client sends when answered",
      gzip ? "asked for gzip" : "plain");
  std::printf("GET /api/nodes answers %zu nodes, %zu bytes\n", listed, listing.body.size());
  print("GET /api/nodes", list, secs);
  print("POST /api/reports", post, secs);
  print("POST /api/nodes/announce", announce, secs);
  curl_global_cleanup();
  return 0;
}
