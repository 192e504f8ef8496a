// The reference node under bad input: it must close what misbehaves on time
// and keep serving everyone else.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "measure/measure.h"
#include "support/peers.h"

namespace velmora::node {
namespace {

// Raw sockets, HTTP text and the measuring client are pointed at a node started inside the test,
// often with limits shortened so that time-outs arrive quickly. Helpers open a connection, wait
// for the node to close it, or read back an HTTP status. After abuse, a short throughput test on
// the same port shows that the node still serves. Other tests stop the node during a transfer and
// bound how long that takes.
std::unique_ptr<TcpConn> dial(int port) {
  auto c = DialTcp(Context::Background(), "127.0.0.1", port, seconds(2));
  EXPECT_TRUE(c.ok());
  // A failed EXPECT does not end the calling test, so null is returned for the caller to check
  // before using the connection.
  return c.ok() ? std::move(c).value() : nullptr;
}

// The node closes the connection (EOF or reset) within `limit`.
bool closedWithin(TcpConn& c, Duration limit) {
  std::array<uint8_t, 512> b;
  // The deadline is set once, before the loop, so data that keeps arriving does not extend it.
  c.SetReadDeadline(Clock::now() + limit);
  for (;;) {
    auto r = c.Read(b);
    // Data is read and thrown away until a read fails. A timeout means the connection was still
    // open at the limit; another error counts as closed.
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
  // Must stay well below the 2 seconds closedWithin allows, since a silent connection is closed
  // only by this limit.
  cfg.handshakeTimeout = milliseconds(300);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];

  std::array<uint8_t, wire::kHelloSize> hello;
  wire::PutHello(hello, {wire::kModeDown, 1000, 0, 0, 0, 77});
  // Both variants start from a valid hello and change one byte, so a rejection can only come from
  // that byte.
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
  // Runs on the port that just took all the bad input.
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
    // Keeping the connections in the vector holds them open; letting them go here would free the
    // node's slots and there would be no flood.
    flood.push_back(std::move(c));
  }
  // Long enough for the node to sort out the 64 connections, yet far below the 500 ms handshake
  // limit, so the admitted ones are still being held when the count is read.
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
  // The thread writes r through a reference, so r may be read only after join.
  std::thread t([&] { r = measure::Throughput(Context::Background(), o); });
  std::this_thread::sleep_for(milliseconds(500));
  auto t0 = Clock::now();
  node->Stop();
  // An ASSERT here would return with the thread still joinable, and destroying it then terminates
  // the whole process.
  EXPECT_LT(Clock::now() - t0, seconds(2));
  t.join();  // the client's writes fail once the node is gone
  // Reach says whether the port could be reached, so a transfer cut off halfway still reports ok.
  EXPECT_EQ(r.Reach.str(), "ok");
}

// Sends raw bytes, returns the status code of the answer (0 when the node
// closed without one) and, in *body, what followed the head until close.
int httpStatus(int port, const std::string& request, uint64_t* body = nullptr) {
  auto c = dial(port);
  if (!c) return -1;
  (void)c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                          request.size()));
  std::string got;
  std::array<uint8_t, 64 * 1024> b;
  uint64_t bodyBytes = 0;
  // One deadline covers the whole answer, body included.
  c->SetReadDeadline(Clock::now() + seconds(5));
  for (;;) {
    auto n = c->Read(b);
    if (!n.ok()) break;
    if (got.find("\r\n\r\n") == std::string::npos) {
      got.append(reinterpret_cast<const char*>(b.data()), *n);
      // The read that completes the head may already carry body bytes. With 150 bytes received and
      // the blank line found at 96, 150 - 96 - 4 leaves 50. Later reads are counted whole and not
      // stored.
      if (auto e = got.find("\r\n\r\n"); e != std::string::npos) bodyBytes = got.size() - e - 4;
    } else {
      bodyBytes += *n;
    }
    // Without a body pointer a single read is taken, and the status comes from its start.
    if (!body) break;
  }
  if (body) *body = bodyBytes;
  // The prefix is 9 characters and the code 3, so 12 are needed: "HTTP/1.1 404" gives 404. The
  // check also keeps substr and stoi from throwing on an empty answer.
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(NodeWebInput, MalformedRequestsGetTheRightStatus) {
  Config cfg;
  cfg.handshakeTimeout = milliseconds(500);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];
  // A valid ending shared by many cases, so that only their request line is at fault.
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
      {"GET /pb/down?ms=100" + end, 400},          // no test id
      {"GET /pb/down?ms=100&t=0" + end, 400},      // test id 0
      {"GET /pb/down?ms=100&t=xyz" + end, 400},
      {"GET /pb/down?ms=0&t=1" + end, 400},
      {"GET /pb/down?ms=-5&t=1" + end, 400},
      {"GET /pb/down?ms=99999999999999999999999&t=1" + end, 400},  // past 64 bits
      {"GET /pb/down?ms=100&t=1&kbps=4294967296" + end, 400},       // past 32 bits
      {"POST /pb/up?t=1" + end, 411},                                // no length
      {"POST /pb/up?t=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST /pb/up?t=1 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
  };
  // Size and syntax errors are told apart: a Content-Length of 99999999999 fits 64 bits and is
  // refused as too large with 413, while the longer number cannot be represented and gets 400.
  for (const auto& c : cases) {
    EXPECT_EQ(httpStatus(port, c.request), c.want) << c.request.substr(0, 60);
  }
  // A head that never ends is cut at the time limit, not held.
  auto slow = dial(port);
  ASSERT_TRUE(slow);
  const std::string part = "GET /pb/down?ms=1";
  ASSERT_TRUE(slow->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()),
                                                    part.size())).ok());
  EXPECT_TRUE(closedWithin(*slow, seconds(2)));
  auto r = quickTest(port);
  EXPECT_EQ(r.Reach.str(), "ok") << r.Err;
}

// A duration far past what the node serves is cut to its limit, not turned
// into nonsense by overflowing arithmetic.
TEST(NodeWebInput, HugeDurationIsClampedToTheTestLimit) {
  Config cfg;
  cfg.maxTestDur = milliseconds(400);
  auto node = testing::StartNode(1, cfg);
  uint64_t body = 0;
  auto t0 = Clock::now();
  // Counted in nanoseconds this request would be 1e19, beyond the roughly 9.22e18 a signed 64-bit
  // integer holds.
  int code = httpStatus(node->tcpPorts()[0],
                        "GET /pb/down?ms=10000000000000&t=1 HTTP/1.1\r\nHost: n\r\n\r\n", &body);
  Duration took = Clock::now() - t0;
  EXPECT_EQ(code, 200);
  EXPECT_GT(body, 100000u);
  // The lower bound shows the download ran for about the 400 ms limit; a duration that had wrapped
  // to zero or below would end sooner.
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, seconds(3));
}

// A download paced at 1 kbit/s sleeps about 11 s per 1400-byte write; Stop
// must not wait for such a sleep to end.
TEST(NodeRobustness, StopDoesNotWaitForPacingSleeps) {
  auto node = testing::StartNode(1);
  auto c = dial(node->tcpPorts()[0]);
  ASSERT_TRUE(c);
  std::array<uint8_t, wire::kHelloSize> hello;
  // The 1 after the duration is the rate in kbit/s: 1400 bytes are 11200 bits, so 11.2 seconds a
  // write.
  wire::PutHello(hello, {wire::kModeDown, 30000, 1, 0, 0, 77});
  ASSERT_TRUE(c->Write(hello).ok());
  std::array<uint8_t, wire::kAckSize + 1> first;
  c->SetReadDeadline(Clock::now() + seconds(2));
  // Receiving a payload byte proves that the first paced write has happened, so the node is now in
  // the sleep that follows it.
  ASSERT_TRUE(ReadFull(*c, first).ok());  // the Ack and the first payload byte
  std::this_thread::sleep_for(milliseconds(200));
  auto t0 = Clock::now();
  EXPECT_TRUE(node->Stop(seconds(2)));
  // One second is far below the 11-second sleep, so passing means the sleep was interrupted.
  EXPECT_LT(Clock::now() - t0, seconds(1));
}

TEST(NodeRobustness, ObservedPortIsTheDialledOne) {
  auto node = testing::StartNode(3);
  // With three ports, a node that reported the same port for all of them would fail here.
  for (int p : node->tcpPorts()) {
    auto r = measure::Probe(Context::Background(), "127.0.0.1", p, "tcp", seconds(2));
    EXPECT_EQ(r.Reach.str(), "ok");
    EXPECT_EQ(r.ObservedPort, p);
    EXPECT_FALSE(r.PortMismatch());
  }
}

}  // namespace
}  // namespace velmora::node
