/*
 * Writes and reads the byte form of the node protocol's messages and holds a sender to a set rate.
 * Parsers for frames that open with the magic run one shared check before they read a field;
 * summaries and receive counts carry no magic, so their parsers test only length and, for the
 * counts, ranges. Malformed input comes back as an error or an empty optional. Writers fill a
 * buffer the caller owns. The pacer keeps state between calls: a running byte total measured
 * against a start time.
 */
#include "wire/wire.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace velmora::wire {

const Error ErrFrameShort = Error::New("velmora: frame too short");
const Error ErrBadMagic = Error::New("velmora: bad magic");
const Error ErrBadVersion = Error::New("velmora: unsupported version");

namespace {

// Magic and version check shared by every frame.
Status checkFrame(std::span<const uint8_t> in, size_t need) {
  // Must come first: the magic comparison and the read of in[4] do no bounds check of their own.
  if (in.size() < need) return ErrFrameShort;
  if (!std::equal(kMagic.begin(), kMagic.end(), in.begin())) return ErrBadMagic;
  if (in[4] != kVersion) {
    // The text names the version received, as in "velmora: unsupported version: 2", with
    // ErrBadVersion kept as the cause.
    return Error::WithCause(ErrBadVersion.text() + ": " + std::to_string(in[4]), ErrBadVersion);
  }
  return Status::Ok();
}

void putHeader(uint8_t* p) {
  std::copy(kMagic.begin(), kMagic.end(), p);
  p[4] = kVersion;
}

}  // namespace

void PutHello(std::span<uint8_t, kHelloSize> out, const Hello& h) {
  // Clearing the whole frame first is what sends the reserved bytes +6 and +7 as zero.
  std::fill(out.begin(), out.end(), 0);
  uint8_t* p = out.data();
  putHeader(p);
  p[5] = h.mode;
  putU32(p + 8, h.durMs);
  putU32(p + 12, h.rateKbps);
  putU32(p + 16, h.payload);
  putU32(p + 20, h.stream);
  putU64(p + 24, h.testId);
  putU64(p + 32, h.cookie);
}

Expected<Hello> ParseHello(std::span<const uint8_t> in) {
  if (auto st = checkFrame(in, kHelloSize); !st) return st.error();
  const uint8_t* p = in.data();
  Hello h;
  h.mode = p[5];
  h.durMs = getU32(p + 8);
  h.rateKbps = getU32(p + 12);
  h.payload = getU32(p + 16);
  h.stream = getU32(p + 20);
  h.testId = getU64(p + 24);
  h.cookie = getU64(p + 32);
  return h;
}

Expected<Ack> ParseAck(std::span<const uint8_t> in) {
  if (auto st = checkFrame(in, kAckSize); !st) return st.error();
  const uint8_t* p = in.data();
  Ack a;
  a.status = p[5];
  a.observedPort = getU16(p + 6);
  const uint8_t* id = p + 8;
  // A name that fills all 32 bytes has no zero; find then returns the end of the field and the
  // length is 32.
  const uint8_t* end = std::find(id, id + kNodeIdSize, 0);
  // The name is the peer's text: kept only as clean, printable UTF-8.
  a.nodeId =
      PeerText(std::string_view(reinterpret_cast<const char*>(id), static_cast<size_t>(end - id)));
  a.serverNanos = static_cast<int64_t>(getU64(p + 40));
  return a;
}

void PutAck(std::span<uint8_t, kAckSize> out, const Ack& a) {
  std::fill(out.begin(), out.end(), 0);
  uint8_t* p = out.data();
  putHeader(p);
  p[5] = a.status;
  putU16(p + 6, a.observedPort);
  // The 32-byte limit keeps the copy below from running into the time at +40.
  const std::string id = Utf8Prefix(a.nodeId, kNodeIdSize);  // never half a character
  std::memcpy(p + 8, id.data(), id.size());
  putU64(p + 40, static_cast<uint64_t>(a.serverNanos));
}

Expected<Summary> ParseSummary(std::span<const uint8_t> in) {
  if (in.size() < kSummarySize) return ErrFrameShort;
  const uint8_t* p = in.data();
  return Summary{getU64(p), getU64(p + 8), getU64(p + 16), getU32(p + 24)};
}

void PutSummary(std::span<uint8_t, kSummarySize> out, const Summary& s) {
  std::fill(out.begin(), out.end(), 0);
  uint8_t* p = out.data();
  putU64(p, s.bytes);
  putU64(p + 8, s.packets);
  putU64(p + 16, s.highestSeq);
  putU32(p + 24, s.durMs);
}

size_t PutReceiveCounts(std::span<uint8_t> out, std::span<const uint64_t> perInterval) {
  const size_t n = perInterval.size();
  // Room for the full 300 counts (1204 bytes) is required even when fewer would be written; 0
  // means nothing was appended.
  if (n == 0 || out.size() < kReceiveCountsHead + 4 * kMaxReceiveCounts) return 0;
  // Neighbouring intervals are summed until they fit: 700 of them give merge 3, a width of 300 ms
  // and 234 counts, the last covering a single interval.
  const size_t merge = (n + kMaxReceiveCounts - 1) / kMaxReceiveCounts;
  const uint64_t width = uint64_t{kReceiveIntervalMs} * merge;
  // The width travels as a u16, so at most 655 intervals can be merged into one count.
  if (width > 0xFFFF) return 0;
  const size_t count = (n + merge - 1) / merge;
  uint8_t* p = out.data();
  putU16(p, static_cast<uint16_t>(width));
  putU16(p + 2, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint64_t sum = 0;
    for (size_t j = i * merge; j < std::min(n, (i + 1) * merge); ++j) sum += perInterval[j];
    putU32(p + kReceiveCountsHead + 4 * i,
           static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFF)));
  }
  return kReceiveCountsHead + 4 * count;
}

std::optional<ReceiveCounts> ParseReceiveCounts(std::span<const uint8_t> tail) {
  if (tail.size() < kReceiveCountsHead) return std::nullopt;
  ReceiveCounts c;
  c.intervalMs = getU16(tail.data());
  const size_t count = getU16(tail.data() + 2);
  // Zero needs its own test because 0 % 100 is 0. The count is checked against the bytes present
  // before any is read; bytes after the last count are ignored.
  if (c.intervalMs == 0 || c.intervalMs % kReceiveIntervalMs != 0 || count == 0 ||
      count > kMaxReceiveCounts || tail.size() < kReceiveCountsHead + 4 * count) {
    return std::nullopt;
  }
  c.bytes.reserve(count);
  for (size_t i = 0; i < count; ++i)
    c.bytes.push_back(getU32(tail.data() + kReceiveCountsHead + 4 * i));
  return c;
}

// The caller must supply at least 24 bytes; anything beyond them is left untouched.
void PutUdpHeader(std::span<uint8_t> out, uint8_t type, uint64_t seq, uint64_t sendNanos) {
  uint8_t* p = out.data();
  putHeader(p);
  p[5] = type;
  p[6] = p[7] = 0;
  putU64(p + 8, seq);
  putU64(p + 16, sendNanos);
}

Expected<UdpHeader> ParseUdpHeader(std::span<const uint8_t> in) {
  if (auto st = checkFrame(in, kUdpHeaderSize); !st) return st.error();
  const uint8_t* p = in.data();
  return UdpHeader{p[5], getU64(p + 8), getU64(p + 16)};
}

Duration Pacer::Due(int64_t n, TimePoint now) {
  if (rate_ == 0) return Duration::zero();
  // The target comes from the total, not from this write, so a late send is made up later. At 8000
  // kbit/s, 1500 bytes in total are due 1.5 ms after the start; with 1 ms passed, 0.5 ms remains.
  sent_ += n;
  // 125 bytes per second per kbit/s; the target is truncated to whole ns.
  auto target = Duration(static_cast<int64_t>(static_cast<double>(sent_) /
                                              (125.0 * static_cast<double>(rate_)) * 1e9));
  auto passed = now - start_;
  return passed < target ? target - passed : Duration::zero();
}

bool Pacer::WaitAt(int64_t n, TimePoint now, const Context* ctx, std::optional<TimePoint> until) {
  if (rate_ == 0) return ctx == nullptr || !ctx->Done();
  // Less than a timer's worth ahead: sending on is cheaper than a sleep the
  // timer would round up anyway, and the next writes make up the difference.
  Duration d = Sleep(n, now);
  if (until) d = std::min(d, std::max(Duration::zero(), *until - now));
  // With no sleep due, the context is still polled, so a sender running behind its rate notices a
  // cancel.
  if (d <= Duration::zero()) return ctx == nullptr || !ctx->Done();
  if (ctx == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return ctx->SleepFor(d);
}

}  // namespace velmora::wire
