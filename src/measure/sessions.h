// The session kinds behind Throughput and Probe. Internal to the engine;
// exposed in a header so tests can drive the pieces directly.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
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
// The node's receipt of an upload, or an empty one when it does not read.
wire::Summary readSummary(Stream& c);
// A timed TCP test; o arrives with defaults applied.
Result throughputTCP(const Context& ctx, const Options& o);
// Transfer loops of one stream.
void readInto(Stream& c, Buckets& b, TimePoint start, Duration dur);
// count false: the bytes written are not counted, because the caller counts
// what the connection delivered instead (DeliveredCounter).
// Returns the bytes written.
int64_t writeFrom(Stream& c, Buckets& b, TimePoint start, Duration dur, int size, uint32_t rateKbps,
                  bool count = true);

// Counts, for plain TCP upload streams, the bytes the node acknowledged as
// the kernel reports them, into the bucket slot of the moment they were
// seen. Write completions run ahead of the wire by the congestion window, so
// a sender's own view reads above line rate at the start and lumpy behind
// losses; the acknowledged count is what the path actually carried. A task
// of its own polls the counters every few milliseconds. The series starts at
// the first delivery rather than the first write, so a burst allowance that
// lasts whole samples on the path also ends on a sample's edge here, as it
// does in a download's series.
class DeliveredCounter {
 public:
  // Null when a counter cannot be read (not a plain TCP socket, or a system
  // that does not keep it): the caller then counts writes.
  // By default it counts what the peer acknowledged; `read` counts
  // otherwise (the kernel's segment counts, for a series only).
  using Reader = std::optional<uint64_t> (*)(int fd);
  static std::unique_ptr<DeliveredCounter> Start(const std::vector<Stream*>& streams, Buckets& b,
                                                 TimePoint start, Reader read = nullptr);
  ~DeliveredCounter() { Stop(); }
  DeliveredCounter(const DeliveredCounter&) = delete;
  DeliveredCounter& operator=(const DeliveredCounter&) = delete;
  // Takes a last reading and ends the task; the sockets must stay open until
  // then. written (per stream, when given) caps what each stream can have
  // delivered, which leaves out the place of the FIN.
  void Stop(const std::vector<int64_t>* written = nullptr);

 private:
  DeliveredCounter(std::vector<int> fds, std::vector<uint64_t> base, Buckets& b, TimePoint start,
                   Reader read);
  void poll(const std::vector<int64_t>* written = nullptr);
  std::vector<int> fds_;
  std::vector<uint64_t> base_, last_;
  Buckets& b_;
  TimePoint start_;
  Reader read_;
  // Only the polling task (and Stop, after it ended) uses these.
  std::optional<TimePoint> origin_;  // the first delivery seen: the series' time zero
  TimePoint prev_;                   // the last reading
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};
// The node's receipt after an upload; zeros when it did not come.
wire::Summary readSummary(Stream& c);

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
