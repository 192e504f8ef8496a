// Throughput and Probe: defaults, dispatch, the busy-node queue loop, the
// naming of the dressing, and the classification of failures.
#include "base/format.h"
#include "measure/measure.h"
#include "measure/sessions.h"
#include "tls/random.h"
#include "tls/tls.h"
#include "wire/wire.h"

namespace velmora::measure {

const Error ErrNodeBusy = Error::New("measure: 节点正在服务另一组测试");
const Error ErrNodeRefused = Error::New("measure: node refused the test");
const Error ErrPeerSilent = Error::New("连接已建立，但对端没有回应");
const Error ErrNotNode = Error::New("对端的回答不是测量节点的协议");

// The status goes into the text only; the wrapped cause is what classify and failResult recognise
// through Is.
Error NodeRefused(uint8_t status) {
  return Error::WithCause(Format("measure: node refused the test (status %d)", status),
                          ErrNodeRefused);
}

// An observed port of 0 means none was reported. That case belongs to PortUnverified, so the two
// are never both true.
bool Result::PortMismatch() const {
  return Reach == Reach::kOk && ObservedPort != 0 && ObservedPort != Port;
}

bool Result::PortUnverified() const { return Reach == Reach::kOk && ObservedPort == 0; }

uint64_t NewTestID() {
  uint8_t b[8];
  if (!CryptoRandom(b)) return static_cast<uint64_t>(UnixNanos());
  // Setting the low bit keeps the value from being 0, which applyDefaults would take for an unset
  // ID and replace.
  return wire::getU64(b) | 1;
}

// Fills in unset fields in place. Proto has to be settled before Payload, whose default depends on
// it.
void applyDefaults(Options& o) {
  if (o.Proto.empty()) o.Proto = "tcp";
  if (o.Dir.empty()) o.Dir = "down";
  if (o.Streams < 1) o.Streams = 1;
  if (o.Dur <= Duration::zero()) o.Dur = seconds(10);
  if (o.Payload <= 0) o.Payload = o.Proto == "udp" ? 1200 : 131072;
  if (o.Timeout <= Duration::zero()) o.Timeout = seconds(5);
  if (o.TestID == 0) o.TestID = NewTestID();
  // Only exactly zero is replaced. A negative wait stays and makes Throughput give up at the first
  // busy answer.
  if (o.QueueWait == Duration::zero()) o.QueueWait = seconds(90);
}

std::string addr(const Options& o) { return JoinHostPort(o.Host, o.Port); }

bool isTimeout(const Error& err) { return IsTimeout(err); }

// The first match wins, so the order is part of the result: the engine's own errors come first,
// then time-outs, then the system's code. Whatever matches nothing ends as kError.
Reach classify(const std::optional<Error>& err) {
  if (!err) return Reach::kOk;
  // The node's own answers are no statement about the path, whatever words
  // their text happens to hold.
  if (err->Is(ErrNodeRefused) || err->Is(ErrNodeBusy)) return Reach::kError;
  // Tested ahead of the time-out check, so silence after a connection keeps its own class even if
  // the error also counts as a time-out.
  if (err->Is(ErrPeerSilent)) return Reach::kSilent;
  if (err->Is(ErrNotNode)) return Reach::kProtocol;
  if (isTimeout(*err) || err->Is(kErrDeadlineExceeded)) return Reach::kTimeout;
  // The system's own code decides; its text is in the user's language.
  switch (ClassOfCode(*err)) {
    case CodeClass::kRefused:
    case CodeClass::kReset:  // a reset on a standing connection is peerFailure's
      return Reach::kRefused;
    case CodeClass::kTimedOut:
      return Reach::kTimeout;
    case CodeClass::kUnreachable:
      return Reach::kUnreachable;
    case CodeClass::kOther:
      break;
  }
  return Reach::kError;
}

std::shared_ptr<TlsConfig> TLSConfig(const std::string& serverName, const std::string& caFile) {
  auto c = std::make_shared<TlsConfig>();
  c->serverName = serverName;
  c->alpn = {"velmora"};
  c->caFile = caFile;
  return c;
}

namespace detail {

// Copies only what was asked for. Reach keeps its kError default until a session sets it, so a
// result returned early reads as a failure.
Result startResult(const Options& o) {
  Result r;
  r.Port = o.Port;
  r.Proto = o.Proto;
  r.Dir = o.Dir;
  r.Streams = o.Streams;
  r.DurMs = WholeMs(o.Dur);
  return r;
}

// Sets the two flags apart from Reach, which is kError for both node answers: busy makes
// Throughput try again, while nodeFailed marks a refusal that ends the test.
void failResult(Result& r, const Error& err) {
  r.Reach = classify(err);
  r.Err = err.text();
  r.busy = err.Is(ErrNodeBusy);
  r.nodeFailed = err.Is(ErrNodeRefused);
}

}  // namespace detail

namespace detail {

// The combined cases must come before the single ones. HTTP with TLS is "https" even with the
// "tool" headers, and RDP without TLS has no name.
std::string wrapName(const Options& o) {
  if (o.HTTP && o.TLS) return "https";
  if (o.HTTP && o.Headers == "tool") return "http-tool";
  if (o.HTTP) return "http";
  if (o.RDP && o.TLS) return "rdp";
  if (o.TLS) return "tls";
  return "";
}

}  // namespace detail

// Repeats the whole test until the node gives an answer other than busy, the queue wait runs out
// or the context is cancelled. Each attempt starts from a new copy of the options and an empty
// Result, so nothing carries over from a busy one.
Result Throughput(const Context& ctx, Options opt) {
  // Done once, outside the loop, so that all attempts share one TestID and one queue limit.
  applyDefaults(opt);
  const TimePoint began = Clock::now();
  for (;;) {
    Options run = opt;
    Result r;
    if (run.Proto == "udp") {
      r = detail::throughputUDP(ctx, run);
    } else if (run.HTTP) {
      r = detail::throughputHTTP(ctx, run);
    } else {
      r = detail::throughputTCP(ctx, run);
    }
    if (!r.busy) {
      r.Wrap = detail::wrapName(opt);
      return r;
    }
    Duration waited = Clock::now() - began;
    // The limit is checked only after a busy answer and counts the attempts as well as the pauses.
    // With 90 s, a busy answer at 89 s still leads to another attempt after the 2 s pause.
    if (waited >= opt.QueueWait) {
      r.Err = Format("节点忙，排队 %.0f 秒仍未拿到测试位", Seconds(waited));
      r.nodeFailed = true;
      return r;
    }
    if (opt.OnQueue) opt.OnQueue(waited);
    // A false return is taken as cancellation: the result is marked Interrupted, so it is not
    // judged as a finding about the port.
    if (!ctx.SleepFor(seconds(2))) {
      r.Err = "已取消";
      r.Interrupted = true;
      return r;
    }
  }
}

// Makes one attempt without queueing. Options serve only to carry the target and to get a default
// time-out and TestID; on failure failResult classifies the error just as for a timed test.
Result Probe(const Context& ctx, const std::string& host, int port, const std::string& proto,
             Duration timeout) {
  Options o;
  o.Host = host;
  o.Port = port;
  o.Proto = proto;
  o.Timeout = timeout;
  applyDefaults(o);
  o.TLS = nullptr;
  o.RDP = false;

  Result r;
  r.Port = o.Port;
  r.Proto = o.Proto;
  r.Dir = "probe";

  // The clock covers the whole exchange, so the TCP figure includes connection setup and the
  // Close, not just one round trip.
  const TimePoint start = Clock::now();
  Expected<wire::Ack> ack;
  if (o.Proto == "udp") {
    ack = detail::udpProbe(ctx, o);
  } else {
    auto c = detail::tcpHandshake(ctx, wire::kModeProbe, 1, 0, o);
    if (c.ok()) {
      c->c->Close();
      ack = std::move(c->ack);
    } else {
      ack = c.error();
    }
  }
  if (!ack.ok()) {
    detail::failResult(r, ack.error());
    if (r.busy) r.nodeFailed = true;  // a probe is never queued: busy is the answer
    r.busy = false;
    return r;
  }
  Duration took = Clock::now() - start;
  r.Reach = Reach::kOk;
  r.ObservedPort = ack->observedPort;
  r.NodeID = ack->nodeId;
  if (o.Proto == "udp") {
    // The count is in nanoseconds: 12,345,678 reads as 12.345678 ms here, while the TCP branch
    // would cut it to 12.345.
    r.RTTMs = static_cast<double>(took.count()) / 1e6;
  } else {
    // TCP: whole microseconds, then ms.
    r.RTTMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) /
        1000.0;
  }
  return r;
}

}  // namespace velmora::measure
