/*
 * Walks the path to a host by probing with a growing TTL and collecting the answers hop by hop.
 * traceWith resolves the host, gets a tracer from the factory it is handed, and probes each TTL
 * several times until the destination answers, the path goes quiet, the hop limit is reached or
 * the context is cancelled. A walk that ends without the destination is marked truncated, and a
 * separate ping then tells whether the host answers at all.
 */
#include "measure/trace.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "measure/ping.h"
#include "platform/icmp.h"

namespace velmora::measure {

namespace {

// TTL-limited echo requests on an ICMP socket; the router that drops a probe
// answers with time-exceeded, the destination with an echo reply.
class icmpTracer final : public tracer {
 public:
  icmpTracer(std::unique_ptr<platform::IcmpSocket> s, uint32_t dest)
      : sock_(std::move(s)), dest_(dest) {}

  TraceAnswer Probe(int ttl, Duration timeout) override {
    TraceAnswer a;
    if (!sock_) return a;
    const auto payload =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kIcmpPayload), 8);
    TimePoint t0 = Clock::now();
    auto seq = sock_->SendEcho(dest_, ttl, payload);
    if (!seq.ok()) return a;  // no route and the like: no answer this time
    auto ans = sock_->Await(*seq, t0 + timeout, nullptr);
    // Dividing the tick count by 1e6 yields milliseconds because the clock counts nanoseconds.
    double ms = static_cast<double>((Clock::now() - t0).count()) / 1e6;
    if (ans.from == 0) return a;
    if (ans.kind == platform::IcmpAnswer::kEchoReply) {
      a.ip = ipString(ans.from);
      a.rttMs = ms;
      // A reply from another address still counts as an answer but does not end the walk.
      a.dest = ans.from == dest_;
    } else if (ans.kind == platform::IcmpAnswer::kTimeExceeded) {
      a.ip = ipString(ans.from);
      a.rttMs = ms;
    }
    return a;
  }
  void Close() override { sock_.reset(); }

 private:
  std::unique_ptr<platform::IcmpSocket> sock_;
  uint32_t dest_;
};

}  // namespace

Expected<std::unique_ptr<tracer>> newTracer(uint32_t destBE) {
  auto s = platform::IcmpSocket::Open();
  if (!s.ok()) return s.error();
  return std::unique_ptr<tracer>(new icmpTracer(std::move(s).value(), destBE));
}

TraceResult traceWith(const Context& ctx, const std::string& host, int maxHops, int probes,
                      Duration timeout, const TracerFactory& make, const DestPing& destAnswers) {
  // Values below one fall back to defaults, which also keeps the loss division below from dividing
  // by zero.
  if (maxHops < 1) maxHops = 20;
  if (probes < 1) probes = 3;
  if (timeout <= Duration::zero()) timeout = seconds(1);
  TraceResult t;
  t.Host = host;
  auto dest = resolve4(ctx, host);
  if (!dest.ok()) {
    t.Err = dest.error().text();
    return t;
  }
  t.IP = ipString(*dest);
  auto tr = make(*dest);
  if (!tr.ok()) {
    if (tr.error().Is(ErrICMPUnsupported)) {
      t.Unsupported = true;
    } else {
      t.Err = tr.error().text();
    }
    return t;
  }
  std::unique_ptr<tracer> walker = std::move(tr).value();
  // Declared after walker, so it is destroyed first: every return closes the tracer while it still
  // exists.
  struct Closer {
    tracer* t;
    ~Closer() { t->Close(); }
  } closer{walker.get()};

  bool anyAnswered = false;
  int silentRun = 0;
  for (int ttl = 1; ttl <= maxHops && !ctx.Done(); ++ttl) {
    Hop hop;
    hop.TTL = ttl;
    std::vector<double> rtts;
    for (int p = 0; p < probes && !ctx.Done(); ++p) {
      TraceAnswer a = walker->Probe(ttl, timeout);
      if (a.err) {
        t.Err = a.err->text();
        return t;
      }
      if (a.ip.empty()) continue;
      hop.IP = a.ip;
      hop.Dest = hop.Dest || a.dest;
      rtts.push_back(a.rttMs);
    }
    const int answers = static_cast<int>(rtts.size());
    hop.Loss = (probes - answers) * 100 / probes;
    if (answers > 0) {
      std::sort(rtts.begin(), rtts.end());
      // The median, taken as the upper middle value: index 1 for both two and three answers.
      hop.RTTMs = Round2(rtts[static_cast<size_t>(answers / 2)]);
    }
    t.Hops.push_back(hop);
    if (hop.Dest) return t;
    if (answers > 0) {
      anyAnswered = true;
      silentRun = 0;
    } else if (++silentRun >= 5 && anyAnswered) {
      break;
    }
  }
  t.Truncated = true;
  t.DestAnswers = destAnswers(ctx, host, timeout);
  return t;
}

TraceResult Trace(const Context& ctx, const std::string& host, int maxHops, int probes,
                  Duration timeout) {
  return traceWith(ctx, host, maxHops, probes, timeout, newTracer,
                   [](const Context& c, const std::string& h, Duration to) {
                     return PingICMP(c, h, 2, to).Recv > 0;
                   });
}

}  // namespace velmora::measure
