// The reference node under bad input: it must close what misbehaves on time
// and keep serving everyone else.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "measure/measure.h"
#include "node/server_impl.h"
#include "support/peers.h"

namespace velmora::node {
namespace {

std::unique_ptr<TcpConn> dial(int port) {
  auto c = DialTcp(Context::Background(), "127.0.0.1", port, seconds(2));
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(c).value() : nullptr;
}

// Sends raw bytes, returns the status code of the answer (below).
int httpStatus(int port, const std::string& request, uint64_t* body = nullptr);

TEST(NodeRobustness, BadHellosAreClosedAndServiceGoesOn) {
  Config cfg;
  cfg.handshakeTimeout = milliseconds(300);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];

  std::array<uint8_t, wire::kHelloSize> hello;
  wire::PutHello(hello, {wire::kModeDown, 1000, 0, 0, 0, 77});
  auto wrongVersion = hello;
  wrongVersion[4] = 2;
  auto badMode = hello;
  badMode[5] = 9;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"silent", {}},
      {"short hello", std::vector<uint8_t>(hello.begin(), hello.begin() + 20)},
      {"foreign bytes", std::vector<uint8_t>(40, 'V')},
      {"wrong version", std::vector<uint8_t>(wrongVersion.begin(), wrongVersion.end())},
      {"unknown mode", std::vector<uint8_t>(badMode.begin(), badMode.end())},
      {"rdp prelude then junk",
       {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0, 0, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0, 'G', 'E', 'T'}},
      {"tls without a certificate", {0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto conn = dial(port);
    ASSERT_TRUE(conn);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn->Write(c.bytes).ok());
    }
    EXPECT_TRUE(testing::ClosedWithin(*conn, seconds(2))) << c.what;
  }
  auto r = testing::QuickTest(port);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_GT(r.Bytes, 0);
}

TEST(NodeRobustness, ConnectionFloodIsBoundedAndRecovers) {
  Config cfg;
  cfg.maxConns = 8;
  cfg.handshakeTimeout = milliseconds(500);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];
  std::vector<std::unique_ptr<TcpConn>> flood;
  for (int i = 0; i < 64; ++i) {
    auto c = dial(port);
    ASSERT_TRUE(c);
    flood.push_back(std::move(c));
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(node->activeConns(), 8 + 4);  // the bound, and a few answering busy
  // Connections past the bound are closed at once, the rest on the time limit.
  int closed = 0;
  for (auto& c : flood) closed += testing::ClosedWithin(*c, seconds(2)) ? 1 : 0;
  EXPECT_EQ(closed, 64);
  flood.clear();
  auto r = testing::QuickTest(port);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
}

// Past its connection bound the node answers busy, so the client queues and
// its verdict stays open; it does not read a reset as a blocked port.
TEST(NodeRobustness, OverTheConnectionBoundIsBusyNotBlocked) {
  Config cfg;
  cfg.maxConns = 1;
  cfg.handshakeTimeout = seconds(2);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];
  auto hog = dial(port);  // takes the one connection and says nothing
  ASSERT_TRUE(hog);
  std::this_thread::sleep_for(milliseconds(100));
  measure::Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Dur = milliseconds(300);
  o.QueueWait = -seconds(1);
  auto r = measure::Throughput(Context::Background(), o);
  EXPECT_TRUE(r.busy) << measure::Name(r.Reach) << " " << r.Err;
  EXPECT_EQ(httpStatus(port, "GET /pb/down?ms=100&t=1 HTTP/1.1\r\nHost: n\r\n\r\n"), 503);
  // Idle connections go within the time limit, and the node serves again.
  EXPECT_TRUE(testing::ClosedWithin(*hog, seconds(3)));
  r = testing::QuickTest(port);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
}

// A kept-alive web connection that sends nothing more is closed on the same
// short limit as a new one.
TEST(NodeRobustness, IdleKeptAliveConnectionsAreClosed) {
  Config cfg;
  cfg.handshakeTimeout = milliseconds(500);
  auto node = testing::StartNode(1, cfg);
  auto c = dial(node->tcpPorts()[0]);
  ASSERT_TRUE(c);
  const std::string ready = "POST /pb/up?t=1 HTTP/1.1\r\nHost: n\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ready.data()),
                                                ready.size()))
                  .ok());
  EXPECT_TRUE(testing::ClosedWithin(*c, seconds(2)));
}

TEST(NodeRobustness, StopInterruptsLongTransfers) {
  auto node = testing::StartNode(2);
  measure::Options o;
  o.Host = "127.0.0.1";
  o.Port = node->tcpPorts()[1];
  o.Dur = seconds(30);
  o.Dir = "up";
  measure::Result r;
  std::thread t([&] { r = measure::Throughput(Context::Background(), o); });
  std::this_thread::sleep_for(milliseconds(500));
  auto t0 = Clock::now();
  node->Stop();
  EXPECT_LT(Clock::now() - t0, seconds(2));
  t.join();  // the client's writes fail once the node is gone
  EXPECT_EQ(measure::Name(r.Reach), "ok");
}

// Sends raw bytes, returns the status code of the answer (0 when the node
// closed without one) and, in *body, what followed the head until close.
int httpStatus(int port, const std::string& request, uint64_t* body) {
  auto c = dial(port);
  if (!c) return -1;
  (void)c->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::string got;
  std::array<uint8_t, 64 * 1024> b;
  uint64_t bodyBytes = 0;
  c->SetReadDeadline(Clock::now() + seconds(5));
  for (;;) {
    auto n = c->Read(b);
    if (!n.ok()) break;
    if (got.find("\r\n\r\n") == std::string::npos) {
      got.append(reinterpret_cast<const char*>(b.data()), *n);
      if (auto e = got.find("\r\n\r\n"); e != std::string::npos) bodyBytes = got.size() - e - 4;
    } else {
      bodyBytes += *n;
    }
    if (!body) break;
  }
  if (body) *body = bodyBytes;
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(NodeWebInput, MalformedRequestsGetTheRightStatus) {
  Config cfg;
  cfg.handshakeTimeout = milliseconds(500);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];
  const std::string end = " HTTP/1.1\r\nHost: n\r\n\r\n";
  struct Case {
    std::string request;
    int want;
  } cases[] = {
      {"GET /pb/down?ms=100&t=1 HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"GET /pb/down?ms=100&t=1 HTTP/2.0\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /pb/down?ms=100&t=1 HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET /etc/passwd" + end, 404},
      {"GET /pb/downer?ms=100&t=1" + end, 404},
      {"POST /pb/down?ms=100&t=1" + end, 405},
      {"DELETE /pb/up?t=1" + end, 405},
      {"GET /pb/down?ms=100" + end, 400},      // no test id
      {"GET /pb/down?ms=100&t=0" + end, 400},  // test id 0
      {"GET /pb/down?ms=100&t=xyz" + end, 400},
      {"GET /pb/down?ms=0&t=1" + end, 400},
      {"GET /pb/down?ms=-5&t=1" + end, 400},
      {"GET /pb/down?ms=99999999999999999999999&t=1" + end, 400},  // past 64 bits
      {"GET /pb/down?ms=100&t=1&kbps=4294967296" + end, 400},      // past 32 bits
      {"POST /pb/up?t=1" + end, 411},                              // no length
      {"POST /pb/up?t=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpStatus(port, c.request), c.want) << c.request.substr(0, 60);
  }
  // A head that never ends is cut at the time limit, not held.
  auto slow = dial(port);
  ASSERT_TRUE(slow);
  const std::string part = "GET /pb/down?ms=1";
  ASSERT_TRUE(slow->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()),
                                                   part.size()))
                  .ok());
  EXPECT_TRUE(testing::ClosedWithin(*slow, seconds(2)));
  auto r = testing::QuickTest(port);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
}

// A duration far past what the node serves is cut to its limit, not turned
// into nonsense by overflowing arithmetic.
TEST(NodeWebInput, HugeDurationIsClampedToTheTestLimit) {
  Config cfg;
  cfg.maxTestDur = milliseconds(400);
  auto node = testing::StartNode(1, cfg);
  uint64_t body = 0;
  auto t0 = Clock::now();
  int code = httpStatus(node->tcpPorts()[0],
                        "GET /pb/down?ms=10000000000000&t=1 HTTP/1.1\r\nHost: n\r\n\r\n", &body);
  Duration took = Clock::now() - t0;
  EXPECT_EQ(code, 200);
  EXPECT_GT(body, 100000u);
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, seconds(3));
}

// A download paced at 1 kbit/s sleeps about 11 s per 1400-byte write; Stop
// must not wait for such a sleep to end.
// A group that trickles (here web downloads at 1 kbit/s, one after the
// other, always the same test id) cannot keep the node from a client who
// waits: it is ended once it has moved less than the floor over the window,
// and the waiting client gets the node. Without anyone waiting it may go on.
TEST(NodeRobustness, ASlowGroupCannotHoldTheNodeFromOthers) {
  Config cfg;
  cfg.groupFloorWindow = seconds(2);
  cfg.groupFloorBytes = 4000;  // 16 kbit/s over the window
  std::mutex mu;
  std::vector<std::string> log;
  cfg.log = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(l);
  };
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];

  std::atomic<bool> stop{false};
  std::atomic<int> slowAnswers{0}, refused{0};
  std::thread slow([&] {
    while (!stop) {
      auto c = dial(port);
      if (!c) return;
      const std::string req = "GET /pb/down?t=5105&ms=60000&kbps=1 HTTP/1.1\r\nHost: x\r\n\r\n";
      if (!c->Write(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()))
               .ok())
        return;
      std::array<uint8_t, 256> b;
      c->SetReadDeadline(Clock::now() + seconds(30));
      auto n = c->Read(b);
      if (n.ok() && std::string(reinterpret_cast<char*>(b.data()), 12) == "HTTP/1.1 503") {
        ++refused;
        std::this_thread::sleep_for(milliseconds(200));
        continue;
      }
      ++slowAnswers;
      while (!stop && c->Read(b).ok()) {
      }
    }
  });
  // Alone, the trickle keeps its group past the window.
  std::this_thread::sleep_for(seconds(4));
  EXPECT_TRUE(node->load().busy);
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : log) EXPECT_EQ(l.find("ended"), std::string::npos) << l;
  }

  measure::Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Dur = milliseconds(500);
  std::vector<Duration> waits;
  o.OnQueue = [&](Duration d) { waits.push_back(d); };
  const TimePoint t0 = Clock::now();
  auto r = measure::Throughput(Context::Background(), o);
  const Duration took = Clock::now() - t0;
  stop = true;
  slow.join();
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_GT(r.Bytes, 0);
  EXPECT_FALSE(waits.empty());                    // it did have to wait
  EXPECT_LT(took, seconds(12)) << Seconds(took);  // window, the chunk in flight, the retry
  EXPECT_GE(slowAnswers.load(), 1);
  EXPECT_GE(refused.load(), 1);  // the ended group gets no new slot
  std::lock_guard<std::mutex> g(mu);
  bool ended = false;
  for (const auto& l : log) ended |= l.find("group 0000000000005105 ended: moved") == 0;
  EXPECT_TRUE(ended) << ::testing::PrintToString(log);
}

TEST(NodeRobustness, StopDoesNotWaitForPacingSleeps) {
  auto node = testing::StartNode(1);
  auto c = dial(node->tcpPorts()[0]);
  ASSERT_TRUE(c);
  std::array<uint8_t, wire::kHelloSize> hello;
  wire::PutHello(hello, {wire::kModeDown, 30000, 1, 0, 0, 77});
  ASSERT_TRUE(c->Write(hello).ok());
  std::array<uint8_t, wire::kAckSize + 1> first;
  c->SetReadDeadline(Clock::now() + seconds(2));
  ASSERT_TRUE(ReadFull(*c, first).ok());  // the Ack and the first payload byte
  std::this_thread::sleep_for(milliseconds(200));
  auto t0 = Clock::now();
  EXPECT_TRUE(node->Stop(seconds(2)));
  EXPECT_LT(Clock::now() - t0, seconds(1));
}

TEST(NodeRobustness, ObservedPortIsTheDialledOne) {
  auto node = testing::StartNode(3);
  for (int p : node->tcpPorts()) {
    auto r = measure::Probe(Context::Background(), "127.0.0.1", p, "tcp", seconds(2));
    EXPECT_EQ(measure::Name(r.Reach), "ok");
    EXPECT_EQ(r.ObservedPort, p);
    EXPECT_FALSE(r.PortMismatch());
  }
}

// ---- UDP: proof of address, limits and malformed datagrams ----

std::unique_ptr<Server> udpNode(Config cfg = {}) {
  cfg.listen = "127.0.0.1";
  cfg.udpPorts = {0};
  cfg.tcpPorts = {0};
  cfg.grace = milliseconds(50);
  auto s = Server::Start(cfg);
  if (!s.ok()) throw std::runtime_error(s.error().text());
  return std::move(s).value();
}

// A bare UDP socket aimed at the node, to play a client (or a forger).
struct RawUdp {
  std::unique_ptr<UdpConn> c;
  explicit RawUdp(int port) {
    auto d = DialUdp(Context::Background(), "127.0.0.1", port);
    if (d.ok()) c = std::move(d).value();
  }
  void hello(uint8_t mode, uint64_t id, uint64_t cookie = 0, uint32_t rate = 1000,
             uint32_t payload = 1200, uint32_t durMs = 3000) {
    std::array<uint8_t, wire::kHelloSize> h;
    wire::Hello x{mode, durMs, rate, payload, 0, id};
    x.cookie = cookie;
    wire::PutHello(h, x);
    (void)c->Send(h);
  }
  // The datagrams that arrive within `wait`.
  std::vector<std::vector<uint8_t>> recv(Duration wait, size_t max = 100000) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> b(70000);
    c->SetReadDeadline(Clock::now() + wait);
    while (out.size() < max) {
      auto n = c->Recv(b);
      if (!n.ok()) break;
      out.emplace_back(b.begin(), b.begin() + static_cast<long>(*n));
    }
    return out;
  }
  // Hello, challenge, hello with the cookie: the Ack status that follows.
  int verified(uint8_t mode, uint64_t id, uint32_t rate = 1000, uint32_t payload = 1200,
               uint32_t durMs = 3000) {
    hello(mode, id, 0, rate, payload, durMs);
    auto d = recv(seconds(1), 1);
    if (d.empty() || d[0].size() < wire::kAckSize + wire::kCookieSize) return -1;
    if (d[0][5] != wire::kStatusVerify) return -2;
    hello(mode, id, wire::getU64(d[0].data() + wire::kAckSize), rate, payload, durMs);
    d = recv(seconds(1), 1);
    return d.empty() ? -1 : d[0][5];
  }
  void alive() {
    std::array<uint8_t, wire::kUdpHeaderSize> a;
    wire::PutUdpHeader(a, wire::kTypeAlive, 0, 0);
    (void)c->Send(a);
  }
};

// Whether the node takes a new test group right now (another group's session
// has ended and released it).
bool nodeIsFree(int port) {
  RawUdp probe(port);
  return probe.verified(wire::kModeUp, 0xF00D) == wire::kStatusAccept;
}

// A forged hello (its source is someone else's address) gets one short
// challenge and no stream; nor does it hold the node's test slot.
TEST(NodeUdp, ForgedHellosStartNothing) {
  auto node = udpNode();
  const int port = node->udpPorts()[0];
  RawUdp victim(port);
  victim.hello(wire::kModeDown, 77, 0, 50000);
  auto got = victim.recv(milliseconds(700));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), wire::kAckSize + wire::kCookieSize);
  EXPECT_EQ(got[0][5], wire::kStatusVerify);

  // A wrong cookie is answered with a fresh challenge, never with data.
  victim.hello(wire::kModeDown, 77, 0x1234, 50000);
  got = victim.recv(milliseconds(500));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][5], wire::kStatusVerify);

  // A forged upload hello does not take the slot: a real test goes at once.
  victim.hello(wire::kModeUp, 78);
  measure::Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Proto = "udp";
  o.Dir = "up";
  o.Dur = milliseconds(300);
  o.RateKbps = 2000;
  int queued = 0;
  o.OnQueue = [&](Duration) { ++queued; };
  auto r = measure::Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(queued, 0);
}

TEST(NodeUdp, PlainClientsOnlyWhenAllowed) {
  Config cfg;
  cfg.udpAllowPlain = true;
  auto node = udpNode(cfg);
  RawUdp plain(node->udpPorts()[0]);
  plain.hello(wire::kModeDown, 79, 0, 2000, 1200, 500);
  auto got = plain.recv(milliseconds(800));
  ASSERT_GT(got.size(), 5u);
  EXPECT_EQ(got[0].size(), wire::kAckSize);
  EXPECT_EQ(got[0][5], wire::kStatusAccept);
}

// A verified download ends when the client stops saying it is there, and at
// once when its address answers with ICMP errors (its socket is gone).
TEST(NodeUdp, DownloadStopsOnSilenceAndOnIcmpErrors) {
  {
    Config cfg;
    cfg.udpSilence = milliseconds(400);
    auto node = udpNode(cfg);
    const int port = node->udpPorts()[0];
    RawUdp quiet(port);
    ASSERT_EQ(quiet.verified(wire::kModeDown, 81, 2000, 1200, 20000), wire::kStatusAccept);
    (void)quiet.recv(milliseconds(700));  // no "alive" datagrams from us
    auto later = quiet.recv(milliseconds(500));
    EXPECT_LE(later.size(), 1u);  // at most a straggler: the stream has stopped
    EXPECT_TRUE(nodeIsFree(port));
  }
  {
    Config cfg;
    cfg.udpSilence = seconds(30);  // only the ICMP error can stop it early
    auto node = udpNode(cfg);
    const int port = node->udpPorts()[0];
    {
      RawUdp gone(port);
      ASSERT_EQ(gone.verified(wire::kModeDown, 82, 2000, 1200, 20000), wire::kStatusAccept);
    }  // closed: the node's datagrams now meet "port unreachable"
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_TRUE(nodeIsFree(port));
  }
}

TEST(NodeUdp, LimitsAndMalformedDatagrams) {
  Config cfg;
  cfg.maxUdpSessions = 2;
  cfg.udpIdle = milliseconds(300);
  auto node = udpNode(cfg);
  const int port = node->udpPorts()[0];

  // Garbage is ignored without an answer.
  RawUdp junk(port);
  std::vector<std::vector<uint8_t>> garbage = {
      {}, {1, 2, 3}, std::vector<uint8_t>(40, 0xAB), std::vector<uint8_t>(1500, 'V')};
  std::array<uint8_t, wire::kHelloSize> badVersion;
  wire::PutHello(badVersion, {wire::kModeDown, 1000, 0, 0, 0, 5});
  badVersion[4] = 9;
  garbage.emplace_back(badVersion.begin(), badVersion.end());
  std::array<uint8_t, wire::kUdpHeaderSize> strayEnd;
  wire::PutUdpHeader(strayEnd, wire::kTypeEnd, 3, 0);
  garbage.emplace_back(strayEnd.begin(), strayEnd.end());
  for (const auto& g : garbage) (void)junk.c->Send(g);
  EXPECT_TRUE(junk.recv(milliseconds(300)).empty());

  // Test id 0 belongs to no group; absurdly slow datagrams are no test.
  RawUdp a(port);
  a.hello(wire::kModeUp, 0);
  auto zero = a.recv(milliseconds(500), 1);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0][5], kStatusRefused);
  RawUdp slow(port);
  EXPECT_EQ(slow.verified(wire::kModeDown, 90, 1, 65000), kStatusRefused);

  // Session limit: two uploads of one group fit, a third is refused.
  RawUdp s1(port), s2(port), s3(port);
  EXPECT_EQ(s1.verified(wire::kModeUp, 91), wire::kStatusAccept);
  EXPECT_EQ(s2.verified(wire::kModeUp, 91), wire::kStatusAccept);
  EXPECT_EQ(s3.verified(wire::kModeUp, 91), kStatusRefused);
  // Uploads that stop sending expire and free the node.
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_TRUE(nodeIsFree(port));
}

TEST(NodeUdp, HellosAreRateLimitedPerSource) {
  Config cfg;
  cfg.udpHelloRate = 5;  // bursts of 10
  auto node = udpNode(cfg);
  RawUdp flood(node->udpPorts()[0]);
  for (int i = 0; i < 60; ++i) flood.hello(wire::kModeProbe, 0);
  auto answers = flood.recv(milliseconds(300));
  EXPECT_LE(answers.size(), 12u);
  EXPECT_GE(answers.size(), 5u);
}

TEST(NodeUdp, ListenByName) {
  Config cfg;
  cfg.listen = "localhost";
  cfg.udpPorts = {0};
  auto s = Server::Start(cfg);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto r =
      measure::Probe(Context::Background(), "localhost", (*s)->udpPorts()[0], "udp", seconds(1));
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
}

}  // namespace
}  // namespace velmora::node
