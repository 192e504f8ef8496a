// Internals of the reference node shared by its parts: the admission of test
// groups, and the server state every connection handler sees.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/tls.h"
#include "node/node.h"
#include "wire/wire.h"

namespace velmora::node {

inline constexpr size_t kChunk = 128 * 1024;
inline constexpr size_t kReadBuf = 256 * 1024;

// Admission of test groups: the active group's id, how many of its
// connections or sessions are open, and since when it has had none.
// Thread-safe.
class Groups {
 public:
  explicit Groups(Duration grace) : grace_(grace) {}

  // Takes a slot for a transfer of test `id`, or answers busy (false) while
  // another group holds the node. Probes carry no traffic and never call it.
  bool Admit(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint now = Clock::now();
    bool free = active_ == 0 || (slots_ == 0 && now - idleSince_ >= grace_);
    if (free) {
      active_ = id;
      refused_.erase(id);
    } else if (id != active_) {
      if (refused_.size() < 4096 || refused_.count(id)) refused_[id] = now;
      return false;
    }
    ++slots_;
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
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--slots_ == 0) idleSince_ = Clock::now();
  }

 private:
  const Duration grace_;
  std::mutex mu_;
  uint64_t active_ = 0;  // guarded by mu_
  int slots_ = 0;        // guarded by mu_
  TimePoint idleSince_;  // guarded by mu_
  std::map<uint64_t, TimePoint> refused_;  // group -> last busy answer; guarded by mu_
};

// A held admission, released on destruction.
class Slot {
 public:
  Slot() = default;
  explicit Slot(Groups* g) : g_(g) {}
  Slot(Slot&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      reset();
      g_ = std::exchange(o.g_, nullptr);
    }
    return *this;
  }
  ~Slot() { reset(); }
  void reset() {
    if (g_) g_->Release();
    g_ = nullptr;
  }

 private:
  Groups* g_ = nullptr;
};

struct Server::Impl {
  Config cfg;
  std::vector<TcpListener> listeners;
  std::unique_ptr<TlsServer> tls;
  Context ctx = Context::Background().WithCancel();
  Groups groups{seconds(2)};
  std::vector<uint8_t> payload = std::vector<uint8_t>(kChunk);  // random, sent over and over

  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  int handlers = 0;  // guarded by mu

  // UDP: one socket per port, all served by one thread.
  struct UdpPort {
    Fd fd;
    int port = 0;
  };
  std::vector<UdpPort> udp;
  std::thread udpThread;

  explicit Impl(const Config& c) : cfg(c), groups(c.grace) {}

  void acceptLoop();
  void serve(std::unique_ptr<TcpConn> conn);
  // The framed protocol on an accepted (and possibly TLS-wrapped) stream.
  void framed(Stream& s, int observedPort);
  // The web test interface (HTTP/1.1, keep-alive) on an accepted stream.
  void web(Stream& s, int observedPort);
  Status openUdp();
  // Serves every UDP port; joins its download senders before it returns.
  void udpLoop();
};

}  // namespace velmora::node
