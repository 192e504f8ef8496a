// The measurement frame: defaults, classification, byte accounting, samples,
// progress arithmetic and the JSON form of a Result.
#include <gtest/gtest.h>

#include <cerrno>
#ifdef _WIN32
#include <winsock2.h>
#endif
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "measure/buckets.h"
#include "measure/measure.h"
#include "measure/sessions.h"
#include "tls/tls.h"

namespace velmora::measure {
namespace {

// Defaults are filled in place, and only where a field was left at its zero value, so a caller's
// choice survives. Payload follows the protocol: an empty Proto becomes tcp with 131072 bytes,
// while udp gets 1200. QueueWait treats zero and negative apart: zero turns into 90 s, a negative
// value is kept.
TEST(Options, Defaults) {
  Options o;
  o.QueueWait = milliseconds(-1);
  applyDefaults(o);
  EXPECT_EQ(o.Proto, "tcp");
  EXPECT_EQ(o.Dir, "down");
  EXPECT_EQ(o.Streams, 1);
  EXPECT_EQ(o.Dur, seconds(10));
  EXPECT_EQ(o.Payload, 131072);
  EXPECT_EQ(o.Timeout, seconds(5));
  EXPECT_EQ(o.QueueWait, milliseconds(-1));  // negative stays
  EXPECT_EQ(o.TestID % 2, 1u);

  Options u;
  u.Proto = "udp";
  u.TestID = 42;
  applyDefaults(u);
  EXPECT_EQ(u.Payload, 1200);
  EXPECT_EQ(u.TestID, 42u);  // kept, even when even
  EXPECT_EQ(u.QueueWait, seconds(90));

  // An IPv6 literal contains colons itself, so addr puts it in brackets to keep the port
  // separable.
  Options v6;
  v6.Host = "2001:db8::1";
  v6.Port = 443;
  EXPECT_EQ(addr(v6), "[2001:db8::1]:443");
}

// A generator that left the lowest bit to chance would pass a single draw half of the time, so the
// test draws 64 ids.
TEST(NewTestID, AlwaysOdd) {
  for (int i = 0; i < 64; ++i) EXPECT_EQ(NewTestID() & 1, 1u);
}

TEST(Classify, Table) {
  struct Case {
    std::optional<Error> err;
    const char* want;
  } cases[] = {
      {std::nullopt, "ok"},
      {Error::Wrap("read tcp", Error::Timeout()), "timeout"},
      {Error::Wrap("dial", kErrDeadlineExceeded), "timeout"},
      {Error::Wrap("dial tcp 127.0.0.1:9", Error::FromErrno("connect", ECONNREFUSED)), "refused"},
      // The words of an error say nothing: they are in the user's language.
      {Error::New("proxy said Connection REFUSED"), "error"},
      {Error::New("network unreachable after it timed out"), "error"},
      {Error::New("dns timeout"), "error"},
      {Error::WithCause("连接被拒绝", Error::FromErrno("", ECONNREFUSED)), "refused"},
      {ErrNodeBusy, "error"},
      {NodeRefused(7), "error"},
      {Error::Wrap("measure: TLS handshake", NodeRefused(1)), "error"},
      {Error::New("velmora: bad magic"), "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(classify(c.err)), c.want) << (c.err ? c.err->text() : "nil");
  }
}

// The codes this system's socket calls leave, each with the class it means.
TEST(Classify, SystemCodes) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
#ifdef _WIN32
      {WSAECONNREFUSED, "refused"},
      {WSAECONNRESET, "refused"},  // UDP: an ICMP port-unreachable
      {WSAECONNABORTED, "refused"},
      {WSAETIMEDOUT, "timeout"},
      {WSAENETUNREACH, "unreachable"},
      {WSAEHOSTUNREACH, "unreachable"},
      {WSAENETDOWN, "unreachable"},
      {WSAEHOSTDOWN, "unreachable"},
      {WSAEACCES, "error"},
      {WSAEADDRNOTAVAIL, "error"},
#else
      {ECONNREFUSED, "refused"}, {ECONNRESET, "refused"},      {ECONNABORTED, "refused"},
      {ETIMEDOUT, "timeout"},    {ENETUNREACH, "unreachable"}, {EHOSTUNREACH, "unreachable"},
      {ENETDOWN, "unreachable"}, {EHOSTDOWN, "unreachable"},   {EACCES, "error"},
      {EADDRNOTAVAIL, "error"},
#endif
  };
  for (const auto& c : cases) {
    Error e = Error::Wrap("dial tcp 192.0.2.1:80", Error::FromErrno("connect", c.code));
    EXPECT_EQ(Name(classify(e)), c.want) << c.code << " " << e.text();
  }
}

TEST(Reach, ExplainAndMeasured) {
  EXPECT_EQ(Explain(Reach::kOk), "端口可达，握手完成");
  // A class this version does not know, read from a report, shows as a failure.
  EXPECT_EQ(Explain(ReadResult(Json{{"reach", "whatever"}}).Reach), "探测失败");
  // A UDP port is refused by an ICMP port-unreachable, never a TCP reset.
  EXPECT_EQ(Explain(Reach::kRefused, "tcp"), Explain(Reach::kRefused));
  EXPECT_EQ(Explain(Reach::kRefused, "udp").find("RST"), std::string::npos);
  EXPECT_EQ(Explain(Reach::kRefused, "udp").rfind("收到 ICMP 端口不可达", 0), 0u);
  EXPECT_EQ(Explain(Reach::kTimeout, "udp"), Explain(Reach::kTimeout));
  EXPECT_FALSE(Measured(Reach::kReserved));
  EXPECT_FALSE(Measured(Reach::kUnserved));
  EXPECT_TRUE(Measured(Reach::kTimeout));
}

// HTTP is decided first: with TLS it is "https" whatever the headers, without TLS the "tool"
// headers give "http-tool" and "browser" gives "http". RDP gets a name only together with TLS, and
// headers without HTTP change nothing.
TEST(Wrap, Naming) {
  auto tls = TLSConfig("node.example");
  struct Case {
    bool http, rdp;
    bool withTls;
    const char* headers;
    const char* want;
  } cases[] = {
      {true, false, true, "tool", "https"},    {true, false, false, "tool", "http-tool"},
      {true, false, false, "browser", "http"}, {false, true, true, "", "rdp"},
      {false, false, true, "", "tls"},         {false, true, false, "", ""},
      {false, false, false, "tool", ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.HTTP = c.http;
    o.RDP = c.rdp;
    o.Headers = c.headers;
    // TLS stays unset in the other rows, since its presence alone changes the name.
    if (c.withTls) o.TLS = tls;
    EXPECT_EQ(detail::wrapName(o), c.want);
  }
}

TEST(Buckets, SlotCountsAndDroppedBytes) {
  EXPECT_EQ(Buckets::SlotsFor(seconds(10)), 102u);
  EXPECT_EQ(Buckets::SlotsFor(seconds(5)), 52u);
  Buckets b(seconds(1));  // 12 slots
  b.AddAt(0, 10);
  b.AddAt(99, 5);
  b.AddAt(100, 7);
  b.AddAt(1199, 3);     // last slot
  b.AddAt(1200, 1000);  // past the end: dropped
  b.AddAt(-1, 1000);    // before the start: dropped
  EXPECT_EQ(b.slot(0), 15);
  EXPECT_EQ(b.slot(1), 7);
  EXPECT_EQ(b.slot(11), 3);
  EXPECT_EQ(b.Total(), 25);
}

TEST(Buckets, SpreadOverTheSlotsASpanCovers) {
  struct Case {
    int64_t from, to, n;
    std::vector<int64_t> want;  // slots 0..3
  } cases[] = {
      {10'000, 90'000, 800, {800, 0, 0, 0}},         // inside one slot
      {50'000, 150'000, 1000, {500, 500, 0, 0}},     // half and half
      {90'000, 290'000, 2000, {100, 1000, 900, 0}},  // three slots
      {0, 300'000, 10, {3, 3, 4, 0}},                // the remainder goes last: total stays exact
      {250'000, 250'000, 7, {0, 0, 7, 0}},           // empty span: at its end
      {150'000, 50'000, 7, {7, 0, 0, 0}},            // backward: at its end
  };
  for (const auto& c : cases) {
    Buckets b(milliseconds(200));  // 4 slots
    b.Spread(c.from, c.to, c.n);
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(b.slot(k), c.want[k]) << c.from << ".." << c.to << " slot " << k;
    }
    EXPECT_EQ(b.Total(), c.n);
  }
}

TEST(Samples, CountFollowsElapsedTime) {
  Buckets b(seconds(5));
  // 125000 bytes are 1,000,000 bits, and in a tenth of a second that is 10 Mbit/s.
  for (int k = 0; k < 52; ++k) b.AddAt(k * 100, 125000);  // 10 Mbit/s per slot
  // After 50 ms no slot is complete, yet one sample is still given.
  auto s = toSamples(b, milliseconds(50));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].TMs, 0);
  EXPECT_DOUBLE_EQ(s[0].Mbps, 10.0);

  // 3350 ms hold 33 complete slots, 0 to 32, so the last sample starts at 3200 ms and the
  // half-filled slot 33 is left out.
  s = toSamples(b, milliseconds(3350));
  ASSERT_EQ(s.size(), 33u);
  EXPECT_EQ(s.back().TMs, 3200);
  EXPECT_EQ(b.Total(), 52 * 125000);  // slot 33 and on still count in the total

  EXPECT_EQ(toSamples(b, seconds(60)).size(), 52u);  // never more than the slots
}

TEST(Progress, Arithmetic) {
  // 2.5 MB more in 200 ms is 100 Mbit/s (decimal); totals are in MiB.
  auto p = progressPoint(3 * 1048576 + 2500000, 3 * 1048576, milliseconds(1400), milliseconds(200));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TMs, 1400);
  EXPECT_DOUBLE_EQ(p->Mbps, 100.0);
  EXPECT_DOUBLE_EQ(p->TotalMB, Round2((3 * 1048576 + 2500000) / 1048576.0));
  // With no time between two readings there is no rate to compute, so no point is returned.
  EXPECT_FALSE(progressPoint(10, 0, milliseconds(5), Duration::zero()));
}

TEST(Progress, TicksFromTheTaskAndStops) {
  Buckets b(seconds(1));
  b.AddAt(0, 1 << 20);
  std::vector<Progress> seen;
  std::mutex mu;
  // Ticks and grace a tenth of a transfer's own, so the task ends by itself
  // after the tick past duration + grace (310 ms) and the test waits for that.
  const ProgressTicks ticks{milliseconds(20), milliseconds(210)};
  auto w = watchProgress(
      b, Clock::now(), milliseconds(100),
      [&](const Progress& p) {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(p);
      },
      ticks);
  ASSERT_TRUE(w);
  w->Wait();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(seen.size(), 10u);
  EXPECT_DOUBLE_EQ(seen[0].TotalMB, 1.0);
  EXPECT_GT(seen[0].Mbps, 0);
  EXPECT_DOUBLE_EQ(seen[1].Mbps, 0);
  // The last tick is the first one past duration + grace (a loaded machine
  // may deliver it late, but only one such tick comes).
  EXPECT_GE(seen.back().TMs, 310);  // whole ms: 310.4 ms reads 310
  EXPECT_LE(seen.back().TMs, 1310);
  EXPECT_LE(seen[seen.size() - 2].TMs, 310);
  EXPECT_EQ(watchProgress(b, Clock::now(), seconds(1), nullptr), nullptr);
}

// 0.125 is exact in binary and therefore a true tie: it goes to 0.13, where rounding to even would
// give 0.12. 1.005 has no exact binary form, so a tiny amount is added to put it above the half.
TEST(Round2, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(Round2(1.005 + 1e-12), 1.01);
  EXPECT_DOUBLE_EQ(Round2(2.5), 2.5);
  EXPECT_DOUBLE_EQ(Round2(0.125), 0.13);
  EXPECT_DOUBLE_EQ(Round2(-0.125), -0.13);
  EXPECT_DOUBLE_EQ(Round2(12.344), 12.34);
}

// Both checks apply only to a port that was reached. Observed port 0 means unknown, which makes
// the port unverified but not mismatched; after a timeout neither check holds.
TEST(Result, PortChecks) {
  Result r;
  r.Port = 443;
  r.Reach = Reach::kOk;
  r.ObservedPort = 8443;
  EXPECT_TRUE(r.PortMismatch());
  r.ObservedPort = 0;
  EXPECT_TRUE(r.PortUnverified());
  EXPECT_FALSE(r.PortMismatch());
  r.Reach = Reach::kTimeout;
  r.ObservedPort = 8443;
  EXPECT_FALSE(r.PortMismatch());
  r.ObservedPort = 0;
  EXPECT_FALSE(r.PortUnverified());
}

TEST(Result, JsonKeysAndOmissions) {
  Result r;
  r.Port = 8080;
  r.Proto = "tcp";
  r.Dir = "down";
  r.Streams = 2;
  r.DurMs = 5000;
  r.Reach = Reach::kTimeout;
  // Comparing the whole text pins the key order too, and shows that bytes, mbps and observed_port
  // are written even at 0 while the other unset fields vanish.
  Json j = ToJson(r);
  EXPECT_EQ(j.dump(),
            R"({"port":8080,"proto":"tcp","dir":"down","streams":2,"dur_ms":5000,"bytes":0,)"
            R"("mbps":0.0,"observed_port":0,"reach":"timeout"})");

  r.Wrap = "tls";
  r.Bytes = 125000;
  r.Mbps = 1.5;
  r.Samples = {{0, 1.25}, {100, 2}};
  r.ObservedPort = 8080;
  r.NodeID = "n1";
  r.RTTMs = 3.5;
  r.LossPct = 1;
  r.Err = "boom";
  auto st = std::make_shared<TCPStat>();
  st->Retrans = 4;
  st->Streams = 2;
  r.TCP = st;
  j = ToJson(r);
  // With the optional fields set, the keys are collected in written order, so each one must also
  // appear at its fixed place, such as wrap right after dir.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "proto", "dir", "wrap", "streams", "dur_ms",
                                            "bytes", "mbps", "samples", "observed_port", "node_id",
                                            "rtt_ms", "loss_pct", "reach", "error", "tcp"}));
  EXPECT_EQ(j["samples"][1]["t_ms"], 100);
  // The nested counters follow the same rule: the ones left at 0 are not written.
  EXPECT_EQ(j["tcp"].dump(), R"({"retrans":4,"streams":2})");
}

}  // namespace
}  // namespace velmora::measure
