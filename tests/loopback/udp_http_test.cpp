// The UDP and HTTP sessions over loopback: against the reference node, and
// against scripted peers for loss, reordering, missing summaries and what the
// HTTP requests really carry.
#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "measure/measure.h"
#include "support/peers.h"
#include "support/test_ca.h"
#include "tls/tls.h"

namespace velmora::measure {
namespace {

using testing::FakeNode;
using testing::FakeUdpNode;

// Each new HTTPS stream loads the system CA bundle. Under ThreadSanitizer,
// which sees every allocation and lock inside OpenSSL, that alone takes about
// 0.4 s (30 ms otherwise), so on a busy machine the handshakes can outlast a
// one-second test or a two-second connect limit.
#ifdef __SANITIZE_THREAD__
constexpr int kTlsSlowdown = 3;
#else
constexpr int kTlsSlowdown = 1;
#endif

Options opts(int port, const char* proto, const char* dir) {
  Options o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Proto = proto;
  o.Dir = dir;
  o.Dur = milliseconds(1000);
  o.Timeout = seconds(2);
  return o;
}

std::unique_ptr<node::Server> udpNode() {
  node::Config cfg;
  cfg.listen = "127.0.0.1";
  cfg.udpPorts = {0};
  cfg.tcpPorts = {0};
  cfg.id = "udp-node";
  cfg.grace = milliseconds(50);
  auto s = node::Server::Start(cfg);
  if (!s.ok()) throw std::runtime_error(s.error().text());
  return std::move(s).value();
}

TEST(UdpSession, DownloadAndUploadAgainstTheReferenceNode) {
  auto node = udpNode();
  const uint64_t run = NewTestID();
  for (const char* dir : {"down", "up"}) {
    Options o = opts(node->udpPorts()[0], "udp", dir);
    o.RateKbps = 20000;
    o.TestID = run;
    Result r = Throughput(Context::Background(), o);
    EXPECT_EQ(measure::Name(r.Reach), "ok") << dir << ": " << r.Err;
    EXPECT_EQ(r.Err, "") << dir;
    EXPECT_EQ(r.Proto, "udp");
    EXPECT_EQ(r.Streams, 1);
    EXPECT_EQ(r.ObservedPort, o.Port);
    EXPECT_EQ(r.NodeID, "udp-node");
    EXPECT_NEAR(r.Mbps, 20, 1.5) << dir;
    EXPECT_LT(r.LossPct, 1) << dir;
    EXPECT_GE(r.Samples.size(), 9u);
  }
  Result p = Probe(Context::Background(), "127.0.0.1", node->udpPorts()[0], "udp", seconds(1));
  EXPECT_EQ(measure::Name(p.Reach), "ok");
  EXPECT_GT(p.RTTMs, 0);
}

// Answers the hello, then plays a download: `order` lists the data sequence
// numbers to send, then an end datagram numbered `endSeq`.
FakeUdpNode::Script playDownload(std::vector<uint64_t> order, uint64_t endSeq) {
  return [order, endSeq](std::span<const uint8_t> d, const FakeUdpNode::Reply& reply) {
    if (d.size() != wire::kHelloSize) return;
    std::array<uint8_t, wire::kAckSize> ack;
    wire::PutAck(ack, wire::Ack{0, 7, "fake-udp", 0});
    reply(ack);
    std::vector<uint8_t> dg(1200, 0);
    int k = 0;
    for (uint64_t seq : order) {
      // Transit alternates by 10 ms so the jitter is known.
      uint64_t sent = static_cast<uint64_t>(UnixNanos()) - (k++ % 2 ? 20'000'000 : 10'000'000);
      wire::PutUdpHeader(dg, wire::kTypeData, seq, sent);
      reply(dg);
    }
    std::array<uint8_t, wire::kUdpHeaderSize> end;
    wire::PutUdpHeader(end, wire::kTypeEnd, endSeq, 0);
    reply(end);
  };
}

TEST(UdpSession, DownloadLossReorderAndJitter) {
  std::vector<uint64_t> order;
  for (uint64_t s = 0; s < 200; ++s) {
    if (s % 10 == 5) continue;  // 20 lost
    order.push_back(s);
  }
  std::swap(order[50], order[51]);  // one swap: one late datagram
  FakeUdpNode peer(playDownload(order, 199));
  Result r = Throughput(Context::Background(), opts(peer.port(), "udp", "down"));
  ASSERT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_DOUBLE_EQ(r.LossPct, 10);
  EXPECT_NEAR(r.ReorderPct, 100.0 / 180, 1e-9);
  EXPECT_GT(r.JitterMs, 5);
  EXPECT_LT(r.JitterMs, 11);
  EXPECT_EQ(r.Bytes, 180 * 1200);
  EXPECT_EQ(r.ObservedPort, 7);
}

TEST(UdpSession, DataBeforeTheAckIsNotARefusal) {
  // The node accepted, but its Ack was lost: data comes first. The client
  // asks again and the node repeats its Ack.
  std::atomic<int> hellos{0};
  FakeUdpNode peer([&](std::span<const uint8_t> d, const FakeUdpNode::Reply& reply) {
    if (d.size() != wire::kHelloSize) return;
    std::vector<uint8_t> dg(1200, 0);
    auto burst = [&](uint64_t from, uint64_t to) {
      for (uint64_t seq = from; seq < to; ++seq) {
        wire::PutUdpHeader(dg, wire::kTypeData, seq, static_cast<uint64_t>(UnixNanos()));
        reply(dg);
      }
    };
    if (++hellos == 1) {
      burst(0, 5);  // the Ack went missing
      return;
    }
    std::array<uint8_t, wire::kAckSize> ack;
    wire::PutAck(ack, wire::Ack{0, 5, "late-ack", 0});
    reply(ack);
    burst(5, 105);
    std::array<uint8_t, wire::kUdpHeaderSize> end;
    wire::PutUdpHeader(end, wire::kTypeEnd, 104, 0);
    reply(end);
  });
  Result r = Throughput(Context::Background(), opts(peer.port(), "udp", "down"));
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  EXPECT_EQ(r.NodeID, "late-ack");
  EXPECT_EQ(r.Bytes, 100 * 1200);
  EXPECT_NEAR(r.LossPct, 100.0 * 5 / 105, 1e-9);  // the five eaten by the handshake
  EXPECT_EQ(hellos.load(), 2);
}

// A node's summary with and without its receive counts, and none at all.
// With the counts the series is what arrived at the node (here a fake node
// that counts 1.2 MB in each of the first two intervals and 120 KB after);
// without them, an older node's 56-byte summary, it is what was sent.
TEST(UdpSession, UploadWithAndWithoutASummary) {
  struct Case {
    bool answer;
    bool counts = false;
  } cases[] = {{true}, {false}, {true, true}};
  for (const auto& c : cases) {
    std::atomic<uint64_t> packets{0};
    FakeUdpNode peer([&](std::span<const uint8_t> d, const FakeUdpNode::Reply& reply) {
      if (d.size() == wire::kHelloSize && wire::getU64(d.data() + 24) != 0) {
        std::array<uint8_t, wire::kAckSize> ack;
        wire::PutAck(ack, wire::Ack{0, 9, "fake-up", 0});
        reply(ack);
        return;
      }
      auto h = wire::ParseUdpHeader(d);
      if (!h.ok()) return;
      if (h->type == wire::kTypeData) {
        // Drop every twentieth datagram: 5% loss.
        if (h->seq % 20 != 7) ++packets;
        return;
      }
      if (h->type == wire::kTypeEnd && c.answer) {
        std::array<uint8_t,
                   wire::kUdpSummarySize + wire::kReceiveCountsHead + 4 * wire::kMaxReceiveCounts>
            out{};
        wire::PutUdpHeader(out, wire::kTypeSummary, 0, 0);
        wire::Summary s{packets.load() * 1200, packets.load(), 0, 1000};
        wire::PutSummary(std::span<uint8_t, wire::kSummarySize>(out.data() + 24, 32), s);
        size_t n = wire::kUdpSummarySize;
        if (c.counts) {
          std::vector<uint64_t> per(10, 120000);
          per[0] = per[1] = 1200000;
          n += wire::PutReceiveCounts(std::span<uint8_t>(out).subspan(n), per);
        }
        reply(std::span<const uint8_t>(out.data(), n));
      }
    });
    Options o = opts(peer.port(), "udp", "up");
    o.RateKbps = 9600;  // 1000 datagrams of 1200 bytes per second
    auto t0 = Clock::now();
    Result r = Throughput(Context::Background(), o);
    ASSERT_EQ(measure::Name(r.Reach), "ok") << r.Err;
    if (c.answer) {
      EXPECT_EQ(r.Err, "");
      // The peer drops one in twenty; a busy machine may lose a few more.
      EXPECT_GE(r.LossPct, 4.5);
      EXPECT_LE(r.LossPct, 7.5);
      EXPECT_EQ(r.Bytes, static_cast<int64_t>(packets.load() * 1200));
      EXPECT_NEAR(r.Mbps, 9.12, 0.3);  // what arrived, over the node's 1000 ms
      if (c.counts) {
        ASSERT_EQ(r.Samples.size(), 10u);
        EXPECT_DOUBLE_EQ(r.Samples[0].Mbps, 96);
        EXPECT_DOUBLE_EQ(r.Samples[1].Mbps, 96);
        EXPECT_DOUBLE_EQ(r.Samples[9].Mbps, 9.6);
        EXPECT_EQ(r.Samples[9].TMs, 900);
      } else {
        // When the datagrams left: about 9.6 Mbit/s throughout.
        ASSERT_GE(r.Samples.size(), 9u);
        EXPECT_NEAR(r.Samples[4].Mbps, 9.6, 2);
      }
    } else {
      EXPECT_EQ(r.Err, "节点未回传上行汇总，数值为客户端发送量（可能高于实际到达量）");
      EXPECT_DOUBLE_EQ(r.LossPct, 0);
      EXPECT_NEAR(static_cast<double>(r.Bytes), 1000 * 1200, 30 * 1200);
      EXPECT_GE(Clock::now() - t0, seconds(6));  // three 2 s waits for the summary
    }
  }
}

TEST(UdpSession, SilentAndClosedPorts) {
  FakeUdpNode silent([](std::span<const uint8_t>, const FakeUdpNode::Reply&) {});
  Options o = opts(silent.port(), "udp", "down");
  o.Timeout = milliseconds(200);
  auto t0 = Clock::now();
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "timeout");
  EXPECT_EQ(r.Err, "i/o timeout");
  EXPECT_GE(Clock::now() - t0, milliseconds(600));  // three hellos

  int closed;
  {
    FakeUdpNode gone([](std::span<const uint8_t>, const FakeUdpNode::Reply&) {});
    closed = gone.port();
  }
  r = Throughput(Context::Background(), opts(closed, "udp", "down"));
  EXPECT_EQ(measure::Name(r.Reach), "refused") << r.Err;
}

class HttpSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki(testing::MakeTestPki({"web.velmora.test"}, {}));
  }
  static void TearDownTestSuite() { delete pki_; }
  static testing::TestPki* pki_;
};
testing::TestPki* HttpSession::pki_ = nullptr;

TEST_F(HttpSession, PlainAndTlsBothDirectionsBothHeaderSets) {
  node::Config cfg;
  cfg.certFile = pki_->certFile;
  cfg.keyFile = pki_->keyFile;
  cfg.grace = milliseconds(50);
  auto node = testing::StartNode(1, cfg);
  const uint64_t run = NewTestID();
  for (bool tls : {false, true}) {
    for (const char* dir : {"down", "up"}) {
      for (const char* headers : {"tool", "browser"}) {
        Options o = opts(node->tcpPorts()[0], "tcp", dir);
        o.HTTP = true;
        o.Headers = headers;
        o.Streams = 2;
        o.TestID = run;
        if (tls) {
          o.TLS = TLSConfig("web.velmora.test", pki_->caFile);
          o.Dur *= kTlsSlowdown;
          o.Timeout *= kTlsSlowdown;
        }
        Result r = Throughput(Context::Background(), o);
        std::string what = std::string(dir) + " " + headers + (tls ? " tls" : "");
        EXPECT_EQ(measure::Name(r.Reach), "ok") << what << ": " << r.Err;
        EXPECT_EQ(r.Wrap, tls ? "https" : (std::string(headers) == "tool" ? "http-tool" : "http"));
        EXPECT_GT(r.Bytes, 1 << 20) << what;
        EXPECT_EQ(r.ObservedPort, o.Port) << what;
        EXPECT_EQ(r.NodeID, "test-node") << what;
      }
    }
  }
}

TEST_F(HttpSession, RequestsCarryExactlyTheirHeaderSet) {
  std::mutex mu;
  std::vector<std::string> heads;
  FakeNode peer(2, [&](TcpConn& c, int) {
    std::string head = testing::ReadRequestHead(c);
    {
      std::lock_guard<std::mutex> l(mu);
      heads.push_back(head);
    }
    std::string body(100000, 'x');
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nX-Velmora-Port: 443\r\nX-Velmora-Node: rec\r\n\r\n" + body;
    (void)c.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  });
  for (const char* headers : {"tool", "browser"}) {
    Options o = opts(peer.port(), "tcp", "down");
    o.HTTP = true;
    o.Headers = headers;
    o.Dur = milliseconds(300);
    o.RateKbps = 777;
    Result r = Throughput(Context::Background(), o);
    EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
    EXPECT_EQ(r.ObservedPort, 443);
    EXPECT_EQ(r.NodeID, "rec");
  }
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(heads.size(), 2u);
  const std::string& tool = heads[0];
  const std::string& browser = heads[1];
  EXPECT_EQ(tool.rfind("GET /pb/down?ms=300&t=", 0), 0u) << tool;
  EXPECT_NE(tool.find("&kbps=777 HTTP/1.1\r\n"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Host: 127.0.0.1:" + std::to_string(peer.port())), std::string::npos);
  EXPECT_NE(tool.find("User-Agent: libcurl/"), std::string::npos) << tool;
  EXPECT_NE(tool.find("X-Velmora-Client: velmora\r\n"), std::string::npos);
  for (const char* absent : {"Origin:", "Referer:", "Accept-Language:", "Accept-Encoding:",
                             "Content-Type:", "Mozilla"}) {
    EXPECT_EQ(tool.find(absent), std::string::npos) << absent << " in\n" << tool;
  }
  EXPECT_NE(browser.find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)"),
            std::string::npos);
  EXPECT_NE(browser.find("Accept-Encoding: gzip, deflate\r\n"), std::string::npos) << browser;
  EXPECT_NE(browser.find("Origin: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(browser.find("X-Velmora-Client: velmora-web80\r\n"), std::string::npos);
}

TEST_F(HttpSession, TlsNamesTheServerButDialsTheHost) {
  std::string head;
  node::Config cfg;
  cfg.certFile = pki_->certFile;
  cfg.keyFile = pki_->keyFile;
  auto node = testing::StartNode(1, cfg);
  Options o = opts(node->tcpPorts()[0], "tcp", "down");
  o.HTTP = true;
  o.Dur = milliseconds(300);
  // The name does not resolve: only the TLS layer and the URL carry it.
  o.TLS = TLSConfig("web.velmora.test", pki_->caFile);
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err;
  o.TLS = TLSConfig("other.velmora.test", pki_->caFile);
  r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "error");
  EXPECT_NE(r.Err.find("SSL"), std::string::npos) << r.Err;
}

// A chosen name in the ClientHello, the node's name for the certificate: the
// node's certificate (web.velmora.test) passes only when the node's name
// matches it, whatever the ClientHello names.
TEST_F(HttpSession, ChosenServerNameStillChecksTheNodesName) {
  node::Config cfg;
  cfg.certFile = pki_->certFile;
  cfg.keyFile = pki_->keyFile;
  auto node = testing::StartNode(1, cfg);
  struct Case {
    const char* sent;
    const char* checked;
    bool passes;
  } cases[] = {{"video.example", "web.velmora.test", true},
               {"web.velmora.test", "other.velmora.test", false},
               {"video.example", "other.velmora.test", false}};
  for (const char* dir : {"down", "up"}) {
    for (const auto& c : cases) {
      Options o = opts(node->tcpPorts()[0], "tcp", dir);
      o.HTTP = true;
      o.Dur = milliseconds(300);
      auto tls = TLSConfig(c.sent, pki_->caFile);
      tls->verifyName = c.checked;
      o.TLS = tls;
      Result r = Throughput(Context::Background(), o);
      const std::string what = std::string(dir) + " " + c.sent + " / " + c.checked;
      if (c.passes) {
        EXPECT_EQ(measure::Name(r.Reach), "ok") << what << ": " << r.Err;
        EXPECT_GT(r.Bytes, 0) << what;
      } else {
        EXPECT_EQ(measure::Name(r.Reach), "error") << what;
        EXPECT_NE(r.Err.find("SSL"), std::string::npos) << what << ": " << r.Err;
        EXPECT_EQ(r.Bytes, 0) << what;
      }
    }
  }
}

TEST_F(HttpSession, BusyNodeQueuesAndAFailedStreamIsForgiven) {
  node::Config cfg;
  cfg.grace = milliseconds(100);
  auto node = testing::StartNode(1, cfg);
  Options hold = opts(node->tcpPorts()[0], "tcp", "down");
  hold.Dur = milliseconds(1500);
  Result held;
  std::thread t([&] { held = Throughput(Context::Background(), hold); });
  std::this_thread::sleep_for(milliseconds(300));
  for (const char* dir : {"down", "up"}) {
    Options o = opts(node->tcpPorts()[0], "tcp", dir);
    o.HTTP = true;
    o.Dur = milliseconds(300);
    o.QueueWait = milliseconds(-1);  // report the first busy answer
    Result r = Throughput(Context::Background(), o);
    EXPECT_EQ(measure::Name(r.Reach), "ok") << dir;
    EXPECT_EQ(r.Err.rfind("节点忙，排队 ", 0), 0u) << dir << ": " << r.Err;
  }
  t.join();
  EXPECT_EQ(measure::Name(held.Reach), "ok");

  // One stream refused outright, the other delivers: the test stands.
  FakeNode peer(2, [](TcpConn& c, int i) {
    std::string head = testing::ReadRequestHead(c);
    if (i == 0) {
      c.Abort();
      return;
    }
    std::string body(200000, 'y');
    std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)c.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  });
  Options o = opts(peer.port(), "tcp", "down");
  o.HTTP = true;
  o.Streams = 2;
  o.Dur = milliseconds(300);
  Result r = Throughput(Context::Background(), o);
  EXPECT_EQ(measure::Name(r.Reach), "ok");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Bytes, 200000);
}

TEST_F(HttpSession, CapsTheDurationAndCancels) {
  auto node = testing::StartNode();
  Options o = opts(node->tcpPorts()[0], "tcp", "down");
  o.HTTP = true;
  o.Dur = seconds(30);
  Context ctx = Context::Background().WithTimeout(milliseconds(400));
  auto t0 = Clock::now();
  Result r = Throughput(ctx, o);
  EXPECT_LT(Clock::now() - t0, seconds(3));  // the context aborted the request
  EXPECT_EQ(r.DurMs, 15000);
  EXPECT_EQ(measure::Name(r.Reach), "ok");  // it had bytes by then
  EXPECT_GT(r.Bytes, 0);
}

}  // namespace
}  // namespace velmora::measure
