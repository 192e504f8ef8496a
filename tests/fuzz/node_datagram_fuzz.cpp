// The node's UDP handling against whatever senders send, without its poll
// loop or waits: hellos (probe, download, upload, retransmitted), test data,
// end datagrams, "alive" datagrams, from a few source addresses that may
// start, mix and repeat sessions. node_udp is the same end to end, over
// loopback. Plain hellos are allowed so that tests start without the
// cookie a fuzzer cannot guess; a download's sender ends at once. Input: runs of
// [source byte][2-byte big-endian length, modulo 2049][bytes]. A hang,
// crash or sanitizer report is a finding.
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "node/server_impl.h"
#include "wire/wire.h"

using namespace velmora;

namespace {

node::Server::Impl& nodeImpl() {
  static node::Server::Impl* impl = [] {
    node::Config cfg;
    cfg.id = "fuzz-node";
    cfg.listen = "127.0.0.1";
    cfg.udpPorts = {0};
    cfg.grace = Duration::zero();
    cfg.maxTestDur = milliseconds(1);
    cfg.maxUdpKbps = 1000;
    cfg.udpAllowPlain = true;
    cfg.log = [](const std::string&) {};
    auto* n = new node::Server::Impl(cfg);  // lives for the whole run
    if (!n->openUdp().ok()) std::abort();
    // A download's sender then ends at once, without its paced datagrams
    // and the pauses between its end datagrams: only the handling of what
    // arrives is under test here.
    n->ctx.Cancel();
    return n;
  }();
  return *impl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  node::UdpFeed feed(nodeImpl());  // fresh sessions and hello limits per input
  size_t at = 0;
  for (int sent = 0; at + 3 <= size && sent < 64; ++sent) {
    const uint8_t src = data[at];
    size_t len = std::min<size_t>(wire::getU16(data + at + 1) % 2049, size - at - 3);
    at += 3;
    // Answers go to closed loopback ports: sent, never read.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(static_cast<uint16_t>(9 + src % 4));
    feed.Datagram(0, reinterpret_cast<const sockaddr*>(&from), sizeof from,
                  std::span<const uint8_t>(data + at, len));
    at += len;
    if (src & 0x80) feed.Expire();
  }
  return 0;
}
