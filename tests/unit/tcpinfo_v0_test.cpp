// Windows' TCP_INFO_v0 record read by offset: records laid out as SIO_TCP_INFO
// returns them (88 bytes, little-endian), built field by field.
#include "measure/tcpinfo_v0.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::measure {
namespace {

// Inputs for one record, in the units the record uses. Members follow the record's order, which
// designated initializers also require, and their defaults let a case name just the fields it is
// about.
struct V0 {
  uint32_t state = 4;  // established
  uint32_t mss = 0;
  uint64_t connectionMs = 0;
  uint32_t rttUs = 0, minRttUs = 0, inFlight = 0, cwnd = 0;
  uint64_t bytesOut = 0, bytesIn = 0;
  uint32_t reordered = 0, retrans = 0;
};

// Places each value at its fixed offset in a zeroed 88-byte buffer, then cuts or pads the end to
// `size`. Offsets are written out rather than copied from V0, whose layout lacks the flag at 16
// and the windows at 36 to 44.
std::vector<uint8_t> record(const V0& v, size_t size = kTcpInfoV0Size) {
  std::vector<uint8_t> b(88, 0);
  // Low byte first whatever the host's byte order: 1460 (0x05B4) at offset 4 becomes B4 05 00 00.
  auto put = [&](size_t at, uint64_t x, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  put(0, v.state, 4);
  put(4, v.mss, 4);
  put(8, v.connectionMs, 8);
  b[16] = 1;  // timestamps enabled
  put(20, v.rttUs, 4);
  put(24, v.minRttUs, 4);
  put(28, v.inFlight, 4);
  put(32, v.cwnd, 4);
  // Fields the test does not compare still get nonzero values, so a read at a neighbouring offset
  // shows up as a wrong number.
  put(36, 64240, 4);  // send window
  put(40, 65535, 4);  // receive window
  put(44, 1 << 20, 4);
  put(48, v.bytesOut, 8);
  put(56, v.bytesIn, 8);
  put(64, v.reordered, 4);
  put(68, v.retrans, 4);
  put(72, 3, 4);  // fast retransmits
  b.resize(size);
  return b;
}

TEST(TcpInfoV0, ReadsEachFieldByOffset) {
  struct Case {
    const char* name;
    V0 in;
    platform::TcpCounters want;
  };
  const Case cases[] = {
      {"loopback transfer",
       {.mss = 65495,
        .rttUs = 31,
        .minRttUs = 12,
        .cwnd = 10 * 65495,
        .bytesOut = 20u << 20,
        .bytesIn = 77},
       {.rttUs = 31,
        .minRttUs = 12,
        .retransSegs = 0,
        .cwndSegs = 0,
        .cwndBytes = 10 * 65495,
        .mss = 65495,
        .bytesOut = 20u << 20}},
      {"retransmitted bytes round up to whole segments",
       {.mss = 1460,
        .rttUs = 48000,
        .minRttUs = 41000,
        .cwnd = 29200,
        .bytesOut = 1000000,
        .retrans = 1460 * 7 + 1},
       {.rttUs = 48000,
        .minRttUs = 41000,
        .retransSegs = 8,
        .cwndSegs = 0,
        .cwndBytes = 29200,
        .mss = 1460,
        .bytesOut = 1000000}},
      {"byte count past 32 bits",
       {.mss = 1448, .rttUs = 2000, .cwnd = 1 << 22, .bytesOut = (uint64_t{5} << 32) + 9},
       {.rttUs = 2000,
        .minRttUs = 0,
        .retransSegs = 0,
        .cwndSegs = 0,
        .cwndBytes = 1 << 22,
        .mss = 1448,
        .bytesOut = (uint64_t{5} << 32) + 9}},
      {"no MSS yet: retransmissions cannot be counted in segments", {.mss = 0, .retrans = 500}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTcpInfoV0(record(c.in));
    // Stops the test here, since the checks below dereference the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->mss, c.want.mss);
    EXPECT_EQ(got->rttUs, c.want.rttUs);
    EXPECT_EQ(got->minRttUs, c.want.minRttUs);
    EXPECT_EQ(got->cwndBytes, c.want.cwndBytes);
    // The record gives the congestion window in bytes, so the segment count stays 0 even when the
    // MSS is known.
    EXPECT_EQ(got->cwndSegs, 0u);
    EXPECT_EQ(got->bytesOut, c.want.bytesOut);
    // The record counts retransmitted bytes: 10221 at an MSS of 1460 is 7 segments and one byte,
    // hence 8.
    EXPECT_EQ(got->retransSegs, c.want.retransSegs);
  }
}

TEST(TcpInfoV0, ShortRecordHasNoCounters) {
  V0 v{.mss = 1460, .rttUs = 100};
  // One byte short still holds every field compared above, so the length alone causes the refusal.
  EXPECT_FALSE(ParseTcpInfoV0(record(v, kTcpInfoV0Size - 1)).has_value());
  EXPECT_FALSE(ParseTcpInfoV0({}).has_value());
  EXPECT_TRUE(ParseTcpInfoV0(record(v)).has_value());
}

}  // namespace
}  // namespace velmora::measure
