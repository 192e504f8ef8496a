// The wire parsers on arbitrary bytes: no crash, no undefined behaviour, and
// every message that parses encodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire/wire.h"

using namespace velmora;
using namespace velmora::wire;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  if (auto h = ParseHello(in); h.ok()) {
    std::array<uint8_t, kHelloSize> out{};
    PutHello(out, *h);
    auto back = ParseHello(out);
    check(back.ok() && back->mode == h->mode && back->durMs == h->durMs &&
          back->rateKbps == h->rateKbps && back->payload == h->payload &&
          back->stream == h->stream && back->testId == h->testId);
  }

  if (auto a = ParseAck(in); a.ok()) {
    // A peer's name comes back cleaned (control and stray bytes spelt out), so
    // it can outgrow the field; only a name that still fits must come back as is.
    std::array<uint8_t, kAckSize> out{};
    PutAck(out, *a);
    auto back = ParseAck(out);
    check(back.ok() && back->status == a->status && back->observedPort == a->observedPort &&
          back->serverNanos == a->serverNanos);
    if (a->nodeId.size() <= kNodeIdSize) check(back->nodeId == a->nodeId);
  }

  if (auto s = ParseSummary(in); s.ok()) {
    std::array<uint8_t, kSummarySize> out{};
    PutSummary(out, *s);
    auto back = ParseSummary(out);
    check(back.ok() && back->bytes == s->bytes && back->packets == s->packets &&
          back->highestSeq == s->highestSeq && back->durMs == s->durMs);
  }

  if (auto u = ParseUdpHeader(in); u.ok()) {
    std::array<uint8_t, kUdpHeaderSize> out{};
    PutUdpHeader(out, u->type, u->seq, u->sendNanos);
    auto back = ParseUdpHeader(out);
    check(back.ok() && back->type == u->type && back->seq == u->seq &&
          back->sendNanos == u->sendNanos);
  }

  // The pacer with a peer's rate and payload size, over a simulated run of
  // sends: its sleep is never negative.
  if (size >= 8) {
    const uint32_t rate = getU32(data);
    const int64_t chunk = static_cast<int64_t>(getU32(data + 4) % (1u << 20));
    const TimePoint start{};
    Pacer p(rate, start);
    TimePoint now = start;
    for (int i = 0; i < 16; ++i) {
      Duration due = p.Due(chunk, now);
      check(due >= Duration::zero());
      now += due;
    }
  }
  return 0;
}
