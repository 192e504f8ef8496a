// The framed TCP session: N parallel connections, each dressed (prelude,
// TLS), introduced by a hello and accepted by the node, then carrying raw
// payload one way for the planned duration.
#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "measure/sessions.h"
#include "measure/tcpinfo_v0.h"
#include "measure/tcpstat.h"
#include "platform/tcpinfo.h"
#include "tls/random.h"
#include "tls/tls.h"

namespace velmora::measure::detail {
namespace {

constexpr size_t kReadBuf = 256 * 1024;
constexpr int kUnsentLimit = 16 * 1024;
// A round trip from which the series is counted on the wire (a fifth of a sample).
constexpr uint32_t kLongPathUs = 20000;
// Byte counts a node reports are clamped to this (1 PiB) before any sum.
constexpr uint64_t kMaxPeerBytes = uint64_t{1} << 50;

// What went wrong once the connection stood: the peer held it without a word,
// or closed, reset or spoke something else. Either way the port carried no
// node; a cancelled run stays what it was.
Error peerFailure(const Context& ctx, const Error& err) {
  if (ctx.Done()) return err;
  const Error& kind = IsTimeout(err) || err.Is(kErrDeadlineExceeded) ? ErrPeerSilent : ErrNotNode;
  return Error::WithCause(kind.text() + "（" + err.text() + "）", kind);
}

}  // namespace

Expected<Conn> tcpHandshake(const Context& ctx, uint8_t mode, uint32_t durMs, uint32_t stream,
                            const Options& o) {
  auto dialed = DialTcp(ctx, o.Host, o.Port, o.Timeout);
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<TcpConn> raw = std::move(dialed).value();

  if (o.RDP && o.TLS) {
    raw->SetDeadline(Clock::now() + o.Timeout);
    if (auto w = raw->Write(wire::kRdpPrelude); !w.ok()) return w.error();
    std::array<uint8_t, wire::kRdpPrelude.size()> reply;
    if (auto st = ReadFull(*raw, reply); !st) {
      return Error::Wrap("measure: RDP 协商无回应", st.error());
    }
  }

  std::unique_ptr<Stream> s;
  if (o.TLS) {
    auto tls = TlsConn::Client(std::move(raw), *o.TLS, ctx, Clock::now() + o.Timeout);
    if (!tls.ok()) return Error::Wrap("measure: TLS handshake", tls.error());
    s = std::move(tls).value();
  } else {
    s = std::move(raw);
  }

  s->SetDeadline(Clock::now() + o.Timeout);
  auto ack = introduce(ctx, *s, mode, durMs, stream, o);
  if (!ack.ok()) return ack.error();
  s->SetDeadline(std::nullopt);
  return Conn{std::move(s), std::move(ack).value()};
}

Expected<wire::Ack> introduce(const Context& ctx, Stream& s, uint8_t mode, uint32_t durMs,
                              uint32_t stream, const Options& o) {
  std::array<uint8_t, wire::kHelloSize> hello;
  wire::PutHello(hello,
                 {mode, durMs, o.RateKbps, static_cast<uint32_t>(o.Payload), stream, o.TestID});
  if (auto w = s.Write(hello); !w.ok()) return peerFailure(ctx, w.error());

  std::array<uint8_t, wire::kAckSize> buf;
  if (auto st = ReadFull(s, buf); !st) return peerFailure(ctx, st.error());
  auto ack = wire::ParseAck(buf);
  if (!ack.ok()) {
    return Error::WithCause(ErrNotNode.text() + "（" + ack.error().text() + "）", ErrNotNode);
  }
  if (ack->status == wire::kStatusBusy) return ErrNodeBusy;
  if (ack->status != wire::kStatusAccept) return NodeRefused(ack->status);
  return ack;
}

void readInto(Stream& c, Buckets& b, TimePoint start, Duration dur) {
  std::vector<uint8_t> buf(kReadBuf);
  c.SetReadDeadline(start + dur + seconds(5));
  for (;;) {
    auto n = c.Read(buf);
    TimePoint now = Clock::now();
    if (!n.ok()) return;
    b.Add(start, now, static_cast<int64_t>(*n));
    if (now - start > dur) return;
  }
}

int64_t writeFrom(Stream& c, Buckets& b, TimePoint start, Duration dur, int size, uint32_t rateKbps,
                  bool count) {
  int64_t written = 0;
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  (void)CryptoRandom(buf);  // any content will do if the source fails
  // A short kernel queue makes a write complete about when its bytes leave,
  // so the 100 ms series follows the wire rather than the socket buffer.
  if (TcpConn* tcp = c.Tcp()) tcp->LimitUnsent(kUnsentLimit);  // TLS too: its socket
  wire::Pacer pacer(rateKbps, Clock::now());
  const TimePoint end = start + dur;
  c.SetWriteDeadline(end + seconds(5));
  while (Clock::now() < end) {
    // The whole buffer goes out each round; each piece the socket takes is
    // counted when it completes.
    for (size_t off = 0; off < buf.size();) {
      auto n = c.WriteSome(std::span<const uint8_t>(buf).subspan(off));
      if (!n.ok()) return written;
      if (count) b.Add(start, Clock::now(), static_cast<int64_t>(*n));
      written += static_cast<int64_t>(*n);
      off += *n;
    }
    pacer.Wait(static_cast<int64_t>(buf.size()), nullptr, end);
  }
  (void)c.CloseWrite();
  return written;
}

std::unique_ptr<DeliveredCounter> DeliveredCounter::Start(const std::vector<Stream*>& streams,
                                                          Buckets& b, TimePoint start,
                                                          Reader read) {
  if (read == nullptr) read = platform::ReadBytesAcked;
  std::vector<int> fds;
  std::vector<uint64_t> base;
  for (Stream* s : streams) {
    auto* tcp = dynamic_cast<TcpConn*>(s);
    if (tcp == nullptr) return nullptr;
    auto acked = read(tcp->fd());
    if (!acked) return nullptr;
    fds.push_back(tcp->fd());
    base.push_back(*acked);  // the hello went before the transfer began
  }
  return std::unique_ptr<DeliveredCounter>(
      new DeliveredCounter(std::move(fds), std::move(base), b, start, read));
}

DeliveredCounter::DeliveredCounter(std::vector<int> fds, std::vector<uint64_t> base, Buckets& b,
                                   TimePoint start, Reader read)
    : fds_(std::move(fds)), base_(base), last_(std::move(base)), b_(b), start_(start), read_(read) {
  thread_ = std::thread([this] {
    // 10 ms keeps the slot of a byte within a tenth of its 100 ms sample;
    // until the first delivery is seen, 1 ms places the series' origin.
    TimePoint next = Clock::now() + milliseconds(1);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
      }
      poll();
      const auto every = origin_ ? milliseconds(10) : milliseconds(1);
      next += every;
      if (TimePoint now = Clock::now(); next <= now) next = now + every;
    }
  });
}

namespace {
int64_t UsSince(TimePoint origin, TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}
}  // namespace

void DeliveredCounter::poll(const std::vector<int64_t>* written) {
  const TimePoint now = Clock::now();
  const TimePoint origin = origin_.value_or(start_);
  // The kernel only says the bytes arrived after the last reading; a reading
  // that comes late (a busy machine) spreads them over the gap instead of
  // piling them into the sample it landed in.
  const TimePoint from = origin_ ? std::max(prev_, origin) : now;
  bool delivered = false;
  for (size_t i = 0; i < fds_.size(); ++i) {
    auto acked = read_(fds_[i]);
    if (!acked) continue;
    if (written && i < written->size()) {
      // Bring back a FIN counted by an earlier reading too.
      *acked =
          std::min(*acked, base_[i] + static_cast<uint64_t>(std::max<int64_t>((*written)[i], 0)));
      if (*acked < last_[i]) {
        b_.Add(origin, now, -static_cast<int64_t>(last_[i] - *acked));
        last_[i] = *acked;
      }
    }
    if (*acked <= last_[i]) continue;
    b_.Spread(UsSince(origin, from), UsSince(origin, now), static_cast<int64_t>(*acked - last_[i]));
    last_[i] = *acked;
    delivered = true;
  }
  prev_ = now;
  if (delivered && !origin_) origin_ = now;
}

void DeliveredCounter::Stop(const std::vector<int64_t>* written) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  poll(written);
}

wire::Summary readSummary(Stream& c) {
  c.SetReadDeadline(Clock::now() + seconds(10));
  std::array<uint8_t, wire::kSummarySize> buf;
  if (!ReadFull(c, buf)) return {};
  auto s = wire::ParseSummary(buf);
  return s.ok() ? *s : wire::Summary{};
}

namespace {

// Opens the o.Streams connections of one test; on a failure the ones already
// open are closed.
Expected<std::vector<Conn>> openStreams(const Context& ctx, uint8_t mode, uint32_t durMs,
                                        const Options& o) {
  std::vector<Conn> conns;
  conns.reserve(static_cast<size_t>(o.Streams));
  for (int i = 0; i < o.Streams; ++i) {
    auto c = tcpHandshake(ctx, mode, durMs, static_cast<uint32_t>(i), o);
    if (!c.ok()) return c.error();
    conns.push_back(std::move(c).value());
  }
  return conns;
}

// The kernel's counts over a test's streams. onWire: what crossed the path,
// counted in segments; after a loss the reader (and the cumulative ack) get
// nothing until the gap is filled and then everything at once, lumps of a
// round trip that a long path turns into whole zero samples. delivered (an
// upload only): what the node acknowledged. Either is null when the system
// cannot read it.
struct KernelCounts {
  std::unique_ptr<DeliveredCounter> delivered, onWire;
};

KernelCounts startCounts(std::vector<Conn>& conns, bool up, Buckets& buckets, Buckets& wireBuckets,
                         TimePoint start) {
  KernelCounts k;
  std::vector<Stream*> streams;
  for (auto& c : conns) streams.push_back(c.c.get());
  if (up) k.delivered = DeliveredCounter::Start(streams, buckets, start);
  k.onWire =
      DeliveredCounter::Start(streams, wireBuckets, start,
                              up ? platform::ReadBytesDeliveredSacked : platform::ReadBytesArrived);
  return k;
}

// What each stream of an upload reported.
struct PerStream {
  explicit PerStream(size_t n) : summaries(n), stats(n), written(n) {}
  std::vector<wire::Summary> summaries;  // the node's
  std::vector<std::optional<TCPStat>> stats;
  std::vector<int64_t> written;
};

// Moves the test's bytes, one thread per stream, until its time is up.
void runStreams(std::vector<Conn>& conns, const Options& o, bool up, Buckets& buckets,
                TimePoint start, const KernelCounts& k, PerStream& per) {
  std::vector<std::thread> tasks;
  tasks.reserve(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    tasks.emplace_back([&, i] {
      Stream& s = *conns[i].c;
      if (up) {
        per.written[i] = writeFrom(s, buckets, start, o.Dur, o.Payload, o.RateKbps, !k.delivered);
        per.summaries[i] = readSummary(s);
        // Read before close, so the counters cover the whole upload.
        per.stats[i] = tcpStat(s);
        // The delivered counts close their streams after their last reading.
        if (k.delivered || k.onWire) return;
      } else {
        readInto(s, buckets, start, o.Dur);
        // The arrival count reads the socket until it stops.
        if (k.onWire) return;
      }
      s.Close();
    });
  }
  for (auto& t : tasks) t.join();
}

// Takes the counts' last readings and closes the streams they kept open.
// Whether the path is long: its lumps matter where a round trip is a good
// part of a sample; on a short path the bytes read or acknowledged are the
// finer series.
bool stopCounts(std::vector<Conn>& conns, KernelCounts& k, const PerStream& per) {
  bool longPath = false;
  if (auto* tcp = dynamic_cast<TcpConn*>(conns[0].c.get()); tcp && k.onWire) {
    auto counters = ReadKernelCounters(tcp->fd());
    longPath = counters && counters->minRttUs >= kLongPathUs;
  }
  if (k.onWire) k.onWire->Stop();
  if (k.delivered) k.delivered->Stop(&per.written);
  if (k.delivered || k.onWire) {
    for (auto& c : conns) c.c->Close();
  }
  return longPath;
}

// An upload's total and time are the node's when it counted any, and its
// TCP counters the streams' merged.
void finishUpload(Result& r, const PerStream& per, int64_t& total, Duration& elapsed) {
  uint64_t nodeBytes = 0;
  uint32_t nodeMs = 0;
  for (const auto& s : per.summaries) {
    nodeBytes += std::min(s.bytes, kMaxPeerBytes);  // a peer's number: no overflow below
    nodeMs = std::max(nodeMs, s.durMs);
  }
  if (nodeBytes > 0) {
    total = static_cast<int64_t>(nodeBytes);
    if (nodeMs > 0) elapsed = milliseconds(nodeMs);
  }
  TCPStat merged;
  for (const auto& st : per.stats) {
    if (st) merge(merged, *st);
  }
  if (merged.Streams > 0) {
    if (merged.BytesOut == 0) merged.BytesOut = static_cast<uint64_t>(total);
    r.TCP = std::make_shared<const TCPStat>(merged);
  }
}

}  // namespace

Result throughputTCP(const Context& ctx, const Options& o) {
  Result r = startResult(o);
  const bool up = o.Dir == "up";
  const uint8_t mode = up ? wire::kModeUp : wire::kModeDown;
  auto opened = openStreams(ctx, mode, static_cast<uint32_t>(WholeMs(o.Dur)), o);
  if (!opened.ok()) {
    failResult(r, opened.error());
    return r;
  }
  std::vector<Conn> conns = std::move(opened).value();
  r.Reach = Reach::kOk;
  r.ObservedPort = conns[0].ack.observedPort;
  r.NodeID = conns[0].ack.nodeId;

  Buckets buckets(o.Dur);
  Buckets wireBuckets(o.Dur);  // the series of what crossed the path (see KernelCounts)
  PerStream per(conns.size());
  const TimePoint start = Clock::now();
  auto progress = watchProgress(buckets, start, o.Dur, o.OnProgress);
  KernelCounts counts = startCounts(conns, up, buckets, wireBuckets, start);
  runStreams(conns, o, up, buckets, start, counts, per);
  const bool longPath = stopCounts(conns, counts, per);
  if (progress) progress->Stop();

  Duration elapsed = Clock::now() - start;
  int64_t total = buckets.Total();
  if (up) finishUpload(r, per, total, elapsed);
  r.Bytes = total;
  if (elapsed > Duration::zero()) {
    r.Mbps = static_cast<double>(total) * 8 / Seconds(elapsed) / 1e6;
  }
  // The test's total stays the bytes read or acknowledged.
  r.Samples = toSamples(longPath && wireBuckets.Total() > 0 ? wireBuckets : buckets, elapsed);
  return r;
}

}  // namespace velmora::measure::detail
