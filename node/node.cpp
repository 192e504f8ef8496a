#include "node/node.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/random.h"
#include "base/tls.h"
#include "wire/wire.h"

namespace velmora::node {
namespace {

constexpr size_t kChunk = 128 * 1024;
constexpr size_t kReadBuf = 256 * 1024;

// Admission of test groups: the active group's id, how many of its
// connections are open, and since when it has had none.
class Groups {
 public:
  explicit Groups(Duration grace) : grace_(grace) {}

  // Status for the hello of a transfer of test `id`. Probes carry no traffic
  // and are always accepted without claiming the node.
  uint8_t Admit(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    bool free = active_ == 0 || (conns_ == 0 && Clock::now() - idleSince_ >= grace_);
    if (free) {
      active_ = id;
    } else if (id != active_) {
      return wire::kStatusBusy;
    }
    ++conns_;
    return wire::kStatusAccept;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--conns_ == 0) idleSince_ = Clock::now();
  }

 private:
  const Duration grace_;
  std::mutex mu_;
  uint64_t active_ = 0;   // guarded by mu_
  int conns_ = 0;         // guarded by mu_
  TimePoint idleSince_;   // guarded by mu_
};

}  // namespace

struct Server::Impl {
  Config cfg;
  std::vector<TcpListener> listeners;
  std::unique_ptr<TlsServer> tls;
  Context ctx = Context::Background().WithCancel();
  Groups groups{seconds(2)};
  std::vector<uint8_t> payload = std::vector<uint8_t>(kChunk);

  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  int handlers = 0;  // guarded by mu

  explicit Impl(const Config& c) : cfg(c), groups(c.grace) {}

  void acceptLoop();
  void serve(std::unique_ptr<TcpConn> conn);
  void framed(Stream& s, int observedPort);
};

void Server::Impl::acceptLoop() {
  std::vector<pollfd> fds;
  for (auto& l : listeners) fds.push_back({l.fd(), POLLIN, 0});
  fds.push_back({ctx.WakeFd(), POLLIN, 0});
  while (!ctx.Done()) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) continue;
    if (fds.back().revents) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Drain what is pending, so a flood can't starve the other ports.
      for (int k = 0; k < 64; ++k) {
        auto c = listeners[i].AcceptNow();
        if (!c.ok()) break;
        std::unique_lock<std::mutex> lock(mu);
        if (handlers >= cfg.maxConns) continue;  // over the limit: closed at once
        ++handlers;
        lock.unlock();
        std::thread([this, conn = std::move(c).value()]() mutable {
          serve(std::move(conn));
          std::lock_guard<std::mutex> g(mu);
          --handlers;
          cv.notify_all();
        }).detach();
      }
    }
  }
}

void Server::Impl::serve(std::unique_ptr<TcpConn> conn) {
  conn->BindContext(&ctx);
  const int observedPort = conn->LocalPort();
  conn->SetDeadline(Clock::now() + cfg.handshakeTimeout);
  uint8_t first = 0;
  if (!conn->Peek(std::span<uint8_t>(&first, 1)).ok()) return;

  if (first == wire::kRdpPrelude[0]) {
    std::array<uint8_t, wire::kRdpPrelude.size()> pre;
    if (!ReadFull(*conn, pre)) return;
    if (pre[0] != 0x03 || pre[1] != 0x00) return;
    if (!conn->Write(wire::kRdpConfirm).ok()) return;
    if (!conn->Peek(std::span<uint8_t>(&first, 1)).ok()) return;
    if (first != 0x16) return;  // only TLS may follow the prelude
  }
  if (first == 0x16) {  // a TLS record: handshake
    if (!tls) return;
    auto t = tls->Accept(std::move(conn), ctx, Clock::now() + cfg.handshakeTimeout);
    if (!t.ok()) return;
    std::unique_ptr<TlsConn> s = std::move(t).value();
    s->BindContext(&ctx);
    s->SetDeadline(Clock::now() + cfg.handshakeTimeout);
    framed(*s, observedPort);
    s->Close();
    return;
  }
  if (first == wire::kMagic[0]) framed(*conn, observedPort);
}

void Server::Impl::framed(Stream& s, int observedPort) {
  std::array<uint8_t, wire::kHelloSize> buf;
  if (!ReadFull(s, buf)) return;
  auto hello = wire::ParseHello(buf);
  if (!hello.ok()) return;
  const uint8_t mode = hello->mode;
  if (mode != wire::kModeProbe && mode != wire::kModeDown && mode != wire::kModeUp) return;

  wire::Ack ack;
  ack.Status = mode == wire::kModeProbe ? uint8_t{wire::kStatusAccept} : groups.Admit(hello->testId);
  ack.ObservedPort = static_cast<uint16_t>(observedPort);
  ack.NodeID = cfg.id;
  ack.ServerNanos = UnixNanos();
  std::array<uint8_t, wire::kAckSize> out;
  wire::Marshal(ack, out);
  bool holds = ack.Status == wire::kStatusAccept && mode != wire::kModeProbe;
  struct Slot {
    Groups* g;
    bool held;
    ~Slot() {
      if (held) g->Release();
    }
  } slot{&groups, holds};
  if (!s.Write(out).ok() || !holds) return;

  const Duration dur = std::min<Duration>(milliseconds(hello->durMs), cfg.maxTestDur);
  if (mode == wire::kModeDown) {
    const TimePoint start = Clock::now();
    const TimePoint end = start + dur;
    // Small writes under a rate cap keep the pacing smooth and Stop prompt.
    size_t chunk = kChunk;
    if (hello->rateKbps > 0) {
      chunk = std::clamp<size_t>(size_t(hello->rateKbps) * 125 / 100, 1400, kChunk);
    }
    wire::Pacer pacer(hello->rateKbps, start);
    s.SetWriteDeadline(end + seconds(5));
    while (Clock::now() < end && !ctx.Done()) {
      auto n = s.Write(std::span<const uint8_t>(payload.data(), chunk));
      if (!n.ok()) return;
      pacer.Wait(static_cast<int64_t>(*n));
    }
    (void)s.CloseWrite();
    return;
  }

  // Upload: count until the client ends its side, then send the receipt.
  std::vector<uint8_t> rbuf(kReadBuf);
  const TimePoint start = Clock::now();
  s.SetReadDeadline(start + dur + seconds(15));
  uint64_t bytes = 0;
  for (;;) {
    auto n = s.Read(rbuf);
    if (!n.ok()) {
      if (!n.error().Is(kErrEOF)) return;  // reset or timed out: no receipt
      break;
    }
    bytes += *n;
  }
  wire::Summary sum;
  sum.Bytes = bytes;
  sum.DurMs = static_cast<uint32_t>(WholeMs(Clock::now() - start));
  std::array<uint8_t, wire::kSummarySize> sb;
  wire::Marshal(sum, sb);
  s.SetWriteDeadline(Clock::now() + seconds(10));
  if (s.Write(sb).ok()) (void)s.CloseWrite();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Expected<std::unique_ptr<Server>> Server::Start(const Config& cfg) {
  auto impl = std::make_unique<Impl>(cfg);
  if (!CryptoRandom(impl->payload)) return Error::New("node: random source failed");
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    auto t = TlsServer::Load(cfg.certFile, cfg.keyFile, {"velmora", "http/1.1"});
    if (!t.ok()) return t.error();
    impl->tls = std::move(t).value();
  }
  if (cfg.tcpPorts.empty()) return Error::New("node: no TCP ports to serve");
  for (int p : cfg.tcpPorts) {
    auto l = TcpListener::Listen(cfg.listen, p);
    if (!l.ok()) return l.error();
    impl->listeners.push_back(std::move(l).value());
  }
  Impl* raw = impl.get();
  raw->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::vector<int> Server::tcpPorts() const {
  std::vector<int> out;
  for (const auto& l : impl_->listeners) out.push_back(l.port());
  return out;
}

int Server::activeConns() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->handlers;
}

void Server::Stop() {
  if (!impl_) return;
  impl_->ctx.Cancel();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->handlers == 0; });
}

}  // namespace velmora::node
