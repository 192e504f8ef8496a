// The route trace: echo requests of rising TTL, one hop per TTL, through a
// small tracer seam so the walk does not depend on how a probe is sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "measure/measure.h"

namespace velmora::measure {

struct Hop {
  int TTL = 0;
  std::string IP;
  double RTTMs = 0;
  int Loss = 0;
  bool Dest = false;
};

struct TraceResult {
  std::string Host;
  std::string IP;
  std::vector<Hop> Hops;
  bool Truncated = false;
  bool DestAnswers = false;
  bool Unsupported = false;
  std::string Err;
};

Json ToJson(const Hop& h);
Json ToJson(const TraceResult& t);
// The reverse of ToJson(Hop); lenient, for documents from outside.
Hop ReadHop(const Json& j);

// One TTL-limited probe's outcome: an answer is a non-empty address.
struct TraceAnswer {
  std::string ip;
  double rttMs = 0;
  bool dest = false;  // an echo reply from the destination itself
  std::optional<Error> err;
};

class tracer {
 public:
  virtual ~tracer() = default;
  virtual TraceAnswer Probe(int ttl, Duration timeout) = 0;
  virtual void Close() = 0;
};

// The system's tracer for an IPv4 destination, or ErrICMPUnsupported.
Expected<std::unique_ptr<tracer>> newTracer(uint32_t destBE);

// maxHops < 1 means 20, probes < 1 means 3, timeout <= 0 means 1 s.
TraceResult Trace(const Context& ctx, const std::string& host, int maxHops, int probes,
                  Duration timeout);

// The walk with its seams exposed: how a tracer is made and how the final
// ping is taken. Trace uses the system's.
using TracerFactory = std::function<Expected<std::unique_ptr<tracer>>(uint32_t)>;
// Whether the host answers a plain ping (2 requests) with this timeout.
using DestPing = std::function<bool(const Context&, const std::string&, Duration)>;
TraceResult traceWith(const Context& ctx, const std::string& host, int maxHops, int probes,
                      Duration timeout, const TracerFactory& make, const DestPing& destAnswers);

}  // namespace velmora::measure
