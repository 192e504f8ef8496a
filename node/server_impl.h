// Internals of the reference node shared by its parts: the admission of test
// groups, and the server state every connection handler sees.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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

// What bounds a test group while others wait (see Config).
struct GroupLimits {
  Duration grace = seconds(2);
  Duration hold = seconds(1200);
  uint64_t floorBytes = 60000;
  Duration floorWindow = seconds(15);
};

// Admission of test groups: the active group's id, how many of its
// connections or sessions are open, and since when it has had none. Each
// group ends in one log line: its peers, ports, directions, bytes and time.
// A group that holds the node past its limits while others wait is ended:
// its group context is cancelled (every transfer of it stops), it gets no
// new slot, and the groups that were waiting get the node first. Thread-safe.
class Groups {
 public:
  using Log = std::function<void(const std::string&)>;
  Groups(GroupLimits limits, Context base, Log log)
      : lim_(limits), base_(std::move(base)), log_(std::move(log)) {}

  // Takes a slot for a transfer of test `id` (never 0) from `peer` on `port`
  // ("tcp/8080") in direction `dir`, or answers busy (false) while another
  // group holds the node. Probes carry no traffic and never call it.
  bool Admit(uint64_t id, const std::string& peer, const std::string& port,
             const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint now = Clock::now();
    bool free = active_ == 0 || (slots_ == 0 && (ended_ || now - idleSince_ >= grace()));
    if (free && active_ != id && now < reservedUntil_ && !reserved_.empty() &&
        !reserved_.count(id)) {
      free = false;  // right after an ended group: those who waited come first
    }
    if (free && !(id == active_ && ended_)) {
      if (active_ != id) {
        flushLocked();
        rec_ = Record{};
        rec_.first = now;
        rec_.movedAtStart = moved_.load(std::memory_order_relaxed);
        ctx_ = base_.WithCancel();
        ended_ = false;
        lastLongLog_ = now;
        samples_.clear();
      }
      active_ = id;
      refused_.erase(id);
      reserved_.erase(id);
    } else if (id != active_ || ended_) {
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
    l.busy = active_ != 0 && (slots_ > 0 || now - idleSince_ < grace());
    l.waiting = waitingLocked(now, window);
    return l;
  }
  // The active group's context: every transfer of the group watches it.
  Context GroupContext() {
    std::lock_guard<std::mutex> lock(mu_);
    return ctx_;
  }
  // Bytes moved by the active group, counted as they move (byte path: no lock).
  void Moved(uint64_t n) { moved_.fetch_add(n, std::memory_order_relaxed); }
  void Release(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    rec_.bytes += bytes;
    if (--slots_ == 0) idleSince_ = Clock::now();
  }
  // Logs a group that has ended (idle for the grace period) and one that has
  // held the node long; ends one that holds it past its limits while others
  // wait. Called at least every second.
  void Tick() {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint now = Clock::now();
    if (active_ != 0 && slots_ == 0 && (ended_ || now - idleSince_ >= grace())) {
      flushLocked();
      active_ = 0;
      return;
    }
    if (active_ == 0 || ended_) return;
    const uint64_t moved = moved_.load(std::memory_order_relaxed);
    samples_.push_back({now, moved});
    while (samples_.size() > 1 && now - samples_[1].first >= lim_.floorWindow) samples_.pop_front();
    const Duration age = now - rec_.first;
    if (age >= lim_.hold && now - lastLongLog_ >= seconds(60)) {
      lastLongLog_ = now;
      log_(Format("group %016llx has held the node %.0fs: peer %s tests %d bytes %llu",
                  static_cast<unsigned long long>(active_), Seconds(age), join(rec_.peers).c_str(),
                  rec_.tests, static_cast<unsigned long long>(moved - rec_.movedAtStart)));
    }
    const int waiting = waitingLocked(now, seconds(10));
    if (waiting == 0) return;
    std::string why;
    if (age >= lim_.hold) {
      why = Format("held the node %.0fs (limit %.0fs)", Seconds(age), Seconds(lim_.hold));
    } else if (age >= lim_.floorWindow && now - samples_.front().first >= lim_.floorWindow &&
               moved - samples_.front().second < lim_.floorBytes) {
      why = Format("moved %llu bytes in %.0fs (floor %llu)",
                   static_cast<unsigned long long>(moved - samples_.front().second),
                   Seconds(lim_.floorWindow), static_cast<unsigned long long>(lim_.floorBytes));
    }
    if (why.empty()) return;
    log_(Format("group %016llx ended: %s while %d group(s) waited; peer %s",
                static_cast<unsigned long long>(active_), why.c_str(), waiting,
                join(rec_.peers).c_str()));
    ended_ = true;
    ctx_.Cancel();
    reserved_.clear();
    for (const auto& [id, at] : refused_) {
      if (now - at < seconds(10) && id != active_) reserved_.insert(id);
    }
    reservedUntil_ = now + seconds(10);
  }

 private:
  struct Record {
    std::set<std::string> peers, ports, dirs;
    uint64_t bytes = 0;
    uint64_t movedAtStart = 0;
    int tests = 0;
    TimePoint first;
  };
  static std::string join(const std::set<std::string>& s) {
    std::string out;
    for (const auto& x : s) out += (out.empty() ? "" : ",") + x;
    return out;
  }
  Duration grace() const { return lim_.grace; }
  int waitingLocked(TimePoint now, Duration window) {
    int n = 0;
    for (auto it = refused_.begin(); it != refused_.end();) {
      if (now - it->second >= std::max<Duration>(window, seconds(10))) {
        it = refused_.erase(it);
      } else {
        if (now - it->second < window) ++n;
        ++it;
      }
    }
    return n;
  }
  void flushLocked() {
    if (active_ == 0 || rec_.tests == 0) return;
    const TimePoint end = slots_ == 0 ? idleSince_ : Clock::now();
    log_(Format("group %016llx peer %s ports %s dir %s tests %d bytes %llu dur %.1fs%s",
                static_cast<unsigned long long>(active_), join(rec_.peers).c_str(),
                join(rec_.ports).c_str(), join(rec_.dirs).c_str(), rec_.tests,
                static_cast<unsigned long long>(rec_.bytes), Seconds(end - rec_.first),
                ended_ ? " (ended by the node)" : ""));
    rec_ = Record{};
  }

  const GroupLimits lim_;
  const Context base_;
  const Log log_;
  std::mutex mu_;
  uint64_t active_ = 0;                    // guarded by mu_; 0 = none
  int slots_ = 0;                          // guarded by mu_
  bool ended_ = false;                     // guarded by mu_; the active group was ended
  TimePoint idleSince_;                    // guarded by mu_
  TimePoint lastLongLog_;                  // guarded by mu_
  std::map<uint64_t, TimePoint> refused_;  // group -> last busy answer; guarded by mu_
  std::set<uint64_t> reserved_;            // guarded by mu_; waited when a group was ended
  TimePoint reservedUntil_;                // guarded by mu_
  Context ctx_ = Context::Background();    // guarded by mu_; the active group's
  std::deque<std::pair<TimePoint, uint64_t>> samples_;  // guarded by mu_; (time, moved_)
  Record rec_;                                          // guarded by mu_
  std::atomic<uint64_t> moved_{0};                      // every group's bytes, as they move
};

// A held admission, released on destruction with the bytes it moved. Its
// context ends with the transfer's group (when the node ends the group).
class Slot {
 public:
  Slot() = default;
  explicit Slot(Groups* g) : g_(g), ctx_(g->GroupContext()) {}
  Slot(Slot&& o) noexcept
      : g_(std::exchange(o.g_, nullptr)), bytes_(o.bytes_), ctx_(std::move(o.ctx_)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      g_ = std::exchange(o.g_, nullptr);
      bytes_ = o.bytes_;
      ctx_ = std::move(o.ctx_);
    }
    return *this;
  }
  ~Slot() { reset(); }
  // Bytes moved: for the group's log line and its floor.
  void Add(uint64_t n) {
    bytes_ += n;
    if (g_) g_->Moved(n);
  }
  // Only for the floor, from another thread than the slot's owner.
  void Live(uint64_t n) const {
    if (g_) g_->Moved(n);
  }
  // Only for the log line (the floor saw them through Live).
  void Record(uint64_t n) { bytes_ += n; }
  const Context& ctx() const { return ctx_; }
  void reset() {
    if (g_) g_->Release(bytes_);
    g_ = nullptr;
    bytes_ = 0;
  }

 private:
  Groups* g_ = nullptr;
  uint64_t bytes_ = 0;
  Context ctx_ = Context::Background();
};

// Binds a stream to a context for a scope, then back to the one before.
class BindFor {
 public:
  BindFor(Stream& s, const Context* now, const Context* after) : s_(s), after_(after) {
    s_.BindContext(now);
  }
  ~BindFor() { s_.BindContext(after_); }
  BindFor(const BindFor&) = delete;
  BindFor& operator=(const BindFor&) = delete;

 private:
  Stream& s_;
  const Context* after_;
};

class UdpLoop;

struct Server::Impl {
  Config cfg;
  std::vector<TcpListener> listeners;
  std::unique_ptr<TlsServer> tls;
  Context ctx = Context::Background().WithCancel();
  Groups groups;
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
      : cfg(c),
        groups(GroupLimits{c.grace, c.maxGroupDur, c.groupFloorBytes, c.groupFloorWindow}, ctx,
               [this](const std::string& l) { log(l); }) {}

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
