// The node's server: listeners, the accept loop with its connection bound,
// and the dispatch of each connection by its first bytes.
#include "node/node.h"

#include <poll.h>

#include <array>

#include "base/random.h"
#include "node/server_impl.h"

namespace velmora::node {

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
    // Under TLS the negotiated protocol says which interface is wanted.
    if (s->Alpn() == "http/1.1") {
      web(*s, observedPort);
    } else {
      framed(*s, observedPort);
    }
    s->Close();
    return;
  }
  if (first == wire::kMagic[0]) {
    framed(*conn, observedPort);
  } else if (first >= 'A' && first <= 'Z') {  // an HTTP request line
    web(*conn, observedPort);
  }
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
