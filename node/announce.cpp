// The announce loop on libcurl.
#include "node/announce.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "report/node.h"
#include "transfer/curl.h"

namespace velmora::node {

// Keeps a center informed of this node from one background thread. Start hands the thread a raw
// Impl pointer; run polls the load callback, lets announce post the record as JSON, and decides
// what to log. ctx is the one stop signal: Stop cancels it, and the loop, the request and the
// sleep all get it. accepted is atomic because the thread raises it while other threads may read
// it. The free functions below build the record's mode and ports texts and read the bearer key
// from its file.
struct Announcer::Impl {
  AnnounceConfig cfg;
  std::function<Load()> load;
  Context ctx = Context::Background().WithCancel();
  std::thread thread;
  std::atomic<int> accepted{0};

  void run();
  // One announce; the error text when it failed.
  std::string announce(transfer::Client& client, const Load& l);
};

// Works on a copy, so cfg.record stays the unchanging template and each call sets busy and waiting
// afresh.
std::string Announcer::Impl::announce(transfer::Client& client, const Load& l) {
  report::Node n = cfg.record;
  n.Busy = l.busy;
  n.Waiting = l.waiting;
  n.LastSeen.reset();
  const std::string body = report::ToJson(n).dump();
  std::string reply;
  transfer::Request req;
  req.url = cfg.center + "/api/nodes/announce";
  req.post = true;
  req.body = body;
  req.headers = {"Content-Type: application/json", "Authorization: Bearer " + cfg.key};
  req.limit = cfg.timeout;
  req.onBody = [&](std::string_view piece) {
    // Holds at most 4096 bytes however long the answer is: with 4000 already kept, a piece of 200
    // adds only its first 96.
    if (reply.size() < 4096) reply.append(piece.substr(0, 4096 - reply.size()));
    return true;
  };
  auto r = client.Do(ctx, req);
  if (!r.ok()) return r.error().text();
  // Integer division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and is reported as a
  // failure.
  if (r->code / 100 != 2) {
    // Parsing without exceptions turns a malformed reply, or one cut at the cap, into a value that
    // is no object, so the status text is used instead.
    auto j = report::Json::parse(reply, nullptr, false);
    std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                          ? j["error"].get<std::string>()
                          : r->status;
    return Format("center answered %s: %s", r->status.c_str(), why.c_str());
  }
  accepted.fetch_add(1);
  return "";
}

void Announcer::Impl::run() {
  transfer::Setup setup;
  setup.caFile = cfg.caFile;
  setup.connectTimeout = cfg.timeout;
  transfer::Client client(setup);
  bool first = true;
  bool failing = false;
  Load last;
  TimePoint due = Clock::now();
  while (!ctx.Done()) {
    Load now = load();
    // With the defaults the load is looked at about every 200 ms, but an unchanged one is sent
    // only once the 10 s are over.
    if (first || now != last || Clock::now() >= due) {
      std::string err = announce(client, now);
      // Stop cuts a running request; leaving here keeps that error from being logged as a failing
      // center.
      if (ctx.Done()) break;
      // Log only the changes between working and failing.
      if (!err.empty() && !failing) {
        std::fprintf(stderr, "velmora-node: announce to %s failed: %s\n", cfg.center.c_str(),
                     err.c_str());
      } else if (err.empty() && (failing || first)) {
        std::fprintf(stderr, "velmora-node: announced to %s\n", cfg.center.c_str());
      }
      failing = !err.empty();
      first = false;
      // Set after a failure too, so a failed announce is not repeated at every poll: the next try
      // waits for due or another change of load.
      last = now;
      due = Clock::now() + cfg.every;
    }
    ctx.SleepFor(cfg.poll);
  }
}

std::unique_ptr<Announcer> Announcer::Start(AnnounceConfig cfg, std::function<Load()> load) {
  auto impl = std::make_unique<Impl>();
  while (!cfg.center.empty() && cfg.center.back() == '/') cfg.center.pop_back();
  impl->cfg = std::move(cfg);
  impl->load = std::move(load);
  transfer::GlobalInit();
  // The pointer stays valid when impl moves into the Announcer, since only ownership moves, and
  // the destructor joins the thread before Impl is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Announcer>(new Announcer(std::move(impl)));
}

Announcer::Announcer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Announcer::~Announcer() { Stop(); }

// A second call finds no joinable thread and does nothing, so an explicit Stop before the
// destructor is fine. It must not be called from load(), which runs on the thread being joined.
void Announcer::Stop() {
  if (!impl_) return;
  impl_->ctx.Cancel();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Announcer::accepted() const { return impl_->accepted.load(); }

// HTTP and TLS are named only along with TCP: all three flags give "tcp+udp+http+tls", while udp
// and tls alone give "udp".
std::string ModeText(bool tcp, bool udp, bool tls) {
  std::string m;
  if (tcp) m = "tcp";
  if (udp) m += m.empty() ? "udp" : "+udp";
  if (tcp) m += "+http";
  if (tls && tcp) m += "+tls";
  return m;
}

namespace {

// Ascending ports as ranges: 8080-8082,9000.
std::string ranges(std::vector<int> ports) {
  // Runs are found between neighbours, so order matters: 9000,8081,8080 becomes 8080,8081,9000 and
  // then "8080-8081,9000". The by-value parameter leaves the caller's list in its order.
  std::sort(ports.begin(), ports.end());
  std::string out;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ports[i]);
    if (j > i) out += "-" + std::to_string(ports[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string PortsText(const std::vector<int>& tcp, const std::vector<int>& udp) {
  std::string out;
  if (!tcp.empty()) out = "TCP " + ranges(tcp);
  if (!udp.empty()) out += (out.empty() ? "UDP " : " · UDP ") + ranges(udp);
  return out;
}

Expected<std::string> ReadNodeKey(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::FromErrno("read node key file " + path, errno);
  std::string line;
  while (std::getline(in, line)) {
    // Counting "\r" as blank lets files with CRLF line ends work.
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_last_not_of(" \t\r");
    return line.substr(b, e - b + 1);
  }
  return Error::New("node key file " + path + " holds no key");
}

}  // namespace velmora::node
