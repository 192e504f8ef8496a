// The client's side of the framed protocol against whatever a peer sends,
// without sockets or waits: the hello and the peer's Ack, then a download's
// data or an upload's receipt, each read from a stream over the input
// (client_tcp is the same path end to end, over loopback). Input: a byte
// picking a probe, a download or an upload, a byte shaping how the bytes
// arrive (bytes_stream.h), then the peer's bytes. Every outcome must be a
// Result that serialises to JSON, with a reach that says what happened.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "bytes_stream.h"
#include "measure/buckets.h"
#include "measure/sessions.h"
#include "wire/wire.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::BytesStream s(std::span<const uint8_t>(data + 2, size - 2), data[1]);
  const uint8_t modes[] = {wire::kModeProbe, wire::kModeDown, wire::kModeUp};
  const uint8_t mode = modes[data[0] % 3];
  measure::Options o;
  o.Host = "fuzz.invalid";
  o.Port = 9000;
  o.Dir = mode == wire::kModeUp ? "up" : "down";
  o.Dur = milliseconds(100);
  measure::applyDefaults(o);
  measure::Result r = measure::detail::startResult(o);
  const Context ctx = Context::Background();
  auto ack = measure::detail::introduce(ctx, s, mode, 100, 0, o);
  if (!ack.ok()) {
    measure::detail::failResult(r, ack.error());
    // A stream that stood never reads as a port no one answered on.
    if (r.Reach == measure::Reach::kRefused || r.Reach == measure::Reach::kUnreachable)
      std::abort();
  } else {
    r.Reach = measure::Reach::kOk;
    r.ObservedPort = ack->observedPort;
    r.NodeID = ack->nodeId;
    if (mode == wire::kModeDown) {
      measure::Buckets b(o.Dur);
      measure::detail::readInto(s, b, Clock::now(), o.Dur);
      r.Bytes = b.Total();
    } else if (mode == wire::kModeUp) {
      const wire::Summary sum = measure::detail::readSummary(s);
      r.Bytes = static_cast<int64_t>(std::min<uint64_t>(sum.bytes, uint64_t{1} << 50));
    }
  }
  // Throws (and so aborts the run) on text that is not valid UTF-8.
  const std::string text = measure::ToJson(r).dump();
  if (text.empty()) std::abort();
  return 0;
}
