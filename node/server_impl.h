// Internals of the reference node shared by its parts: the admission of test
// groups, and the server state every connection handler sees.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/net.h"
#include "node/node.h"
#include "tls/tls.h"
#include "wire/wire.h"

namespace velmora::node {

inline constexpr size_t kChunk = 128 * 1024;
// The most a paced download writes in one round before its pacing sleep.
inline constexpr size_t kPacedChunk = 256 * 1024;
inline constexpr size_t kReadBuf = 256 * 1024;

inline constexpr uint8_t kStatusRefused = 1;

// Admission of test groups: the active group's id, how many of its
// connections or sessions are open, and since when it has had none. Each
// group ends in one log line: its peers, ports, directions, bytes and time.
// Thread-safe.
class Groups {
 public:
  using Log = std::function<void(const std::string&)>;
  Groups(Duration grace, Log log) : grace_(grace), log_(std::move(log)) {}

  // Takes a slot for a transfer of test `id` (never 0) from `peer` on `port`
  // ("tcp/8080") in direction `dir`, or answers busy (false) while another
  // group holds the node. Probes carry no traffic and never call it.
  bool Admit(uint64_t id, const std::string& peer, const std::string& port,
             const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint now = Clock::now();
    bool free = active_ == 0 || (slots_ == 0 && now - idleSince_ >= grace_);
    if (free) {
      if (active_ != id) {
        flushLocked();
        rec_ = Record{};
        rec_.first = now;
      }
      active_ = id;
      refused_.erase(id);
    } else if (id != active_) {
      if (refused_.size() < 4096 || refused_.count(id)) refused_[id] = now;
      return false;
    }
    ++slots_;
    ++rec_.tests;
    rec_.peers.insert(peer);
    rec_.ports.insert(port);
    rec_.dirs.insert(dir);
    return true;
  }
  // Busy: another group would be answered busy now. Waiting: the distinct
  // groups answered busy within the last `window`.
  Load Now(Duration window) {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint now = Clock::now();
    Load l;
    l.busy = active_ != 0 && (slots_ > 0 || now - idleSince_ < grace_);
    for (auto it = refused_.begin(); it != refused_.end();) {
      if (now - it->second >= window) {
        it = refused_.erase(it);
      } else {
        ++l.waiting;
        ++it;
      }
    }
    return l;
  }
  void Release(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    rec_.bytes += bytes;
    if (--slots_ == 0) idleSince_ = Clock::now();
  }
  // Logs a group that has ended (idle for the grace period); called now and then.
  void Tick() {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ != 0 && slots_ == 0 && Clock::now() - idleSince_ >= grace_) {
      flushLocked();
      active_ = 0;
    }
  }

 private:
  struct Record {
    std::set<std::string> peers, ports, dirs;
    uint64_t bytes = 0;
    int tests = 0;
    TimePoint first;
  };
  static std::string join(const std::set<std::string>& s) {
    std::string out;
    for (const auto& x : s) out += (out.empty() ? "" : ",") + x;
    return out;
  }
  void flushLocked() {
    if (active_ == 0 || rec_.tests == 0) return;
    const TimePoint end = slots_ == 0 ? idleSince_ : Clock::now();
    log_(Format("group %016llx peer %s ports %s dir %s tests %d bytes %llu dur %.1fs",
                static_cast<unsigned long long>(active_), join(rec_.peers).c_str(),
                join(rec_.ports).c_str(), join(rec_.dirs).c_str(), rec_.tests,
                static_cast<unsigned long long>(rec_.bytes), Seconds(end - rec_.first)));
    rec_ = Record{};
  }

  const Duration grace_;
  const Log log_;
  std::mutex mu_;
  uint64_t active_ = 0;                    // guarded by mu_; 0 = none
  int slots_ = 0;                          // guarded by mu_
  TimePoint idleSince_;                    // guarded by mu_
  std::map<uint64_t, TimePoint> refused_;  // group -> last busy answer; guarded by mu_
  Record rec_;                             // guarded by mu_
};

// A held admission, released on destruction with the bytes it moved.
class Slot {
 public:
  Slot() = default;
  explicit Slot(Groups* g) : g_(g) {}
  Slot(Slot&& o) noexcept : g_(std::exchange(o.g_, nullptr)), bytes_(o.bytes_) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      g_ = std::exchange(o.g_, nullptr);
      bytes_ = o.bytes_;
    }
    return *this;
  }
  ~Slot() { reset(); }
  void Add(uint64_t n) { bytes_ += n; }
  void reset() {
    if (g_) g_->Release(bytes_);
    g_ = nullptr;
    bytes_ = 0;
  }

 private:
  Groups* g_ = nullptr;
  uint64_t bytes_ = 0;
};

class UdpLoop;

struct Server::Impl {
  Config cfg;
  std::vector<TcpListener> listeners;
  std::unique_ptr<TlsServer> tls;
  Context ctx = Context::Background().WithCancel();
  Groups groups{seconds(2), nullptr};
  std::vector<uint8_t> payload = std::vector<uint8_t>(kChunk);  // random, sent over and over

  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  int handlers = 0;      // guarded by mu; every connection thread
  int busyHandlers = 0;  // guarded by mu; those past maxConns, answering busy
  Fd spareFd;            // given up to shed a connection when descriptors run out

  // UDP: one socket per port, all served by one thread.
  struct UdpPort {
    Fd fd;
    int port = 0;
  };
  std::vector<UdpPort> udp;
  std::thread udpThread;

  explicit Impl(const Config& c)
      : cfg(c), groups(c.grace, [this](const std::string& l) { log(l); }) {}

  // One log line (see Config::log).
  void log(const std::string& line);
  // A log line about a limit, at most once a second per kind.
  void logLimit(const std::string& kind, const std::string& line);
  std::mutex logMu;
  std::map<std::string, TimePoint> lastLimitLog;  // guarded by logMu

  void acceptLoop();
  // busy: past maxConns; the connection only ever gets a busy answer.
  void serve(std::unique_ptr<TcpConn> conn, bool busy);
  // The framed protocol on an accepted (and possibly TLS-wrapped) stream.
  void framed(Stream& s, int observedPort, const std::string& peer, bool busy);
  // The web test interface (HTTP/1.1, keep-alive) on an accepted stream; the
  // first request head must be complete by `until`.
  void web(Stream& s, int observedPort, const std::string& peer, TimePoint until, bool busy);
  Status openUdp();
  // Serves every UDP port; joins its download senders before it returns.
  void udpLoop();
};

// The UDP side's handling of datagrams without its poll loop, fed one
// datagram at a time (answers still go out of the node's UDP sockets, which
// openUdp() must have opened). Its sessions end with it.
class UdpFeed {
 public:
  explicit UdpFeed(Server::Impl& node);
  ~UdpFeed();
  UdpFeed(const UdpFeed&) = delete;
  UdpFeed& operator=(const UdpFeed&) = delete;

  void Datagram(size_t port, const sockaddr* from, socklen_t len, std::span<const uint8_t> d);
  // Ends finished downloads and idle uploads, as the loop does between polls.
  void Expire();

 private:
  std::unique_ptr<UdpLoop> loop_;
};

}  // namespace velmora::node
