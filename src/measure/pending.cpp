// UDP and HTTP sessions are not part of this build yet; tests that ask for
// them fail clearly instead of measuring something else.
#include "measure/sessions.h"

namespace velmora::measure::detail {

namespace {
const Error kNotBuilt = Error::New("measure: this session kind is not built yet");
}

Result throughputUDP(const Context&, const Options& o) {
  Result r = startResult(o);
  r.Streams = 1;
  failResult(r, Error::Wrap("measure: udp session", kNotBuilt));
  return r;
}

Result throughputHTTP(const Context&, const Options& o) {
  Result r = startResult(o);
  failResult(r, Error::Wrap("measure: http session", kNotBuilt));
  return r;
}

Expected<wire::Ack> udpProbe(const Context&, const Options&) {
  return Error::Wrap("measure: udp probe", kNotBuilt);
}

}  // namespace velmora::measure::detail
