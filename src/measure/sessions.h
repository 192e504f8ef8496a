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

// Sessions still to come; they answer with a clear error for now.
Result throughputUDP(const Context& ctx, const Options& o);
Result throughputHTTP(const Context& ctx, const Options& o);
Expected<wire::Ack> udpProbe(const Context& ctx, const Options& o);

// The dressing word of a test: "https", "http-tool", "http", "rdp", "tls" or "".
std::string wrapName(const Options& o);

// The common start of every session's Result.
Result startResult(const Options& o);
// Fills Reach/Err (and busy) from a set-up failure.
void failResult(Result& r, const Error& err);

}  // namespace velmora::measure::detail
