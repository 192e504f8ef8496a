#include "support/peers.h"

#include <poll.h>

#include <array>
#include <stdexcept>

namespace velmora::testing {

std::unique_ptr<node::Server> StartNode(int ports, node::Config cfg) {
  cfg.listen = "127.0.0.1";
  // Port 0 lets the system choose: `ports` = 2 gives {0, 0}, replacing any ports already in cfg.
  cfg.tcpPorts.assign(static_cast<size_t>(ports), 0);
  if (cfg.id == node::Config{}.id) cfg.id = "test-node";
  auto s = node::Server::Start(cfg);
  if (!s.ok()) throw std::runtime_error(s.error().text());
  return std::move(s).value();
}

measure::Result QuickTest(int port) {
  measure::Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Dur = milliseconds(300);
  return measure::Throughput(Context::Background(), o);
}

bool ClosedWithin(TcpConn& c, Duration limit) {
  std::array<uint8_t, 512> b;
  // One deadline covers the whole loop, so a peer that keeps sending cannot extend it; a timeout
  // means still open, hence false.
  c.SetReadDeadline(Clock::now() + limit);
  for (;;) {
    auto r = c.Read(b);
    if (!r.ok()) return !IsTimeout(r.error());
  }
}

FakeNode::FakeNode(int conns, Script script) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  if (!l.ok()) throw std::runtime_error(l.error().text());
  port_ = l->port();
  thread_ =
      std::thread([this, conns, script = std::move(script), l = std::move(l).value()]() mutable {
        std::vector<std::thread> workers;
        for (int i = 0; i < conns; ++i) {
          if (!WaitReady(l.fd(), POLLIN, Clock::now() + seconds(30), &ctx_)) break;
          auto c = l.AcceptNow();
          if (!c.ok()) break;
          // The workers share one script by reference, possibly at the same time. It lives in this
          // thread's closure, so they are joined before the closure ends.
          workers.emplace_back(
              [&script, i, conn = std::move(c).value()]() mutable { script(*conn, i); });
        }
        for (auto& w : workers) w.join();
      });
}

FakeNode::~FakeNode() {
  ctx_.Cancel();
  thread_.join();
}

Expected<wire::Hello> ReadHello(TcpConn& c) {
  c.SetReadDeadline(Clock::now() + seconds(5));
  std::array<uint8_t, wire::kHelloSize> b;
  if (auto st = ReadFull(c, b); !st) return st.error();
  return wire::ParseHello(b);
}

void SendAck(TcpConn& c, uint8_t status, int observedPort, const std::string& id) {
  wire::Ack a;
  a.status = status;
  a.observedPort = static_cast<uint16_t>(observedPort);
  a.nodeId = id;
  std::array<uint8_t, wire::kAckSize> b;
  wire::PutAck(b, a);
  c.SetWriteDeadline(Clock::now() + seconds(5));
  (void)c.Write(b);
}

uint64_t Drain(Stream& c, Duration limit) {
  std::vector<uint8_t> buf(256 * 1024);
  c.SetReadDeadline(Clock::now() + limit);
  uint64_t n = 0;
  for (;;) {
    auto r = c.Read(buf);
    if (!r.ok()) return n;
    n += *r;
  }
}

}  // namespace velmora::testing

#include <netinet/in.h>
#include <sys/socket.h>

namespace velmora::testing {

FakeUdpNode::FakeUdpNode(Script script) {
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int buf = 4 << 20;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("udp bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    // Larger than any UDP payload over IPv4, so recvfrom cuts nothing off.
    std::vector<uint8_t> buf(65536);
    while (WaitReady(fd_.get(), POLLIN, std::nullopt, &ctx_)) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n =
          ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      // Holds `from` by reference: a script may answer several times, but must not keep the reply
      // after it returns.
      Reply reply = [&](std::span<const uint8_t> b) {
        ::sendto(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      };
      script(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), reply);
    }
  });
}

FakeUdpNode::~FakeUdpNode() {
  ctx_.Cancel();
  thread_.join();
}

std::string ReadRequestHead(TcpConn& c) {
  c.SetReadDeadline(Clock::now() + seconds(5));
  std::string head;
  uint8_t b;
  // One byte at a time, so whatever follows the blank line stays in the connection for the script;
  // a failed read returns the partial head.
  while (head.size() < 65536) {
    if (!c.Read(std::span<uint8_t>(&b, 1)).ok()) break;
    head.push_back(static_cast<char>(b));
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

}  // namespace velmora::testing
