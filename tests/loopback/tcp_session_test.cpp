// The TCP session over real loopback sockets, against the reference node and
// against scripted peers for the answers a healthy node never gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "analysis/verdict.h"
#include "measure/measure.h"
#include "measure/sessions.h"
#include "support/peers.h"
#include "support/test_ca.h"
#include "tls/tls.h"

namespace velmora::measure {
namespace {

using testing::FakeNode;
using testing::ReadHello;
using testing::SendAck;
using testing::StartNode;

Options baseOptions(int port) {
  Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Dur = milliseconds(1000);
  o.Timeout = seconds(2);
  return o;
}

class TcpSession : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(TcpSession, TransfersAgainstTheReferenceNode) {
  auto [dir, streams] = GetParam();
  auto node = StartNode();
  Options o = baseOptions(node->tcpPorts()[0]);
  o.Dir = dir;
  o.Streams = streams;
  std::vector<Progress> progress;
  std::mutex mu;
  o.OnProgress = [&](const Progress& p) {
    std::lock_guard<std::mutex> l(mu);
    progress.push_back(p);
  };
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Dir, dir);
  EXPECT_EQ(r.Streams, streams);
  EXPECT_EQ(r.DurMs, 1000);
  EXPECT_EQ(r.ObservedPort, o.Port);
  EXPECT_EQ(r.NodeID, "test-node");
  EXPECT_EQ(r.Wrap, "");
  EXPECT_GT(r.Bytes, 10 << 20);
  EXPECT_GT(r.Mbps, 100);
  // About one sample per 100 ms of the transfer. An upload's series spans
  // what the node timed; under ThreadSanitizer on a busy machine a starved
  // thread can cut a quarter off that (766 ms seen), in release builds not.
#ifdef __SANITIZE_THREAD__
  EXPECT_GE(r.Samples.size(), 6u);
#else
  EXPECT_GE(r.Samples.size(), 9u);
#endif
  EXPECT_LE(r.Samples.size(), 12u);
  // Kernel counters come with plain TCP uploads only, one reading per stream.
  if (dir == "up") {
    ASSERT_TRUE(r.TCP);
    EXPECT_EQ(r.TCP->Streams, streams);
    EXPECT_GT(r.TCP->MSS, 0u);
    EXPECT_GE(r.TCP->BytesOut, static_cast<uint64_t>(r.Bytes));
  } else {
    EXPECT_FALSE(r.TCP);
  }
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(progress.size(), 3u);
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i].TMs, progress[i - 1].TMs);
    EXPECT_GE(progress[i].TotalMB, progress[i - 1].TotalMB);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, TcpSession,
                         ::testing::Combine(::testing::Values("down", "up"),
                                            ::testing::Values(1, 3)));

TEST(TcpSessionRate, DownloadCapIsHeldByTheNode) {
  auto node = StartNode();
  Options o = baseOptions(node->tcpPorts()[0]);
  o.Dur = seconds(2);
  o.RateKbps = 20000;
  o.Streams = 2;
  Result r = Throughput(Context::Background(), o);
  ASSERT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  // Two streams at 20 Mbit/s each.
  EXPECT_NEAR(r.Mbps, 40, 40 * 0.05);
}

TEST(TcpSessionUpload, NodeSummariesDecideBytesAndDuration) {
  // Two streams whose receipts say 6,000,000 B in 10 s and 4,000,000 B in 9.5 s.
  FakeNode peer(2, [](TcpConn& c, int) {
    auto h = ReadHello(c);
    if (!h.ok()) return;
    SendAck(c, 0, 9, "sum");
    testing::Drain(c, seconds(5));
    wire::Summary s;
    s.bytes = h->stream == 0 ? 6000000 : 4000000;
    s.durMs = h->stream == 0 ? 10000 : 9500;
    std::array<uint8_t, wire::kSummarySize> b;
    wire::PutSummary(b, s);
    (void)c.Write(b);
  });
  Options o = baseOptions(peer.port());
  o.Dir = "up";
  o.Streams = 2;
  o.Dur = milliseconds(300);
  Result r = Throughput(Context::Background(), o);
  ASSERT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(r.Bytes, 10000000);
  EXPECT_DOUBLE_EQ(r.Mbps, 8.0);
  EXPECT_EQ(r.ObservedPort, 9);  // what stream 0's Ack said
  EXPECT_TRUE(r.PortMismatch());
}

TEST(TcpSessionUpload, MissingSummaryFallsBackToOurCount) {
  std::atomic<uint64_t> received{0};
  FakeNode peer(1, [&](TcpConn& c, int) {
    if (!ReadHello(c).ok()) return;
    SendAck(c, 0, c.LocalPort());
    received = testing::Drain(c, seconds(5));  // then close without a receipt
  });
  Options o = baseOptions(peer.port());
  o.Dir = "up";
  o.Dur = milliseconds(400);
  Result r = Throughput(Context::Background(), o);
  ASSERT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_GT(r.Bytes, 0);
  int64_t sampled = 0;
  for (const auto& s : r.Samples) sampled += static_cast<int64_t>(s.Mbps * 1e6 / 8 * 0.1);
  EXPECT_GT(sampled, 0);
  // What we counted went out; the peer saw all of it.
  EXPECT_EQ(static_cast<uint64_t>(r.Bytes), received.load());
}

TEST(TcpSessionHandshake, FailureOfOneStreamClosesTheOthers) {
  std::atomic<int> closedSeen{0};
  Result r;
  {
    FakeNode peer(3, [&](TcpConn& c, int) {
      auto h = ReadHello(c);
      if (!h.ok()) return;
      if (h->stream == 2) {
        SendAck(c, 7, c.LocalPort());
        return;
      }
      SendAck(c, 0, c.LocalPort());
      // Accepted streams must be closed by the client without any transfer.
      if (testing::Drain(c, seconds(5)) == 0) ++closedSeen;
    });
    Options o = baseOptions(peer.port());
    o.Streams = 3;
    r = Throughput(Context::Background(), o);
  }  // joins the peer's workers
  EXPECT_EQ(r.Err, "measure: node refused the test (status 7)");
  // The node's refusal is not a refused connection, whatever its text says.
  EXPECT_EQ(measure::Name(r.Reach), "error");
  EXPECT_TRUE(r.nodeFailed);
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(r.Samples.empty());
  EXPECT_EQ(closedSeen.load(), 2);
}

TEST(TcpSessionQueue, BusyThenAcceptedRetriesWithTheSameTestId) {
  std::mutex mu;
  std::vector<uint64_t> ids;
  FakeNode peer(2, [&](TcpConn& c, int i) {
    auto h = ReadHello(c);
    if (!h.ok()) return;
    {
      std::lock_guard<std::mutex> l(mu);
      ids.push_back(h->testId);
    }
    if (i == 0) {
      SendAck(c, 2, c.LocalPort());
      return;
    }
    SendAck(c, 0, c.LocalPort(), "late");
  });
  Options o = baseOptions(peer.port());
  o.Dur = milliseconds(200);
  std::vector<Duration> waits;
  o.OnQueue = [&](Duration d) { waits.push_back(d); };
  auto t0 = Clock::now();
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(r.NodeID, "late");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_LT(waits[0], seconds(1));
  EXPECT_GE(Clock::now() - t0, seconds(2));  // one 2 s pause between attempts
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
}

// A node that stays busy or turns the test down leaves the port's verdict
// open: neither says anything about whether the port gets through.
TEST(TcpSessionQueue, BusyOrRefusingNodeIsNotABlockedPort) {
  for (uint8_t status : {uint8_t{2}, uint8_t{7}}) {
    FakeNode peer(1, [&](TcpConn& c, int) {
      if (ReadHello(c).ok()) SendAck(c, status, c.LocalPort());
    });
    Options o = baseOptions(peer.port());
    o.QueueWait = -seconds(1);  // give up at the first busy answer
    Result r = Throughput(Context::Background(), o);
    EXPECT_EQ(measure::Name(r.Reach), "error") << r.Err;
    Result control = r;
    control.Port = 443;
    control.Reach = Reach::kOk;
    control.Mbps = 90;
    analysis::Verdict v = analysis::Decide(r, {control});
    EXPECT_EQ(analysis::Name(v.Kind), "inconclusive") << int(status) << " " << v.Title;
    EXPECT_EQ(analysis::Name(v.Confidence), "low");
  }
}

TEST(TcpSessionQueue, TwoTestGroupsShareTheReferenceNode) {
  node::Config cfg;
  cfg.grace = milliseconds(200);
  auto node = StartNode(1, cfg);
  Options a = baseOptions(node->tcpPorts()[0]);
  a.Dur = milliseconds(1500);
  Result ra;
  std::thread first([&] { ra = Throughput(Context::Background(), a); });
  std::this_thread::sleep_for(milliseconds(300));

  Options b = a;
  b.Dur = milliseconds(300);
  int queued = 0;
  b.OnQueue = [&](Duration) { ++queued; };
  Result rb = Throughput(Context::Background(), b);
  first.join();
  EXPECT_EQ(measure::Name(ra.Reach), "ok") << ra.Err;
  EXPECT_EQ(measure::Name(rb.Reach), "ok") << rb.Err;
  EXPECT_GE(queued, 1);
  EXPECT_GT(rb.Bytes, 0);

  // With no patience at all the first busy answer ends the test. (Wait out
  // the grace period of b's group first, so a gets the node.)
  std::this_thread::sleep_for(milliseconds(400));
  std::thread again([&] { ra = Throughput(Context::Background(), a); });
  std::this_thread::sleep_for(milliseconds(300));
  b.QueueWait = milliseconds(-1);
  b.OnQueue = nullptr;
  Result rc = Throughput(Context::Background(), b);
  again.join();
  EXPECT_TRUE(rc.Err.rfind("节点忙，排队 ", 0) == 0) << rc.Err;
  EXPECT_NE(rc.Err.find(" 秒仍未拿到测试位"), std::string::npos);
  EXPECT_EQ(measure::Name(rc.Reach), "error");
  EXPECT_EQ(rc.Wrap, "");
}

TEST(TcpSessionQueue, CancelWhileQueueing) {
  FakeNode peer(1, [](TcpConn& c, int) {
    if (ReadHello(c).ok()) SendAck(c, 2, c.LocalPort());
  });
  Context ctx = Context::Background().WithCancel();
  Options o = baseOptions(peer.port());
  o.OnQueue = [&](Duration) { ctx.Cancel(); };
  Result r = Throughput(ctx, o);
  EXPECT_EQ(r.Err, "已取消");
  EXPECT_TRUE(r.Interrupted);
}

// A stop ends the test in flight at once: a 10 s transfer cancelled after
// one second returns within half a second more, keeps what it moved, and is
// marked interrupted. TCP and UDP, both ways.
TEST(SessionStop, ACancelEndsTheTransferAndKeepsWhatItMeasured) {
  node::Config cfg;
  cfg.udpPorts = {0};
  auto node = StartNode(1, cfg);
  struct Case {
    const char* proto;
    const char* dir;
  } cases[] = {{"tcp", "down"}, {"tcp", "up"}, {"udp", "down"}, {"udp", "up"}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.proto) + " " + c.dir;
    Options o =
        baseOptions(c.proto == std::string("udp") ? node->udpPorts()[0] : node->tcpPorts()[0]);
    o.Proto = c.proto;
    o.Dir = c.dir;
    o.Streams = 2;
    o.Dur = seconds(10);
    o.RateKbps = 20000;
    o.TestID = 4321;  // one group: the node serves the cases one after another
    Context ctx = Context::Background().WithCancel();
    TimePoint cancelled;
    // Stopped a second after its bytes began to flow (on a loaded machine or
    // under a sanitizer the set-up alone can take a second).
    std::atomic<bool> flowing{false};
    o.OnProgress = [&](const Progress& p) {
      if (p.TotalMB > 0) flowing = true;
    };
    std::thread stopper([&] {
      for (int i = 0; i < 100 && !flowing; ++i) std::this_thread::sleep_for(milliseconds(50));
      std::this_thread::sleep_for(seconds(1));
      cancelled = Clock::now();
      ctx.Cancel();
    });
    Result r = Throughput(ctx, o);
    const TimePoint returned = Clock::now();
    stopper.join();
    EXPECT_LT(returned - cancelled, milliseconds(1500)) << name;
    EXPECT_TRUE(r.Interrupted) << name;
    EXPECT_EQ(measure::Name(r.Reach), "ok") << name << ": " << r.Err;
    EXPECT_GT(r.Bytes, 0) << name;
    EXPECT_GT(r.Mbps, 5) << name;  // over the second it ran, not the ten planned
    EXPECT_LT(r.Samples.size(), 30u) << name;
  }
  // A test that ran out its time is no interrupted one, even when the run
  // is stopped right after.
  Options o = baseOptions(node->tcpPorts()[0]);
  o.Dur = milliseconds(300);
  EXPECT_FALSE(Throughput(Context::Background(), o).Interrupted);
}

TEST(TcpSessionFailures, RefusedSilentAndDeadlinedPorts) {
  // A port nobody listens on.
  int closedPort;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    closedPort = l->port();
  }
  Result refused = Throughput(Context::Background(), baseOptions(closedPort));
  EXPECT_EQ(measure::Name(refused.Reach), "refused") << refused.Err;
  EXPECT_NE(refused.Err.find("refused"), std::string::npos);

  // A listener that completes the connection (backlog) but never answers:
  // not the silence of a dropped connection attempt, a port of its own kind.
  auto silent = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  Options o = baseOptions(silent->port());
  o.Timeout = milliseconds(300);
  auto t0 = Clock::now();
  Result timeout = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(timeout.Reach), "silent") << timeout.Err;
  EXPECT_NE(timeout.Err.find("连接已建立，但对端没有回应"), std::string::npos) << timeout.Err;
  EXPECT_LT(Clock::now() - t0, seconds(2));

  Result probe =
      Probe(Context::Background(), "127.0.0.1", silent->port(), "tcp", milliseconds(300));
  EXPECT_EQ(measure::Name(probe.Reach), "silent");
  EXPECT_EQ(probe.Dir, "probe");
}

TEST(TcpSessionFailures, ResetMidDownloadKeepsWhatArrived) {
  FakeNode peer(1, [](TcpConn& c, int) {
    if (!ReadHello(c).ok()) return;
    SendAck(c, 0, c.LocalPort());
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    (void)c.Write(chunk);
    std::this_thread::sleep_for(milliseconds(200));
    c.Abort();
  });
  Options o = baseOptions(peer.port());
  o.Dur = seconds(3);
  auto t0 = Clock::now();
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "ok");
  EXPECT_EQ(r.Err, "");
  EXPECT_GT(r.Bytes, 0);
  EXPECT_LE(r.Bytes, 1 << 20);
  EXPECT_LT(Clock::now() - t0, seconds(2));  // the stream stopped at the reset
}

TEST(TcpConnDiscard, DropsExactlyWhatItCounts) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  auto c = DialTcp(Context::Background(), "127.0.0.1", l->port(), seconds(2));
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(WaitReady(l->fd(), kWaitRead, Clock::now() + seconds(2), nullptr));
  auto server = l->AcceptNow();
  ASSERT_TRUE(server.ok());
  constexpr size_t kDropped = 300000;
  std::vector<uint8_t> sent(kDropped, 0x5A);
  for (uint8_t b : {'E', 'N', 'D'}) sent.push_back(b);
  std::thread writer([&] {
    (void)(*server)->Write(sent);
    (void)(*server)->CloseWrite();
  });

  std::vector<uint8_t> scratch(64 * 1024, 0xEE);
  (*c)->SetReadDeadline(Clock::now() + seconds(5));
  size_t dropped = 0;
  while (dropped < kDropped) {
    auto n = (*c)->Discard(std::span(scratch).first(std::min(scratch.size(), kDropped - dropped)));
    ASSERT_TRUE(n.ok()) << n.error().text();
    dropped += *n;
  }
  // What follows the dropped bytes is read as it was sent, then the end.
  std::array<uint8_t, 3> tail{};
  ASSERT_TRUE(ReadFull(**c, tail));
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "END");
  auto end = (*c)->Discard(scratch);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(kErrEOF)) << end.error().text();
  writer.join();
#ifdef __linux__
  // The kernel dropped them: nothing was copied out.
  EXPECT_EQ(std::count(scratch.begin(), scratch.end(), 0xEE), static_cast<long>(scratch.size()));
#endif
}

TEST(TcpSessionWire, DefaultsReachTheNode) {
  wire::Hello seen{};
  FakeNode peer(1, [&](TcpConn& c, int) {
    auto h = ReadHello(c);
    if (!h.ok()) return;
    seen = *h;
    SendAck(c, 9, c.LocalPort());  // refuse: we only wanted the hello
  });
  Options o;
  o.Host = "127.0.0.1";
  o.Port = peer.port();
  o.RateKbps = 12345;
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(r.Err, "measure: node refused the test (status 9)");
  EXPECT_EQ(r.DurMs, 10000);
  EXPECT_EQ(seen.mode, wire::kModeDown);
  EXPECT_EQ(seen.durMs, 10000u);
  EXPECT_EQ(seen.rateKbps, 12345u);
  EXPECT_EQ(seen.payload, 131072u);
  EXPECT_EQ(seen.stream, 0u);
  EXPECT_EQ(seen.testId & 1, 1u);
}

TEST(TcpSessionWire, ProbeHelloAndRoundTrip) {
  wire::Hello seen{};
  FakeNode peer(1, [&](TcpConn& c, int) {
    auto h = ReadHello(c);
    if (!h.ok()) return;
    seen = *h;
    SendAck(c, 0, 4242, "probe-node");
  });
  Result r = Probe(Context::Background(), "127.0.0.1", peer.port(), "", seconds(2));
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(r.Proto, "tcp");
  EXPECT_EQ(r.Streams, 0);
  EXPECT_EQ(r.ObservedPort, 4242);
  EXPECT_EQ(r.NodeID, "probe-node");
  EXPECT_GT(r.RTTMs, 0);
  EXPECT_EQ(seen.mode, wire::kModeProbe);
  EXPECT_EQ(seen.durMs, 1u);
}

TEST(TcpSessionWire, BusyProbeIsAnErrorNotQueued) {
  FakeNode peer(1, [](TcpConn& c, int) {
    if (ReadHello(c).ok()) SendAck(c, 2, c.LocalPort());
  });
  Result r = Probe(Context::Background(), "127.0.0.1", peer.port(), "tcp", seconds(2));
  EXPECT_EQ(measure::Name(r.Reach), "error");
  EXPECT_EQ(r.Err, "measure: 节点正在服务另一组测试");
}

class TlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki(testing::MakeTestPki({"node.velmora.test"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete pki_; }
  std::unique_ptr<node::Server> startTlsNode() {
    node::Config cfg;
    cfg.certFile = pki_->certFile;
    cfg.keyFile = pki_->keyFile;
    cfg.grace = milliseconds(50);
    return StartNode(1, cfg);
  }
  static testing::TestPki* pki_;
};
testing::TestPki* TlsSession::pki_ = nullptr;

TEST_F(TlsSession, DownloadAndUploadWithAndWithoutThePrelude) {
  auto node = startTlsNode();
  const uint64_t run = NewTestID();  // one run: no queueing between its tests
  for (bool rdp : {false, true}) {
    for (const char* dir : {"down", "up"}) {
      Options o = baseOptions(node->tcpPorts()[0]);
      o.Dir = dir;
      o.Streams = 2;
      o.RDP = rdp;
      o.TestID = run;
      o.TLS = TLSConfig("node.velmora.test", pki_->caFile);
      Result r = Throughput(Context::Background(), o);
      EXPECT_EQ(measure::Name(r.Reach), "ok") << dir << " rdp=" << rdp << ": " << r.Err;
      EXPECT_EQ(r.Wrap, rdp ? "rdp" : "tls");
      // Under TLS too the kernel counters of the socket beneath are read.
      EXPECT_EQ(static_cast<bool>(r.TCP), std::string(dir) == "up");
      EXPECT_GT(r.Bytes, 1 << 20);
      EXPECT_EQ(r.ObservedPort, o.Port);
    }
  }
}

TEST_F(TlsSession, CertificateIsVerified) {
  auto node = startTlsNode();
  struct Case {
    const char* name;
    bool withCa;
  } cases[] = {{"other.velmora.test", true}, {"node.velmora.test", false}};
  for (const auto& c : cases) {
    Options o = baseOptions(node->tcpPorts()[0]);
    o.TLS = TLSConfig(c.name, c.withCa ? pki_->caFile : "");
    Result r = Throughput(Context::Background(), o);
    EXPECT_EQ(measure::Name(r.Reach), "error") << c.name;
    EXPECT_EQ(r.Err.rfind("measure: TLS handshake: ", 0), 0u) << r.Err;
    EXPECT_NE(r.Err.find("certificate verify failed"), std::string::npos) << r.Err;
  }
}

// The framed session's own TLS: another name in the ClientHello is no way
// around the check against the node's name.
TEST_F(TlsSession, ChosenServerNameStillChecksTheNodesName) {
  auto node = startTlsNode();
  struct Case {
    const char* sent;
    const char* checked;
    bool passes;
  } cases[] = {{"video.example", "node.velmora.test", true},
               {"node.velmora.test", "other.velmora.test", false}};
  for (const auto& c : cases) {
    Options o = baseOptions(node->tcpPorts()[0]);
    auto tls = TLSConfig(c.sent, pki_->caFile);
    tls->verifyName = c.checked;
    o.TLS = tls;
    Result r = Throughput(Context::Background(), o);
    if (c.passes) {
      EXPECT_EQ(measure::Name(r.Reach), "ok") << c.sent << ": " << r.Err;
    } else {
      EXPECT_EQ(measure::Name(r.Reach), "error") << c.sent;
      EXPECT_NE(r.Err.find("certificate verify failed"), std::string::npos) << r.Err;
    }
  }
}

TEST_F(TlsSession, SilentPreludePeerTimesOut) {
  auto silent = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  Options o = baseOptions(silent->port());
  o.Timeout = milliseconds(300);
  o.RDP = true;
  o.TLS = TLSConfig("node.velmora.test", pki_->caFile);
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(r.Err.rfind("measure: RDP 协商无回应: ", 0), 0u) << r.Err;
  EXPECT_EQ(measure::Name(r.Reach), "timeout");
}

TEST_F(TlsSession, CancelStopsTheHandshake) {
  // A peer that accepts TCP but never speaks TLS.
  auto silent = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  Context ctx = Context::Background().WithTimeout(milliseconds(200));
  Options o = baseOptions(silent->port());
  o.Timeout = seconds(10);
  o.TLS = TLSConfig("node.velmora.test", pki_->caFile);
  auto t0 = Clock::now();
  Result r = Throughput(ctx, o);
  EXPECT_LT(Clock::now() - t0, seconds(2));
  EXPECT_EQ(measure::Name(r.Reach), "timeout") << r.Err;  // the context's deadline
}

}  // namespace
}  // namespace velmora::measure
