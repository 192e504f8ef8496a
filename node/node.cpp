// The node's server: listeners, the accept loop with its connection bound,
// and the dispatch of each connection by its first bytes.
#include "node/node.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "node/server_impl.h"
#include "tls/random.h"

namespace velmora::node {

void Server::Impl::log(const std::string& line) {
  if (cfg.log) {
    cfg.log(line);
    return;
  }
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s velmora-node: %s\n", stamp, line.c_str());
}

void Server::Impl::logLimit(const std::string& kind, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(logMu);
    TimePoint now = Clock::now();
    auto it = lastLimitLog.find(kind);
    if (it != lastLimitLog.end() && now - it->second < seconds(1)) return;
    lastLimitLog[kind] = now;
  }
  log(line);
}

void Server::Impl::acceptLoop() {
  std::vector<pollfd> fds;
  for (auto& l : listeners) fds.push_back({l.fd(), POLLIN, 0});
  fds.push_back({ctx.WakeFd(), POLLIN, 0});
  const int busyCap = std::max(4, cfg.maxConns / 8);
  while (!ctx.Done()) {
    // Wake now and then to write the line of a finished test group.
    int n = ::poll(fds.data(), fds.size(), 500);
    groups.Tick();
    if (n < 0) continue;
    if (fds.back().revents) break;
    bool starved = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Drain what is pending, so a flood can't starve the other ports.
      for (int k = 0; k < 64; ++k) {
        auto c = listeners[i].AcceptNow();
        if (!c.ok()) {
          const int code = c.error().FindCode();
          if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            // Out of descriptors: the pending connection would keep the
            // listener readable and this loop spinning. Shed it with the
            // spare descriptor, and pause a little.
            logLimit("fds", "limit: out of file descriptors, shedding connections");
            spareFd.reset();
            int shed = ::accept4(listeners[i].fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (shed >= 0) ::close(shed);
            spareFd = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            starved = true;
          }
          break;
        }
        std::unique_lock<std::mutex> lock(mu);
        bool busy = false;
        if (handlers - busyHandlers >= cfg.maxConns) {
          if (busyHandlers >= busyCap) {
            logLimit("conns-closed",
                     Format("limit: %d connections and %d busy answers at once; closing",
                            cfg.maxConns, busyCap));
            continue;  // closed at once
          }
          logLimit("conns", Format("limit: %d connections at once; answering busy", cfg.maxConns));
          busy = true;
          ++busyHandlers;
        }
        ++handlers;
        lock.unlock();
        try {
          std::thread([this, busy, conn = std::move(c).value()]() mutable {
            serve(std::move(conn), busy);
            std::lock_guard<std::mutex> g(mu);
            --handlers;
            if (busy) --busyHandlers;
            cv.notify_all();
          }).detach();
        } catch (const std::system_error&) {
          // No thread for it: the connection closes, the node goes on.
          logLimit("thread", "limit: cannot start a connection thread; closing");
          std::lock_guard<std::mutex> g(mu);
          --handlers;
          if (busy) --busyHandlers;
        }
      }
    }
    if (starved) ctx.SleepFor(milliseconds(50));
  }
}

void Server::Impl::serve(std::unique_ptr<TcpConn> conn, bool busy) {
  conn->BindContext(&ctx);
  const int observedPort = conn->LocalPort();
  const std::string peer = conn->PeerAddr();
  // One limit from accept to the hello, whatever comes in between; a busy
  // answer gets less.
  const TimePoint until =
      Clock::now() +
      (busy ? std::min<Duration>(cfg.handshakeTimeout, seconds(2)) : cfg.handshakeTimeout);
  conn->SetDeadline(until);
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
    auto t = tls->Accept(std::move(conn), ctx, until);
    if (!t.ok()) return;
    std::unique_ptr<TlsConn> s = std::move(t).value();
    s->BindContext(&ctx);
    s->SetDeadline(until);
    // Under TLS the negotiated protocol says which interface is wanted.
    if (s->Alpn() == "http/1.1") {
      web(*s, observedPort, peer, until, busy);
    } else {
      framed(*s, observedPort, peer, busy);
    }
    s->Close();
    return;
  }
  if (first == wire::kMagic[0]) {
    framed(*conn, observedPort, peer, busy);
  } else if (first >= 'A' && first <= 'Z') {  // an HTTP request line
    web(*conn, observedPort, peer, until, busy);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Expected<std::unique_ptr<Server>> Server::Start(const Config& cfg) {
  auto impl = std::make_unique<Impl>(cfg);
  impl->spareFd = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!CryptoRandom(impl->payload)) return Error::New("node: random source failed");
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    auto t = TlsServer::Load(cfg.certFile, cfg.keyFile, {"velmora", "http/1.1"});
    if (!t.ok()) return t.error();
    impl->tls = std::move(t).value();
  }
  if (cfg.tcpPorts.empty() && cfg.udpPorts.empty()) return Error::New("node: no ports to serve");
  for (int p : cfg.tcpPorts) {
    auto l = TcpListener::Listen(cfg.listen, p);
    if (!l.ok()) return l.error();
    impl->listeners.push_back(std::move(l).value());
  }
  if (auto st = impl->openUdp(); !st) return st.error();
  Impl* raw = impl.get();
  raw->acceptor = std::thread([raw] { raw->acceptLoop(); });
  if (!raw->udp.empty()) raw->udpThread = std::thread([raw] { raw->udpLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::vector<int> Server::tcpPorts() const {
  std::vector<int> out;
  for (const auto& l : impl_->listeners) out.push_back(l.port());
  return out;
}

std::vector<int> Server::udpPorts() const {
  std::vector<int> out;
  for (const auto& u : impl_->udp) out.push_back(u.port);
  return out;
}

Load Server::load() const { return impl_->groups.Now(seconds(10)); }

int Server::activeConns() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->handlers;
}

void Server::Stop() {
  while (!Stop(seconds(60))) {
  }
}

bool Server::Stop(Duration limit) {
  if (!impl_) return true;
  const TimePoint until = Clock::now() + limit;
  impl_->ctx.Cancel();
  // Every blocking call and every pacing sleep watches ctx, so the threads
  // end promptly; the joins are bounded all the same.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  if (impl_->udpThread.joinable()) impl_->udpThread.join();
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_until(lock, until, [this] { return impl_->handlers == 0; });
}

}  // namespace velmora::node
