// velmora-node: a reference measurement node. Every TCP port speaks the
// framed protocol and the web test interface (told apart by the first bytes,
// and under TLS by ALPN); every UDP port the datagram protocol. One test group (test id) is served at a time;
// hellos of another group are answered busy until the active group has had
// no connection for the grace period.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmora::node {

struct Config {
  std::string id = "velmora-node";
  std::string listen = "0.0.0.0";
  std::vector<int> tcpPorts;   // 0 picks a free port (tests)
  std::vector<int> udpPorts;
  std::string certFile, keyFile;  // both set: TLS offered on every port
  Duration grace = seconds(2);    // how long a finished group keeps the node
  int maxConns = 256;             // connections served at once; more are closed
  Duration handshakeTimeout = seconds(5);
  Duration maxTestDur = seconds(300);  // longer hellos are cut to this
  int maxUdpSessions = 64;             // UDP tests tracked at once; more are refused
  // A UDP hello names its own rate and its source address is not proven, so
  // a forged one could aim a stream at someone else: downloads are capped.
  uint32_t maxUdpKbps = 1000000;
};

// What a node tells the center about its load.
struct Load {
  bool busy = false;  // serving a test group (or holding the node for it)
  int waiting = 0;    // distinct groups answered busy in the last 10 s
  bool operator==(const Load&) const = default;
};

class Server {
 public:
  // Binds every port and starts serving in background threads.
  static Expected<std::unique_ptr<Server>> Start(const Config& cfg);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Bound TCP and UDP ports, in the order configured.
  std::vector<int> tcpPorts() const;
  std::vector<int> udpPorts() const;
  // Stops accepting, interrupts every connection and waits for all threads.
  void Stop();
  // The same, but waits at most `limit` for the connection handlers; false
  // when some were still running (the process should then exit at once).
  bool Stop(Duration limit);
  // Connections being served right now.
  int activeConns() const;
  // The load right now. Thread-safe.
  Load load() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::node
