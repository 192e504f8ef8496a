// The node's UDP side as a hostile sender meets it. An input is a run of
// datagrams, each a 2-byte big-endian length (taken modulo 2049) and its
// bytes; they go from a fresh socket (so a fresh session) to a real node. A
// valid probe hello from a second socket follows: the node handles a port's
// datagrams in order, so its answer means the whole input was handled.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "node/node.h"
#include "wire/wire.h"

using namespace velmora;

namespace {

node::Server* startNode() {
  node::Config cfg;
  cfg.id = "fuzz-node";
  cfg.listen = "127.0.0.1";
  cfg.udpPorts = {0};
  cfg.grace = Duration::zero();
  cfg.maxTestDur = milliseconds(200);
  cfg.maxUdpKbps = 1000;
  auto s = node::Server::Start(cfg);
  if (!s.ok()) std::abort();
  return std::move(s).value().release();  // lives for the whole run
}

int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  return fd;
}

sockaddr_in nodeAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node::Server* srv = startNode();
  static const sockaddr_in to = nodeAddr(srv->udpPorts()[0]);
  static const int prober = udpSocket();

  int fd = udpSocket();
  const auto* dst = reinterpret_cast<const sockaddr*>(&to);
  size_t at = 0;
  int sent = 0;
  while (at + 2 <= size && sent < 64) {
    size_t len = wire::getU16(data + at) % 2049;
    at += 2;
    len = std::min(len, size - at);
    ::sendto(fd, data + at, len, 0, dst, sizeof to);
    at += len;
    ++sent;
  }

  std::array<uint8_t, wire::kHelloSize> hello{};
  wire::PutHello(hello, {wire::kModeProbe, 0, 0, 0, 0, 1});
  ::sendto(prober, hello.data(), hello.size(), 0, dst, sizeof to);
  std::array<uint8_t, 2048> buf{};
  pollfd p{prober, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    ssize_t n = ::recv(prober, buf.data(), buf.size(), 0);
    if (n >= static_cast<ssize_t>(wire::kAckSize)) break;
  }
  // Whatever the node sent the fuzzed socket (acks, a short download) is
  // dropped with it.
  ::close(fd);
  return 0;
}
