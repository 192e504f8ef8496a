// The session kinds behind Throughput and Probe. Internal to the engine;
// exposed in a header so tests can drive the pieces directly.
#pragma once

#include <memory>

#include "base/net.h"
#include "measure/buckets.h"
#include "measure/measure.h"
#include "wire/wire.h"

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
// A timed TCP test; o arrives with defaults applied.
Result throughputTCP(const Context& ctx, const Options& o);
// Transfer loops of one stream.
void readInto(Stream& c, Buckets& b, TimePoint start, Duration dur);
void writeFrom(Stream& c, Buckets& b, TimePoint start, Duration dur, int size, uint32_t rateKbps);
// The node's receipt after an upload; zeros when it did not come.
wire::Summary readSummary(Stream& c);

// "i/o timeout": no answer to any of the three UDP hellos.
extern const Error timeoutError;

struct UdpHandshake {
  std::unique_ptr<UdpConn> conn;
  wire::Ack ack;
};
// Up to three hellos; the socket comes back with no read deadline.
Expected<UdpHandshake> udpHandshake(const Context& ctx, uint8_t mode, uint32_t durMs,
                                    const Options& o);
Expected<wire::Ack> udpProbe(const Context& ctx, const Options& o);
Result throughputUDP(const Context& ctx, const Options& o);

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
