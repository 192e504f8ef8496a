// The UDP session: one flow, a hello retransmitted up to three times, then
// numbered, time-stamped datagrams one way. Downloads yield loss, reordering
// and jitter; uploads end with the node's summary of what arrived.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "measure/sessions.h"

namespace velmora::measure::detail {
namespace {

constexpr size_t kRecvBuf = 64 * 1024;
constexpr uint32_t kDefaultUploadKbps = 50000;

// A test datagram of our download rather than an answer to the hello: the
// size we asked for, and a data header.
bool isDownloadData(uint8_t mode, const Options& o, std::span<const uint8_t> d) {
  if (mode != wire::kModeDown || d.size() == wire::kAckSize) return false;
  const size_t want = o.Payload < 32 ? 1200 : static_cast<size_t>(o.Payload);
  if (d.size() != want) return false;
  auto h = wire::ParseUdpHeader(d);
  return h.ok() && h->type == wire::kTypeData;
}

}  // namespace

const Error timeoutError = Error::Timeout();

Expected<UdpHandshake> udpHandshake(const Context& ctx, uint8_t mode, uint32_t durMs,
                                    const Options& o) {
  auto dialed = DialUdp(ctx, o.Host, o.Port);
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<UdpConn> s = std::move(dialed).value();
  if (mode == wire::kModeDown) {
    // The node starts sending right after its Ack: have a deep queue ready,
    // so bursts and scheduling hiccups at high rates are not counted as loss.
    s->SetRecvBuffer(4 << 20);
  }

  std::array<uint8_t, wire::kHelloSize> hello;
  wire::Hello h{mode, durMs, o.RateKbps, static_cast<uint32_t>(o.Payload), 0, o.TestID};
  wire::PutHello(hello, h);
  std::vector<uint8_t> buf(kRecvBuf);
  int challenges = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto w = s->Send(hello); !w.ok()) return w.error();
    s->SetReadDeadline(Clock::now() + o.Timeout);
    // Answers that do not parse count as none; keep reading until the deadline.
    bool asked = false;
    for (;;) {
      auto n = s->Recv(buf);
      if (!n.ok()) {
        if (IsTimeout(n.error())) break;  // next attempt
        return n.error();
      }
      std::span<const uint8_t> d(buf.data(), *n);
      if (isDownloadData(mode, o, d)) {
        // The node accepted and is sending, but its Ack was lost. Data must
        // not pass for an Ack (its type byte would read as "refused"): ask
        // again once, and the node repeats its Ack.
        if (!asked) {
          asked = true;
          if (auto w = s->Send(hello); !w.ok()) return w.error();
        }
        continue;
      }
      auto ack = wire::ParseAck(d);
      if (!ack.ok()) continue;
      if (ack->status == wire::kStatusVerify && d.size() >= wire::kAckSize + wire::kCookieSize &&
          challenges < 2) {
        // The node wants proof that this address is ours: echo its cookie.
        ++challenges;
        h.cookie = wire::getU64(d.data() + wire::kAckSize);
        wire::PutHello(hello, h);
        if (auto w = s->Send(hello); !w.ok()) return w.error();
        s->SetReadDeadline(Clock::now() + o.Timeout);
        continue;
      }
      if (ack->status == wire::kStatusBusy) return ErrNodeBusy;
      if (ack->status != wire::kStatusAccept) return NodeRefused(ack->status);
      s->SetReadDeadline(std::nullopt);
      return UdpHandshake{std::move(s), std::move(ack).value(), h.cookie != 0};
    }
  }
  return timeoutError;
}

Expected<wire::Ack> udpProbe(const Context& ctx, const Options& o) {
  auto h = udpHandshake(ctx, wire::kModeProbe, 1, o);
  if (!h.ok()) return h.error();
  return h->ack;
}

void UdpDownStats::Add(uint64_t seq, double transitMs) {
  if (havePrev) jitter += (std::fabs(transitMs - prevTransit) - jitter) / 16;
  if (seq <= highest && seq < prevSeq) ++reordered;
  highest = std::max(highest, seq);
  ++received;
}

void UdpDownStats::Remember(uint64_t seq, double transitMs) {
  prevSeq = seq;
  prevTransit = transitMs;
  havePrev = true;
}

void UdpDownStats::Fill(Result& r) const {
  uint64_t expected = highest + 1;
  if (expected != 0 && received > 0) {
    double loss = (static_cast<double>(expected) - static_cast<double>(received)) /
                  static_cast<double>(expected) * 100;
    r.LossPct = std::max(0.0, loss);
    r.ReorderPct = static_cast<double>(reordered) / static_cast<double>(received) * 100;
  }
  r.JitterMs = received >= 2 ? jitter : 0;
}

namespace {

// A UDP test the node has accepted, as both directions see it.
struct UdpRun {
  const Options& o;
  UdpConn& s;
  bool verified;  // the node asked for proof of our address
  Buckets& buckets;
  TimePoint start;
  ProgressWatch* progress;  // null without a progress callback
  const Context& ctx;       // a cancel ends the transfer early
};

// Download: count what arrives until the end datagram (or the time is up).
void udpDownload(const UdpRun& run, Result& r) {
  const Options& o = run.o;
  UdpConn& s = run.s;
  Buckets& buckets = run.buckets;
  const TimePoint start = run.start;
  // Datagrams are taken in batches; the kernel's arrival stamp of each one
  // keeps the transit times (and so the jitter) exact.
  constexpr size_t kBatch = 32;
  const size_t slot = std::max<size_t>(2048, static_cast<size_t>(o.Payload));
  std::vector<uint8_t> store(kBatch * slot);
  std::array<std::span<uint8_t>, kBatch> bufs;
  for (size_t i = 0; i < kBatch; ++i) bufs[i] = std::span<uint8_t>(store.data() + i * slot, slot);
  std::array<size_t, kBatch> lens{};
  std::array<int64_t, kBatch> arrived{};
  s.EnableTimestamps();
  UdpDownStats st;
  int64_t bytes = 0;
  TimePoint now = start;
  const TimePoint last = start + o.Dur + seconds(3);
  // A node that asked for proof of our address also wants to hear that we
  // are still here: an "alive" datagram every 250 ms keeps its stream going.
  const bool alive = run.verified;
  std::array<uint8_t, wire::kUdpHeaderSize> aliveDgram;
  TimePoint nextAlive = start;
  bool done = false;
  s.BindContext(&run.ctx);
  while (!done && !run.ctx.Done()) {
    if (alive && Clock::now() >= nextAlive) {
      wire::PutUdpHeader(aliveDgram, wire::kTypeAlive, st.received,
                         static_cast<uint64_t>(UnixNanos()));
      (void)s.Send(aliveDgram);
      nextAlive = Clock::now() + milliseconds(250);
    }
    s.SetReadDeadline(alive ? std::min(last, nextAlive) : last);
    auto got = s.RecvBatch(bufs, lens, arrived);
    now = Clock::now();
    if (!got.ok()) {
      if (alive && IsTimeout(got.error()) && now < last) continue;
      break;
    }
    for (size_t i = 0; i < *got && !done; ++i) {
      auto h = wire::ParseUdpHeader(std::span<const uint8_t>(bufs[i].data(), lens[i]));
      if (!h.ok()) continue;
      if (h->type == wire::kTypeEnd) {
        // Fold the end's number in, so missing tail datagrams count as lost.
        st.highest = std::max(st.highest, h->seq);
        done = true;
        break;
      }
      if (h->type != wire::kTypeData) continue;
      buckets.Add(start, now, static_cast<int64_t>(lens[i]));
      bytes += static_cast<int64_t>(lens[i]);
      double transit = static_cast<double>(arrived[i] - static_cast<int64_t>(h->sendNanos)) / 1e6;
      st.Add(h->seq, transit);
      if (now > start + o.Dur + milliseconds(500)) {
        done = true;
        break;
      }
      st.Remember(h->seq, transit);
    }
  }
  s.BindContext(nullptr);
  if (run.progress) run.progress->Stop();
  Duration elapsed = now - start;
  r.Bytes = bytes;
  if (elapsed > Duration::zero()) r.Mbps = static_cast<double>(bytes) * 8 / Seconds(elapsed) / 1e6;
  r.Samples = toSamples(buckets, elapsed);
  st.Fill(r);
}

}  // namespace

std::vector<Sample> receivedSamples(const wire::ReceiveCounts& c) {
  std::vector<Sample> out;
  const uint32_t per = c.intervalMs / wire::kReceiveIntervalMs;  // 100 ms samples an interval
  if (per == 0) return out;
  out.reserve(c.bytes.size() * per);
  for (uint32_t b : c.bytes) {
    const double mbps = static_cast<double>(b) * 8 / (c.intervalMs / 1000.0) / 1e6;
    for (uint32_t k = 0; k < per; ++k)
      out.push_back({static_cast<int>(out.size()) * static_cast<int>(wire::kReceiveIntervalMs),
                     Round2(mbps)});
  }
  return out;
}

namespace {

// Upload: paced datagrams, then the node's summary of what reached it.
void udpUpload(const UdpRun& run, Result& r) {
  const Options& o = run.o;
  UdpConn& s = run.s;
  Buckets& buckets = run.buckets;
  const TimePoint start = run.start;
  // Datagrams whose header is rewritten in place.
  const uint32_t rate = o.RateKbps != 0 ? o.RateKbps : kDefaultUploadKbps;
  const size_t size = o.Payload < 32 ? 1200 : static_cast<size_t>(o.Payload);
  std::vector<uint8_t> buf(std::max(size, wire::kUdpHeaderSize));
  wire::Pacer pacer(rate, Clock::now());
  const TimePoint end = start + o.Dur;
  uint64_t sent = 0;
  int64_t sentBytes = 0;
  while (Clock::now() < end && !run.ctx.Done()) {
    wire::PutUdpHeader(buf, wire::kTypeData, sent, static_cast<uint64_t>(UnixNanos()));
    auto n = s.Send(buf);
    if (!n.ok()) break;
    const TimePoint now = Clock::now();
    buckets.Add(start, now, static_cast<int64_t>(*n));
    pacer.WaitAt(static_cast<int64_t>(*n), now, &run.ctx, end);
    ++sent;
    sentBytes += static_cast<int64_t>(*n);
  }

  std::array<uint8_t, wire::kUdpHeaderSize> endDgram;
  wire::PutUdpHeader(endDgram, wire::kTypeEnd, sent, static_cast<uint64_t>(UnixNanos()));
  wire::Summary sum;
  std::optional<wire::ReceiveCounts> counts;
  std::vector<uint8_t> rbuf(kRecvBuf);
  // A stopped run asks once and briefly: the user is waiting.
  const bool stopped = run.ctx.Done();
  for (int attempt = 0; attempt < (stopped ? 1 : 3); ++attempt) {
    (void)s.Send(endDgram);
    s.SetReadDeadline(Clock::now() + (stopped ? milliseconds(500) : seconds(2)));
    auto n = s.Recv(rbuf);
    if (!n.ok()) continue;
    auto h = wire::ParseUdpHeader(std::span<const uint8_t>(rbuf.data(), *n));
    if (!h.ok() || h->type != wire::kTypeSummary) continue;
    if (*n >= wire::kUdpSummarySize) {
      auto p = wire::ParseSummary(
          std::span<const uint8_t>(rbuf.data() + wire::kUdpHeaderSize, wire::kSummarySize));
      if (p.ok()) sum = *p;
      counts = wire::ParseReceiveCounts(std::span<const uint8_t>(
          rbuf.data() + wire::kUdpSummarySize, *n - wire::kUdpSummarySize));
    }
    break;
  }
  if (run.progress) run.progress->Stop();
  Duration elapsed = Clock::now() - start;

  r.Bytes =
      static_cast<int64_t>(std::min<uint64_t>(sum.bytes, uint64_t{1} << 50));  // a peer's number
  if (r.Bytes == 0) {
    r.Bytes = sentBytes;
    r.Err = "节点未回传上行汇总，数值为客户端发送量（可能高于实际到达量）";
  }
  Duration dur = sum.durMs != 0 ? Duration(milliseconds(sum.durMs)) : elapsed;
  if (dur > Duration::zero()) r.Mbps = static_cast<double>(r.Bytes) * 8 / Seconds(dur) / 1e6;
  if (sent > 0 && sum.packets != 0) {
    r.LossPct = std::max(0.0, (static_cast<double>(sent) - static_cast<double>(sum.packets)) /
                                  static_cast<double>(sent) * 100);
  }
  // The series is what reached the node where it says so (a throttle on the
  // way shows its shape there), else when this machine's datagrams left.
  r.Samples = counts ? receivedSamples(*counts) : toSamples(buckets, dur);
}

}  // namespace

Result throughputUDP(const Context& ctx, const Options& o) {
  Result r = startResult(o);
  r.Proto = "udp";
  r.Streams = 1;
  const bool up = o.Dir == "up";
  auto hs = udpHandshake(ctx, up ? wire::kModeUp : wire::kModeDown,
                         static_cast<uint32_t>(WholeMs(o.Dur)), o);
  if (!hs.ok()) {
    failResult(r, hs.error());
    r.Interrupted = ctx.Done();
    return r;
  }
  r.Reach = Reach::kOk;
  r.ObservedPort = hs->ack.observedPort;
  r.NodeID = hs->ack.nodeId;

  Buckets buckets(o.Dur);
  const TimePoint start = Clock::now();
  auto progress = watchProgress(buckets, start, o.Dur, o.OnProgress);
  const UdpRun run{o, *hs->conn, hs->verified, buckets, start, progress.get(), ctx};
  if (up) {
    udpUpload(run, r);
  } else {
    udpDownload(run, r);
  }
  r.Interrupted = ctx.Done() && Clock::now() - start < o.Dur;
  return r;
}

}  // namespace velmora::measure::detail
