// Messages of the node wire protocol: encoding, parsing and the send pacer.
// Layouts are drawn in format.h. Parsers are pure and bounds-checked.
//
// One naming rule for every message: fields in lowerCamel, PutX(out, x)
// writes message X into a buffer, ParseX(in) reads it back ("Udp" as a word
// inside names, like every other abbreviation).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "wire/layout.h"

namespace velmora::wire {

extern const Error ErrFrameShort;  // "velmora: frame too short"
extern const Error ErrBadMagic;    // "velmora: bad magic"
extern const Error ErrBadVersion;  // "velmora: unsupported version"

// Big-endian helpers over raw bytes; callers check the length.
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t getU64(const uint8_t* p) { return uint64_t(getU32(p)) << 32 | getU32(p + 4); }

struct Hello {
  uint8_t mode = 0;
  uint32_t durMs = 0;
  uint32_t rateKbps = 0;
  uint32_t payload = 0;
  uint32_t stream = 0;
  uint64_t testId = 0;
  uint64_t cookie = 0;  // UDP proof of address, echoed from the node; 0 = none
};

struct Ack {
  uint8_t status = 0;
  uint16_t observedPort = 0;
  std::string nodeId;
  int64_t serverNanos = 0;
};

struct Summary {
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t highestSeq = 0;
  uint32_t durMs = 0;
};

// What a node received in each interval of a UDP upload (see layout.h).
struct ReceiveCounts {
  uint32_t intervalMs = 0;
  std::vector<uint32_t> bytes;
};

struct UdpHeader {
  uint8_t type = 0;
  uint64_t seq = 0;
  uint64_t sendNanos = 0;
};

// Writes a hello into out[0..40).
void PutHello(std::span<uint8_t, kHelloSize> out, const Hello& h);
// The node's side: reads a hello (same checks as ParseAck).
Expected<Hello> ParseHello(std::span<const uint8_t> in);

// The node id comes back as PeerText: clean UTF-8, control bytes escaped.
Expected<Ack> ParseAck(std::span<const uint8_t> in);
// Writes an ack into out; a node id longer than 32 bytes is cut to 32, on a
// character boundary.
void PutAck(std::span<uint8_t, kAckSize> out, const Ack& a);

Expected<Summary> ParseSummary(std::span<const uint8_t> in);  // only length is checked
void PutSummary(std::span<uint8_t, kSummarySize> out, const Summary& s);

// Writes per-interval byte counts (kReceiveIntervalMs each, from the first
// datagram on) behind a summary datagram: where there are more than
// kMaxReceiveCounts, neighbours are merged into wider intervals. out must
// hold kReceiveCountsHead + 4 * kMaxReceiveCounts bytes; returns the bytes
// written (0 for no counts).
size_t PutReceiveCounts(std::span<uint8_t> out, std::span<const uint64_t> perInterval);
// Reads the counts after a summary datagram's first 56 bytes; nothing where
// there are none or they do not read whole.
std::optional<ReceiveCounts> ParseReceiveCounts(std::span<const uint8_t> tail);

void PutUdpHeader(std::span<uint8_t> out, uint8_t type, uint64_t seq, uint64_t sendNanos);
Expected<UdpHeader> ParseUdpHeader(std::span<const uint8_t> in);

// Keeps the average send rate since start at or below rateKbps. Owned by one
// sending loop; not thread-safe.
//
// A loop less than kMinSleep ahead of its rate is not put to sleep: it sends
// on, and sleeps once it is a timer's worth ahead. Small writes (datagrams)
// thus go out in bursts of about a millisecond's bytes with one wake-up each,
// not one sleep per write; the average since start stays exact, and no point
// is ever more than kMinSleep's bytes ahead of it.
class Pacer {
 public:
  static constexpr Duration kMinSleep = std::chrono::milliseconds(1);

  Pacer(uint32_t rateKbps, TimePoint start) : rate_(rateKbps), start_(start) {}
  // Accounts n bytes just sent and sleeps until the average allows more, but
  // never past `until`, and only while ctx (when given) runs. False when ctx
  // ended the sleep.
  bool Wait(int64_t n, const Context* ctx = nullptr,
            std::optional<TimePoint> until = std::nullopt) {
    return WaitAt(n, Clock::now(), ctx, until);
  }
  // Wait for a loop that has just read the clock: now is the time of that
  // reading.
  bool WaitAt(int64_t n, TimePoint now, const Context* ctx = nullptr,
              std::optional<TimePoint> until = std::nullopt);
  // How far ahead of its rate the loop is after accounting n more bytes, at
  // time now (zero when it is not ahead).
  Duration Due(int64_t n, TimePoint now);
  // The sleep Wait takes after accounting n more bytes at time now: Due, or
  // zero while that is under kMinSleep (before the bound of `until`).
  Duration Sleep(int64_t n, TimePoint now) {
    Duration d = Due(n, now);
    return d < kMinSleep ? Duration::zero() : d;
  }

 private:
  uint32_t rate_;
  TimePoint start_;
  int64_t sent_ = 0;
};

}  // namespace velmora::wire
