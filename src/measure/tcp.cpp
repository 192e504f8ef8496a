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

// A paced download's read buffer holds a little more than a paced node's
// round of writes (the bytes of 20 ms, at most 256 KiB), so a read that
// leaves the socket empty shows it by coming back short.
constexpr size_t kReadBuf = 384 * 1024, kUnpacedReadBuf = 128 * 1024, kMinReadBuf = 16 * 1024;
constexpr uint64_t kReadBufUs = 25000;
// The kernel's queue of bytes not yet sent, for an upload: short, so that a
// write completes about when its bytes leave. Where the series comes from
// what the node acknowledged instead, the queue only has to outlast the
// writer's wake-ups: the bytes of kUnsentTime at the rate the path
// delivers, which spares a fast stream a wake-up every 16 KiB and ends the
// test with at most that much still to drain.
constexpr int kUnsentLimit = 16 * 1024, kMaxUnsentLimit = 4 << 20;
constexpr Duration kUnsentTime = milliseconds(10);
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

namespace {

constexpr Duration kSample = milliseconds(100);
// Until the first delivery, a reading this often places the series' origin.
constexpr Duration kFirstDeliveryPoll = milliseconds(1);

int64_t UsSince(TimePoint origin, TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

}  // namespace

TimePoint StreamCounts::Next() const {
  TimePoint t = TimePoint::max();
  if (delivered) t = std::min(t, delivered->Next(i));
  if (onWire) t = std::min(t, onWire->Next(i));
  return t;
}

void StreamCounts::Tick(TimePoint now) {
  if (delivered && now >= delivered->Next(i)) delivered->Read(i, now);
  if (onWire && now >= onWire->Next(i)) onWire->Read(i, now);
}

void StreamCounts::Finish(int64_t written) {
  const TimePoint now = Clock::now();
  if (delivered) delivered->Read(i, now, written);
  if (onWire) onWire->Read(i, now);
}

namespace {

// A read or write that would wait past the next tick of counts waits until
// the tick instead (plain TCP only: a timed-out TLS write could not resume).
// The deadline to set, and whether it is the tick's.
std::pair<TimePoint, bool> untilTick(const StreamCounts* counts, TimePoint limit) {
  if (counts == nullptr || !counts->any()) return {limit, false};
  const TimePoint next = counts->Next();
  return next < limit ? std::pair{next, true} : std::pair{limit, false};
}

// Follows the delivery rate with the unsent limit (see kUnsentLimit), in
// steps of at least half or double, so it is set a few times per test.
void resizeUnsent(TcpConn& tcp, int& current, double rate) {
  const double want = std::clamp(rate * Seconds(kUnsentTime), static_cast<double>(kUnsentLimit),
                                 static_cast<double>(kMaxUnsentLimit));
  if (want < current * 2.0 && want > current / 2.0) return;
  current = static_cast<int>(want);
  tcp.LimitUnsent(current);
}

}  // namespace

size_t readBufferSize(uint32_t rateKbps, uint32_t rttUs) {
  if (rateKbps == 0) return kUnpacedReadBuf;
  const uint64_t us = std::max<uint64_t>(rttUs, kReadBufUs);
  const uint64_t bytes = uint64_t{rateKbps} * 125 * us / 1000000;
  return static_cast<size_t>(std::clamp<uint64_t>(bytes, kMinReadBuf, kReadBuf));
}

namespace {

// Binds a run's context to a stream for the guard's life: a cancel ends the
// stream's waits at once.
class Bound {
 public:
  Bound(Stream& s, const Context* ctx) : s_(s) { s_.BindContext(ctx); }
  ~Bound() { s_.BindContext(nullptr); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

 private:
  Stream& s_;
};

}  // namespace

void readInto(Stream& c, Buckets& b, TimePoint start, Duration dur, StreamCounts* counts,
              uint32_t rateKbps, const Context* ctx) {
  const Bound bound(c, ctx);
  uint32_t rttUs = 0;
  if (TcpConn* tcp = c.Tcp(); tcp && rateKbps != 0) {
    if (auto k = ReadKernelCounters(tcp->fd())) rttUs = k->rttUs;
  }
  // Left unfilled: a slow stream's reads touch only the pages they use.
  const size_t size = readBufferSize(rateKbps, rttUs);
  std::unique_ptr<uint8_t[]> store(new uint8_t[size]);
  const std::span<uint8_t> buf(store.get(), size);
  const TimePoint limit = start + dur + seconds(5);
  // On plain TCP, a read that left the socket empty is followed by a wait
  // rather than a read that would only find it still empty.
  auto* plain = dynamic_cast<TcpConn*>(&c);
  bool drained = false;
  for (;;) {
    auto [deadline, tick] = untilTick(counts, limit);
    Expected<size_t> n = size_t{0};
    if (plain && drained) {
      if (auto st = WaitReady(plain->fd(), kWaitRead, deadline, ctx); !st) n = st.error();
    }
    if (n.ok()) {
      c.SetReadDeadline(deadline);
      // The payload is only counted: on plain TCP the kernel drops it
      // without copying it out.
      n = plain ? plain->Discard(buf) : c.Read(buf);
    }
    TimePoint now = Clock::now();
    if (!n.ok()) {
      if (tick && IsTimeout(n.error())) {
        counts->Tick(now);
        drained = false;
        continue;
      }
      return;
    }
    drained = *n < buf.size();
    b.Add(start, now, static_cast<int64_t>(*n));
    if (counts) counts->Tick(now);
    if (now - start > dur) return;
  }
}

int64_t writeFrom(Stream& c, Buckets& b, TimePoint start, Duration dur,
                  std::span<const uint8_t> buf, uint32_t rateKbps, bool count, StreamCounts* counts,
                  const Context* ctx) {
  const Bound bound(c, ctx);
  auto stopped = [ctx] { return ctx != nullptr && ctx->Done(); };
  int64_t written = 0;
  // A short kernel queue makes a write complete about when its bytes leave,
  // so the 100 ms series follows the wire rather than the socket buffer.
  TcpConn* tcp = c.Tcp();
  if (tcp) tcp->LimitUnsent(kUnsentLimit);  // TLS too: its socket
  int unsent = kUnsentLimit;
  wire::Pacer pacer(rateKbps, Clock::now());
  const TimePoint end = start + dur, limit = end + seconds(5);
  c.SetWriteDeadline(limit);
  if (counts && !counts->any()) counts = nullptr;
  while (Clock::now() < end && !stopped()) {
    // The whole buffer goes out each round; each piece the socket takes is
    // counted when it completes.
    for (size_t off = 0; off < buf.size();) {
      auto [deadline, tick] = untilTick(counts, limit);
      if (counts) c.SetWriteDeadline(deadline);
      auto n = c.WriteSome(buf.subspan(off));
      const TimePoint now = Clock::now();
      if (!n.ok()) {
        if (tick && IsTimeout(n.error())) {
          counts->Tick(now);
          continue;
        }
        // A stopped upload still ends cleanly, so the node's receipt of
        // what it got comes back.
        if (stopped()) (void)c.CloseWrite();
        return written;
      }
      if (count) b.Add(start, now, static_cast<int64_t>(*n));
      if (counts) {
        counts->Tick(now);
        if (tcp && counts->delivered) resizeUnsent(*tcp, unsent, counts->DeliveryRate());
      }
      written += static_cast<int64_t>(*n);
      off += *n;
    }
    TimePoint now = Clock::now();
    const TimePoint wake = now + pacer.Sleep(static_cast<int64_t>(buf.size()), now);
    // A long pacing sleep is cut at the counters' ticks.
    while (now < wake && now < end && !stopped()) {
      TimePoint until = std::min(wake, end);
      if (counts) until = std::min(until, counts->Next());
      if (until > now) {
        if (ctx != nullptr) {
          (void)ctx->SleepFor(until - now);
        } else {
          std::this_thread::sleep_until(until);
        }
      }
      now = Clock::now();
      if (counts) counts->Tick(now);
    }
  }
  (void)c.CloseWrite();
  return written;
}

std::unique_ptr<DeliveredCounter> DeliveredCounter::Start(const std::vector<Stream*>& streams,
                                                          Buckets& b, TimePoint start,
                                                          Reader read) {
  if (read == nullptr) read = platform::ReadBytesAcked;
  std::vector<PerStream> per;
  const TimePoint now = Clock::now();
  for (Stream* s : streams) {
    auto* tcp = dynamic_cast<TcpConn*>(s);
    if (tcp == nullptr) return nullptr;
    auto acked = read(tcp->fd());
    if (!acked) return nullptr;
    // The hello went before the transfer began.
    per.push_back({tcp->fd(), *acked, *acked, now});
  }
  return std::unique_ptr<DeliveredCounter>(new DeliveredCounter(std::move(per), b, start, read));
}

std::optional<TimePoint> DeliveredCounter::origin() const {
  const int64_t o = origin_.load(std::memory_order_acquire);
  if (o == kNoOrigin) return std::nullopt;
  return TimePoint(Duration(o));
}

TimePoint DeliveredCounter::Next(size_t i) const {
  const PerStream& s = s_[i];
  const auto org = origin();
  if (!org) return s.prev + kFirstDeliveryPoll;
  // The first sample edge after the last reading.
  const int64_t k = s.prev < *org ? 1 : (s.prev - *org) / kSample + 1;
  return *org + kSample * k;
}

void DeliveredCounter::Read(size_t i, TimePoint now, int64_t written) {
  PerStream& s = s_[i];
  const auto org = origin();
  const TimePoint origin = org.value_or(start_);
  // The kernel only says the bytes arrived after the last reading: they are
  // spread over the gap since then.
  const TimePoint from = org ? std::max(s.prev, *org) : now;
  s.prev = now;
  auto acked = read_(s.fd);
  if (!acked) return;
  if (written >= 0) {
    // Bring back a FIN counted by an earlier reading too.
    *acked = std::min(*acked, s.base + static_cast<uint64_t>(written));
    if (*acked < s.last) {
      b_.Add(origin, now, -static_cast<int64_t>(s.last - *acked));
      s.last = *acked;
    }
  }
  if (org && now - from >= kSample / 2) {
    s.rate = static_cast<double>(*acked - std::min(*acked, s.last)) / Seconds(now - from);
  }
  if (*acked <= s.last) return;
  b_.Spread(UsSince(origin, from), UsSince(origin, now), static_cast<int64_t>(*acked - s.last));
  s.last = *acked;
  if (!org) {
    int64_t none = kNoOrigin;
    origin_.compare_exchange_strong(none, now.time_since_epoch().count(),
                                    std::memory_order_acq_rel);
  }
}

wire::Summary readSummary(Stream& c, StreamCounts* counts, Duration wait) {
  const TimePoint limit = Clock::now() + wait;
  std::array<uint8_t, wire::kSummarySize> buf;
  for (size_t got = 0; got < buf.size();) {
    auto [deadline, tick] = untilTick(counts, limit);
    c.SetReadDeadline(deadline);
    auto n = c.Read(std::span<uint8_t>(buf).subspan(got));
    if (!n.ok()) {
      if (tick && IsTimeout(n.error())) {
        counts->Tick(Clock::now());
        continue;
      }
      return {};
    }
    if (*n == 0) return {};
    got += *n;
  }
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
  // The series on the wire is only taken on a long path, and the smallest
  // round trip only shrinks: one already short after the handshake decides
  // now, and a short-path download reads no counters at all.
  if (auto* tcp = dynamic_cast<TcpConn*>(conns[0].c.get())) {
    auto counters = ReadKernelCounters(tcp->fd());
    if (counters && counters->minRttUs > 0 && counters->minRttUs < kLongPathUs) return k;
  }
  k.onWire =
      DeliveredCounter::Start(streams, wireBuckets, start,
                              up ? platform::ReadBytesDeliveredSacked : platform::ReadBytesArrived);
  return k;
}

// What each stream of an upload reported.
struct PerStream {
  explicit PerStream(size_t n) : summaries(n), stats(n), written(n), minRttUs(n) {}
  std::vector<wire::Summary> summaries;  // the node's
  std::vector<std::optional<TCPStat>> stats;
  std::vector<int64_t> written;
  std::vector<uint32_t> minRttUs;  // of the streams the counts read; 0 unknown
};

// Moves the test's bytes, one thread per stream (one stream on the caller's),
// until its time is up. Each stream reads its own kernel counts as it goes and
// takes their last reading before it closes.
// A stopped run waits this long for the node's receipt of an upload.
constexpr Duration kStoppedSummaryWait = milliseconds(500);

void runStreams(const Context& ctx, std::vector<Conn>& conns, const Options& o, bool up,
                Buckets& buckets, TimePoint start, const KernelCounts& k, PerStream& per) {
  // One random payload serves every upload stream: they only read it.
  std::vector<uint8_t> payload;
  if (up) {
    payload.resize(static_cast<size_t>(o.Payload));
    (void)CryptoRandom(payload);  // any content will do if the source fails
  }
  auto stream = [&](size_t i) {
    Stream& s = *conns[i].c;
    StreamCounts counts{k.delivered.get(), k.onWire.get(), i};
    if (up) {
      per.written[i] =
          writeFrom(s, buckets, start, o.Dur, payload, o.RateKbps, !k.delivered, &counts, &ctx);
      per.summaries[i] = readSummary(s, &counts, ctx.Done() ? kStoppedSummaryWait : seconds(10));
      // Read before close, so the counters cover the whole upload.
      per.stats[i] = tcpStat(s);
    } else {
      readInto(s, buckets, start, o.Dur, &counts, o.RateKbps, &ctx);
    }
    if (counts.any()) {
      counts.Finish(up ? per.written[i] : -1);
      if (auto* tcp = s.Tcp()) {
        if (auto c = ReadKernelCounters(tcp->fd())) per.minRttUs[i] = c->minRttUs;
      }
    }
    s.Close();
  };
  // A single stream runs on the caller's thread: a thread of its own (its
  // stack, its allocator arena) would cost more than a slow test's reads.
  if (conns.size() == 1) {
    stream(0);
    return;
  }
  std::vector<std::thread> tasks;
  tasks.reserve(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) tasks.emplace_back(stream, i);
  for (auto& t : tasks) t.join();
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
    r.Interrupted = ctx.Done();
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
  runStreams(ctx, conns, o, up, buckets, start, counts, per);
  // Whether the path is long: its lumps matter where a round trip is a good
  // part of a sample; on a short path the bytes read or acknowledged are the
  // finer series.
  const bool longPath = counts.onWire && per.minRttUs[0] >= kLongPathUs;
  if (progress) progress->Stop();

  Duration elapsed = Clock::now() - start;
  r.Interrupted = ctx.Done() && elapsed < o.Dur;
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
