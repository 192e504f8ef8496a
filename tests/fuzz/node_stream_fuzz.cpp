// The node's handlers of an accepted connection against whatever a client
// sends, without sockets or waits: the framed protocol (hello, Ack, a
// download cut short by the write budget, an upload counted to its end and
// its receipt) and the web test interface (request heads, bodies,
// keep-alive), each reading a stream over the input (node_tcp is the same
// end to end, over loopback). Input: a byte picking the handler and whether
// the node is past its connection limit, a byte shaping how the bytes arrive
// (bytes_stream.h), then the client's bytes. A hang, crash or sanitizer
// report is a finding.
#include <cstdint>
#include <string>

#include "bytes_stream.h"
#include "node/server_impl.h"

using namespace velmora;

namespace {

node::Server::Impl& nodeImpl() {
  static node::Server::Impl* impl = [] {
    node::Config cfg;
    cfg.id = "fuzz-node";
    cfg.grace = Duration::zero();
    cfg.maxTestDur = milliseconds(1);  // a download ends at once
    cfg.handshakeTimeout = milliseconds(1);
    cfg.log = [](const std::string&) {};
    return new node::Server::Impl(cfg);  // lives for the whole run
  }();
  return *impl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::BytesStream s(std::span<const uint8_t>(data + 2, size - 2), data[1]);
  const bool busy = (data[0] & 2) != 0;
  if (data[0] & 1) {
    nodeImpl().web(s, 9000, "198.51.100.7", Clock::now() + seconds(1), busy);
  } else {
    nodeImpl().framed(s, 9000, "198.51.100.7", busy);
  }
  return 0;
}
