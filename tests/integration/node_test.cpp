// The reference node under bad input: it must close what misbehaves on time
// and keep serving everyone else.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "measure/measure.h"
#include "support/peers.h"

namespace velmora::node {
namespace {

std::unique_ptr<TcpConn> dial(int port) {
  auto c = DialTcp(Context::Background(), "127.0.0.1", port, seconds(2));
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(c).value() : nullptr;
}

// The node closes the connection (EOF or reset) within `limit`.
bool closedWithin(TcpConn& c, Duration limit) {
  std::array<uint8_t, 512> b;
  c.SetReadDeadline(Clock::now() + limit);
  for (;;) {
    auto r = c.Read(b);
    if (!r.ok()) return !IsTimeout(r.error());
  }
}

measure::Result quickTest(int port) {
  measure::Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Dur = milliseconds(300);
  return measure::Throughput(Context::Background(), o);
}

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
      {"rdp prelude then junk", {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0, 0, 0, 0, 0, 1, 0, 8, 0,
                                 1, 0, 0, 0, 'G', 'E', 'T'}},
      {"tls without a certificate", {0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto conn = dial(port);
    ASSERT_TRUE(conn);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn->Write(c.bytes).ok());
    }
    EXPECT_TRUE(closedWithin(*conn, seconds(2))) << c.what;
  }
  auto r = quickTest(port);
  EXPECT_EQ(r.Reach.str(), "ok") << r.Err;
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
  EXPECT_LE(node->activeConns(), 8);
  // Connections past the bound are closed at once, the rest on the time limit.
  int closed = 0;
  for (auto& c : flood) closed += closedWithin(*c, seconds(2)) ? 1 : 0;
  EXPECT_EQ(closed, 64);
  flood.clear();
  auto r = quickTest(port);
  EXPECT_EQ(r.Reach.str(), "ok") << r.Err;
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
  EXPECT_EQ(r.Reach.str(), "ok");
}

TEST(NodeRobustness, ObservedPortIsTheDialledOne) {
  auto node = testing::StartNode(3);
  for (int p : node->tcpPorts()) {
    auto r = measure::Probe(Context::Background(), "127.0.0.1", p, "tcp", seconds(2));
    EXPECT_EQ(r.Reach.str(), "ok");
    EXPECT_EQ(r.ObservedPort, p);
    EXPECT_FALSE(r.PortMismatch());
  }
}

}  // namespace
}  // namespace velmora::node
