// The node's side of the framed protocol: hello, Ack, then a paced download
// or a counted upload with its receipt.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "node/server_impl.h"

namespace velmora::node {

void Server::Impl::framed(Stream& s, int observedPort, const std::string& peer, bool busy) {
  std::array<uint8_t, wire::kHelloSize> buf;
  if (!ReadFull(s, buf)) return;
  auto hello = wire::ParseHello(buf);
  if (!hello.ok()) return;
  const uint8_t mode = hello->mode;
  if (mode != wire::kModeProbe && mode != wire::kModeDown && mode != wire::kModeUp) return;

  wire::Ack ack;
  Slot slot;
  if (mode != wire::kModeProbe) {
    if (hello->testId == 0) {
      ack.status = kStatusRefused;  // no group to tie it to
    } else if (busy || !groups.Admit(hello->testId, peer, Format("tcp/%d", observedPort),
                                     mode == wire::kModeDown ? "down" : "up")) {
      ack.status = wire::kStatusBusy;
    } else {
      slot = Slot(&groups);
    }
  }
  ack.observedPort = static_cast<uint16_t>(observedPort);
  ack.nodeId = cfg.id;
  ack.serverNanos = UnixNanos();
  std::array<uint8_t, wire::kAckSize> out;
  wire::PutAck(out, ack);
  if (!s.Write(out).ok() || ack.status != wire::kStatusAccept || mode == wire::kModeProbe) return;

  const Duration dur = std::min<Duration>(milliseconds(hello->durMs), cfg.maxTestDur);
  // The transfer stops when its group is ended, as on the node's own stop.
  const Context& gctx = slot.ctx();
  BindFor bound(s, &gctx, &ctx);
  if (mode == wire::kModeDown) {
    const TimePoint start = Clock::now();
    const TimePoint end = start + dur;
    // Under a rate cap, the bytes of 20 ms at a time (at most kPacedChunk):
    // a sample holds five whole rounds, and the client wakes about as often
    // as a 128 KiB writer at that rate would make it.
    size_t chunk = kChunk;
    if (hello->rateKbps > 0) {
      chunk = std::clamp<size_t>(size_t(hello->rateKbps) * 125 / 50, 1400, kPacedChunk);
    }
    wire::Pacer pacer(hello->rateKbps, start);
    s.SetWriteDeadline(end + seconds(5));
    while (Clock::now() < end && !gctx.Done()) {
      size_t sent = 0;
      while (sent < chunk) {  // the payload buffer may be shorter than a round
        auto n = s.Write(std::span<const uint8_t>(payload.data(), std::min(chunk - sent, kChunk)));
        if (!n.ok()) return;
        slot.Add(*n);
        sent += *n;
      }
      if (!pacer.Wait(static_cast<int64_t>(sent), &gctx, end)) break;
    }
    (void)s.CloseWrite();
    return;
  }

  // Upload: count until the client ends its side, then send the receipt.
  std::vector<uint8_t> rbuf(kReadBuf);
  const TimePoint start = Clock::now();
  s.SetReadDeadline(start + dur + seconds(15));
  uint64_t bytes = 0;
  // Only counted: on plain TCP the kernel drops the bytes without copying them out.
  auto* plain = dynamic_cast<TcpConn*>(&s);
  for (;;) {
    auto n = plain ? plain->Discard(rbuf) : s.Read(rbuf);
    if (!n.ok()) {
      if (!n.error().Is(kErrEOF)) return;  // reset or timed out: no receipt
      break;
    }
    bytes += *n;
    slot.Add(*n);
  }
  wire::Summary sum;
  sum.bytes = bytes;
  sum.durMs = static_cast<uint32_t>(WholeMs(Clock::now() - start));
  std::array<uint8_t, wire::kSummarySize> sb;
  wire::PutSummary(sb, sum);
  s.SetWriteDeadline(Clock::now() + seconds(10));
  if (s.Write(sb).ok()) (void)s.CloseWrite();
}

}  // namespace velmora::node
