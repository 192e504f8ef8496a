// Parsers, marshalling and the pacer of the node wire protocol.
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace velmora::wire {
namespace {

std::vector<uint8_t> ackBytes(size_t n = kAckSize) {
  std::vector<uint8_t> b(n, 0);
  Ack a;
  a.status = 0;
  a.observedPort = 443;
  a.nodeId = "hk-1";
  a.serverNanos = 1234567890123;
  PutAck(std::span<uint8_t, kAckSize>(b.data(), kAckSize), a);
  return b;
}

TEST(ParseAck, RejectsBadFrames) {
  auto b = ackBytes();
  auto shortAck = ParseAck(std::span<const uint8_t>(b.data(), 47));
  ASSERT_FALSE(shortAck.ok());
  EXPECT_EQ(shortAck.error().text(), "velmora: frame too short");
  EXPECT_TRUE(shortAck.error().Is(ErrFrameShort));

  auto foreign = b;
  foreign[0] = 'X';
  auto bad = ParseAck(foreign);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrBadMagic));
  EXPECT_EQ(bad.error().text(), "velmora: bad magic");

  auto v2 = b;
  v2[4] = 2;
  auto ver = ParseAck(v2);
  ASSERT_FALSE(ver.ok());
  EXPECT_TRUE(ver.error().Is(ErrBadVersion));
  EXPECT_EQ(ver.error().text(), "velmora: unsupported version: 2");
}

TEST(ParseAck, Fields) {
  auto b = ackBytes(100);  // a long UDP Ack parses from its first 48 bytes
  b[60] = 0xEE;
  auto a = ParseAck(b);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, 0);
  EXPECT_EQ(a->observedPort, 443);
  EXPECT_EQ(a->nodeId, "hk-1");
  EXPECT_EQ(a->serverNanos, 1234567890123);

  auto full = ackBytes();
  for (int i = 0; i < 32; ++i) full[8 + i] = static_cast<uint8_t>('a' + i % 26);
  full[6] = full[7] = 0xFF;
  a = ParseAck(full);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->nodeId.size(), 32u);
  EXPECT_EQ(a->observedPort, 65535);

  full[8] = 0;
  a = ParseAck(full);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->nodeId, "");
}

// Node names are the peer's bytes: cut on character boundaries when sent, and
// kept only as clean, printable UTF-8 when read.
TEST(ParseAck, NodeNamesAreCleanText) {
  const std::string eleven = "香港节点一号测试服务器甲";  // 12 characters, 36 bytes
  std::array<uint8_t, kAckSize> out;
  PutAck(out, Ack{0, 1, eleven, 0});
  auto a = ParseAck(out);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->nodeId, "香港节点一号测试服务");  // 30 bytes, not 32 with half a character

  struct Case {
    std::string field;  // raw bytes of the 32-byte name field
    std::string want;
  } cases[] = {
      {"ascii-node", "ascii-node"},
      {eleven.substr(0, 32), "香港节点一号测试服务"},  // another node cut mid-character
      {"a\x1b[2Jb\r\n", "a\\x1b[2Jb\\x0d\\x0a"},       // terminal controls
      {"bad\xff\xfe", "bad\\xff\\xfe"},                // not UTF-8
      {"x\xc0\xafy", "x\\xc0\\xafy"},                  // overlong
      {"c1\xc2\x9b", "c1\\u009b"},                     // a C1 control
      {"\xed\xa0\x80s", "\\xed\\xa0\\x80s"},           // a surrogate
  };
  for (const auto& c : cases) {
    auto b = ackBytes();
    std::fill(b.begin() + 8, b.begin() + 40, 0);
    std::copy(c.field.begin(), c.field.end(), b.begin() + 8);
    auto got = ParseAck(b);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->nodeId, c.want) << c.want;
  }
}

TEST(Hello, LayoutAndRoundTrip) {
  std::array<uint8_t, kHelloSize> b;
  PutHello(b, {kModeUp, 10000, 50000, 131072, 3, 0x0102030405060708ull});
  const uint8_t want[] = {'V', 'L', 'M', 'R', 1, 3, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0xC3, 0x50,
                          0,   2,   0,   0,   0, 0, 0, 3, 1, 2, 3,    4,    5, 6, 7,    8};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), b.begin()));
  for (size_t i = 32; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;
  auto h = ParseHello(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->mode, kModeUp);
  EXPECT_EQ(h->durMs, 10000u);
  EXPECT_EQ(h->rateKbps, 50000u);
  EXPECT_EQ(h->payload, 131072u);
  EXPECT_EQ(h->stream, 3u);
  EXPECT_EQ(h->testId, 0x0102030405060708ull);
}

TEST(Summary, RoundTrip) {
  std::array<uint8_t, kSummarySize> b;
  PutSummary(b, Summary{6000000, 7, 9, 10000});
  EXPECT_EQ(b[24], 0);
  EXPECT_EQ(b[27], 0x10);  // 10000 = 0x2710, big-endian
  auto s = ParseSummary(b);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->bytes, 6000000u);
  EXPECT_EQ(s->packets, 7u);
  EXPECT_EQ(s->durMs, 10000u);
  EXPECT_FALSE(ParseSummary(std::span<const uint8_t>(b.data(), 31)).ok());
}

// The counts a node appends to a UDP upload's summary datagram: what arrived
// in each 100 ms, merged into wider intervals past 300 of them, and nothing
// from a tail that does not read whole (an older node sends none).
TEST(ReceiveCounts, RoundTripMergingAndBadTails) {
  std::array<uint8_t, kReceiveCountsHead + 4 * kMaxReceiveCounts> b{};
  const std::vector<uint64_t> five = {1200, 2400, 0, 1 << 20, 7};
  size_t n = PutReceiveCounts(b, five);
  ASSERT_EQ(n, kReceiveCountsHead + 4 * 5);
  auto c = ParseReceiveCounts(std::span<const uint8_t>(b.data(), n));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->intervalMs, 100u);
  EXPECT_EQ(c->bytes, (std::vector<uint32_t>{1200, 2400, 0, 1 << 20, 7}));

  // 700 intervals (70 s) go out as 234 of 300 ms; the last one is short.
  std::vector<uint64_t> many(700, 1000);
  n = PutReceiveCounts(b, many);
  c = ParseReceiveCounts(std::span<const uint8_t>(b.data(), n));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->intervalMs, 300u);
  ASSERT_EQ(c->bytes.size(), 234u);
  EXPECT_EQ(c->bytes.front(), 3000u);
  EXPECT_EQ(c->bytes.back(), 1000u);

  EXPECT_EQ(PutReceiveCounts(b, {}), 0u);
  n = PutReceiveCounts(b, five);
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
  } bad[] = {
      {"none", {}},
      {"cut short", std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(n) - 1)},
      {"zero interval", {0, 0, 0, 1, 0, 0, 0, 9}},
      {"interval not whole 100 ms", {0, 150, 0, 1, 0, 0, 0, 9}},
      {"no counts", {0, 100, 0, 0}},
      {"too many", {0, 100, 0x01, 0x2D}},  // 301
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseReceiveCounts(c.tail)) << c.name;
}

TEST(ParseUdpHeader, Table) {
  std::array<uint8_t, 30> b{};
  PutUdpHeader(b, kTypeEnd, 42, 99);
  auto h = ParseUdpHeader(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->type, kTypeEnd);
  EXPECT_EQ(h->seq, 42u);
  EXPECT_EQ(h->sendNanos, 99u);
  EXPECT_TRUE(ParseUdpHeader(std::span<const uint8_t>(b.data(), 23)).error().Is(ErrFrameShort));
  b[4] = 9;
  EXPECT_EQ(ParseUdpHeader(b).error().text(), "velmora: unsupported version: 9");
  b[0] = 0;
  EXPECT_TRUE(ParseUdpHeader(b).error().Is(ErrBadMagic));
}

TEST(Pacer, HoldsTheAverageRate) {
  const TimePoint t0 = Clock::now();
  struct Case {
    uint32_t rate;
    int64_t bytes;
    Duration at;
    Duration want;
  } cases[] = {
      {8000, 1000000, Duration::zero(), seconds(1)},  // 1 MB at 1 MB/s
      {8000, 500000, milliseconds(200), milliseconds(300)},
      {8000, 500000, milliseconds(900), Duration::zero()},  // behind: no sleep
      {0, 1 << 30, Duration::zero(), Duration::zero()},     // uncapped
  };
  for (const auto& c : cases) {
    Pacer p(c.rate, t0);
    EXPECT_EQ(p.Due(c.bytes, t0 + c.at), c.want) << c.rate << " " << c.bytes;
  }
  // Bytes accumulate across calls: the second 0.5 MB is due at 1 s.
  Pacer p(8000, t0);
  (void)p.Due(500000, t0);
  EXPECT_EQ(p.Due(500000, t0 + milliseconds(400)), milliseconds(600));
}

// Datagram-sized writes: the loop sends on until it is a timer's worth
// ahead, then sleeps once. Over a simulated second at each rate the average
// is held, the loop is never more than kMinSleep's bytes (and the datagram
// that crossed it) ahead, and it wakes about once a millisecond, not once
// per datagram.
TEST(Pacer, SmallWritesGoInBurstsOfATimersWorth) {
  constexpr int64_t kDatagram = 1200;
  for (uint32_t kbps : {1000u, 100000u, 1000000u}) {
    const TimePoint t0 = Clock::now();
    Pacer p(kbps, t0);
    TimePoint t = t0;
    int64_t sent = 0;
    int sleeps = 0;
    const double bytesPerNs = 125.0 * kbps / 1e9;
    const double burst = bytesPerNs * static_cast<double>(Duration(Pacer::kMinSleep).count());
    while (t - t0 < seconds(1)) {
      sent += kDatagram;
      const double allowed = bytesPerNs * static_cast<double>((t - t0).count());
      EXPECT_LE(static_cast<double>(sent), allowed + burst + kDatagram) << kbps;
      t += std::chrono::microseconds(2);  // the send itself
      if (Duration d = p.Sleep(kDatagram, t); d > Duration::zero()) {
        EXPECT_GE(d, Duration(Pacer::kMinSleep));
        ++sleeps;
        t += d + std::chrono::microseconds(60);  // a timer wakes a little late
      }
    }
    const double rate = static_cast<double>(sent) / static_cast<double>((t - t0).count());
    EXPECT_NEAR(rate / bytesPerNs, 1.0, 0.01) << kbps;
    const int64_t datagrams = sent / kDatagram;
    EXPECT_LE(sleeps, std::min<int64_t>(datagrams, 1000)) << kbps;
    if (kbps >= 100000) EXPECT_LT(sleeps * 5, datagrams) << kbps;
  }
}

// A slow rate with big writes asks for long sleeps: they end at the loop's
// end and at once when the context is cancelled.
TEST(Pacer, SleepsAreBoundedAndCancellable) {
  Pacer p(1, Clock::now());  // 1 kbit/s: 64 KiB is due after about 524 s
  auto t0 = Clock::now();
  EXPECT_TRUE(p.Wait(65536, nullptr, t0 + milliseconds(100)));
  EXPECT_LT(Clock::now() - t0, milliseconds(500));

  Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  t0 = Clock::now();
  EXPECT_FALSE(p.Wait(65536, &ctx));
  EXPECT_LT(Clock::now() - t0, milliseconds(800));
  cancel.join();
}

}  // namespace
}  // namespace velmora::wire
