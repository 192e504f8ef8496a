/*
 * Decodes a TCP_INFO_v0 record into the platform's common counters; a socket's ready-made counters
 * are tried first, and the record is parsed only when those are not available.
 */
#include "measure/tcpinfo_v0.h"

namespace velmora::measure {
namespace {

// Field offsets in TCP_INFO_v0 (little-endian, natural alignment).
constexpr size_t kMss = 4;
constexpr size_t kRttUs = 20;
constexpr size_t kMinRttUs = 24;
constexpr size_t kCwnd = 32;
constexpr size_t kBytesOut = 48;
constexpr size_t kBytesRetrans = 68;

// Goes from the last byte to the first, so bytes 34 12 give 0x1234. It checks no bounds: the
// caller's size test must cover at + n.
uint64_t le(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

std::optional<platform::TcpCounters> ParseTcpInfoV0(std::span<const uint8_t> b) {
  if (b.size() < kTcpInfoV0Size) return std::nullopt;
  platform::TcpCounters c;
  c.mss = static_cast<uint32_t>(le(b, kMss, 4));
  c.rttUs = static_cast<uint32_t>(le(b, kRttUs, 4));
  c.minRttUs = static_cast<uint32_t>(le(b, kMinRttUs, 4));
  c.cwndBytes = static_cast<uint32_t>(le(b, kCwnd, 4));
  c.bytesOut = le(b, kBytesOut, 8);
  const uint64_t retransBytes = le(b, kBytesRetrans, 4);
  // With an MSS of 1460, 2921 bytes give (2921 + 1459) / 1460 = 3 segments; the guard avoids
  // dividing by zero.
  if (c.mss > 0) c.retransSegs = static_cast<uint32_t>((retransBytes + c.mss - 1) / c.mss);
  return c;
}

std::optional<platform::TcpCounters> ReadKernelCounters(int fd) {
  if (auto c = platform::ReadTcpCounters(fd)) return c;
  if (auto record = platform::ReadTcpInfoV0(fd)) return ParseTcpInfoV0(*record);
  return std::nullopt;
}

}  // namespace velmora::measure
