// The session kinds behind Throughput and Probe. Internal to the engine;
// exposed in a header so tests can drive the pieces directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/net.h"
#include "measure/buckets.h"
#include "measure/measure.h"
#include "wire/wire.h"

namespace velmora::measure {

// Fills in the defaults of every unset field (see Options).
void applyDefaults(Options& o);
// "host:port" of the test, brackets around an IPv6 host.
std::string addr(const Options& o);
// The Reach of a test that ended with err (none: ok).
Reach classify(const std::optional<Error>& err);
bool isTimeout(const Error& err);

}  // namespace velmora::measure

namespace velmora::measure::detail {

struct StreamCounts;

// One open stream of a test and the node's Ack for it.
struct Conn {
  std::unique_ptr<Stream> c;
  wire::Ack ack;
};

// Connects, dresses (prelude, TLS), sends the hello and reads the Ack. On
// success the connection has no deadline and belongs to the caller.
Expected<Conn> tcpHandshake(const Context& ctx, uint8_t mode, uint32_t durMs, uint32_t stream,
                            const Options& o);
// The hello out and the node's Ack back on a stream already open (and
// dressed); any answer but an acceptance is an error (see classify).
Expected<wire::Ack> introduce(const Context& ctx, Stream& s, uint8_t mode, uint32_t durMs,
                              uint32_t stream, const Options& o);
// The node's receipt of an upload, or an empty one when it does not read
// within `wait`.
wire::Summary readSummary(Stream& c, StreamCounts* counts = nullptr, Duration wait = seconds(10));
// A timed TCP test; o arrives with defaults applied.
Result throughputTCP(const Context& ctx, const Options& o);
// Counts, for plain TCP streams, what the kernel says crossed the path, into
// the bucket slot of the moment it was seen. For an upload that is the bytes
// the node acknowledged: write completions run ahead of the wire by the
// congestion window, so a sender's own view reads above line rate at the
// start and lumpy behind losses, while the acknowledged count is what the
// path actually carried. The series starts at the first delivery rather than
// the first write, so a burst allowance that lasts whole samples on the path
// also ends on a sample's edge here, as it does in a download's series.
//
// Each stream's own task reads its counters (there is no task of the
// counter's own): every millisecond until the first delivery places the
// series' origin, then at each 100 ms sample edge after it. The bytes of a
// reading are spread over the time since the one before, so a reading on the
// edge puts them in the sample they belong to, and a late one (a busy
// machine) smears them over the gap instead of piling them into one sample.
class DeliveredCounter {
 public:
  // Null when a counter cannot be read (not a plain TCP socket, or a system
  // that does not keep it): the caller then counts writes.
  // By default it counts what the peer acknowledged; `read` counts
  // otherwise (the kernel's segment counts, for a series only).
  using Reader = std::optional<uint64_t> (*)(int fd);
  static std::unique_ptr<DeliveredCounter> Start(const std::vector<Stream*>& streams, Buckets& b,
                                                 TimePoint start, Reader read = nullptr);
  DeliveredCounter(const DeliveredCounter&) = delete;
  DeliveredCounter& operator=(const DeliveredCounter&) = delete;

  // When stream i is next to be read.
  TimePoint Next(size_t i) const;
  // Reads stream i; only stream i's task calls it, while the stream is open.
  // written (when not negative) caps what the stream can have delivered,
  // which leaves out the place of the FIN: the last reading passes it.
  void Read(size_t i, TimePoint now, int64_t written = -1);
  // Bytes a second stream i delivered over its last sample (0 before one).
  double Rate(size_t i) const { return s_[i].rate; }

 private:
  struct PerStream {
    int fd;
    uint64_t base, last;  // counts at the start and at the last reading
    TimePoint prev;       // the last reading
    double rate = 0;      // bytes a second over the last sample
  };
  DeliveredCounter(std::vector<PerStream> s, Buckets& b, TimePoint start, Reader read)
      : s_(std::move(s)), b_(b), start_(start), read_(read) {}
  std::optional<TimePoint> origin() const;
  std::vector<PerStream> s_;
  Buckets& b_;
  TimePoint start_;
  Reader read_;
  // The first delivery any stream saw, the series' time zero (in clock
  // ticks; kNoOrigin until then). Set once by whichever stream sees it.
  static constexpr int64_t kNoOrigin = INT64_MIN;
  std::atomic<int64_t> origin_{kNoOrigin};
};

// The kernel counters one stream's task reads as it goes (either may be
// null): the delivered count of an upload, and what crossed the path.
struct StreamCounts {
  DeliveredCounter* delivered = nullptr;
  DeliveredCounter* onWire = nullptr;
  size_t i = 0;
  bool any() const { return delivered != nullptr || onWire != nullptr; }
  TimePoint Next() const;
  // Reads the counters that are due at now.
  void Tick(TimePoint now);
  // The last readings, before the stream is closed.
  void Finish(int64_t written);
  // What the path delivered of an upload over the last sample, bytes a
  // second (0 when unknown).
  double DeliveryRate() const { return delivered ? delivered->Rate(i) : 0; }
};

// Transfer loops of one stream. With counts, the loops read them at their
// ticks, waking for them when they would otherwise wait past one. A paced
// download reads into a buffer sized by its rate (see readBufferSize). Each
// loop ends early once ctx (when given) is cancelled: a stopped run does not
// wait out its test.
void readInto(Stream& c, Buckets& b, TimePoint start, Duration dur, StreamCounts* counts = nullptr,
              uint32_t rateKbps = 0, const Context* ctx = nullptr);
// The read buffer of a download stream: what its rate brings in a round trip
// (rttUs; at least 25 ms of it, a little over a paced node's round of
// writes), between 16 KiB and 384 KiB; unpaced, 128 KiB. A buffer bigger
// than what arrives between two reads holds nothing.
size_t readBufferSize(uint32_t rateKbps, uint32_t rttUs);
// Writes payload over and over (the streams of a test share one); count
// false: the bytes written are not counted, because the caller counts what
// the connection delivered instead (DeliveredCounter).
// Returns the bytes written.
int64_t writeFrom(Stream& c, Buckets& b, TimePoint start, Duration dur,
                  std::span<const uint8_t> payload, uint32_t rateKbps, bool count = true,
                  StreamCounts* counts = nullptr, const Context* ctx = nullptr);

// "i/o timeout": no answer to any of the three UDP hellos.
extern const Error timeoutError;

struct UdpHandshake {
  std::unique_ptr<UdpConn> conn;
  wire::Ack ack;
  bool verified = false;  // the node had us prove our address (and wants "alive" datagrams)
};
// Up to three hellos; the socket comes back with no read deadline.
Expected<UdpHandshake> udpHandshake(const Context& ctx, uint8_t mode, uint32_t durMs,
                                    const Options& o);
Expected<wire::Ack> udpProbe(const Context& ctx, const Options& o);
Result throughputUDP(const Context& ctx, const Options& o);
// A UDP upload's 100 ms series from the node's receive counts (wider
// intervals spread evenly over their 100 ms samples).
std::vector<Sample> receivedSamples(const wire::ReceiveCounts& c);

// Loss, reordering and jitter of a UDP download, datagram by datagram.
struct UdpDownStats {
  uint64_t highest = 0;
  uint64_t prevSeq = 0;
  double prevTransit = 0;
  bool havePrev = false;
  uint64_t received = 0;
  uint64_t reordered = 0;
  double jitter = 0;  // ms, smoothed by 1/16

  // One data datagram with its transit time (ms, any clock offset).
  void Add(uint64_t seq, double transitMs);
  // Makes it the previous datagram for the next one.
  void Remember(uint64_t seq, double transitMs);
  void Fill(Result& r) const;
};

Result throughputHTTP(const Context& ctx, const Options& o);

// The dressing word of a test: "https", "http-tool", "http", "rdp", "tls" or "".
std::string wrapName(const Options& o);

// The common start of every session's Result.
Result startResult(const Options& o);
// Fills Reach/Err (and busy) from a set-up failure.
void failResult(Result& r, const Error& err);

}  // namespace velmora::measure::detail
