// The node's TCP side as a hostile client meets it: each input is sent on a
// fresh loopback connection to a real node (framed hellos and HTTP request
// heads alike, told apart by the node), then the write side is closed and the
// answer read until the node closes or goes quiet. Tests are short and slow
// rates cheap, so a run stays fast; a hang or a sanitizer report is a finding.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "node/node.h"

using namespace velmora;

namespace {

node::Server* startNode() {
  node::Config cfg;
  cfg.id = "fuzz-node";
  cfg.listen = "127.0.0.1";
  cfg.tcpPorts = {0};
  cfg.grace = Duration::zero();
  cfg.maxTestDur = milliseconds(200);
  cfg.handshakeTimeout = milliseconds(500);
  auto s = node::Server::Start(cfg);
  if (!s.ok()) std::abort();
  return std::move(s).value().release();  // lives for the whole run
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node::Server* srv = startNode();
  static const int port = srv->tcpPorts()[0];

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Read until the node closes, 256 KiB came, or 100 ms passed in silence.
  char buf[65536];
  size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < (256u << 10) && ::poll(&p, 1, 100) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return 0;
}
