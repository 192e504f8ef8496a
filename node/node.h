// velmora-node: a reference measurement node. Every TCP port speaks the
// framed protocol and the web test interface (told apart by the first bytes,
// and under TLS by ALPN); every UDP port the datagram protocol. One test group (test id) is served
// at a time; hellos of another group are answered busy until the active group has had no connection
// for the grace period.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmora::node {

struct Config {
  std::string id = "velmora-node";
  std::string listen = "0.0.0.0";
  std::vector<int> tcpPorts;  // 0 picks a free port (tests)
  std::vector<int> udpPorts;
  std::string certFile, keyFile;  // both set: TLS offered on every port
  Duration grace = seconds(2);    // how long a finished group keeps the node
  // Connections served at once. Past it, a few more are answered busy (Ack
  // status / HTTP 503) so the client queues; past those, they are closed.
  int maxConns = 256;
  // From accept to the hello (TLS and prelude included): a connection that
  // has not introduced itself by then is closed.
  Duration handshakeTimeout = seconds(5);
  Duration maxTestDur = seconds(300);  // longer hellos are cut to this
  // While other groups wait, a group is ended when it has held the node this
  // long, or when it moved fewer than groupFloorBytes in the last
  // groupFloorWindow: what no real run does, and what keeps a node to
  // oneself. With nobody waiting a group may take as long as it likes.
  Duration maxGroupDur = seconds(1200);
  uint64_t groupFloorBytes = 60000;  // 32 kbit/s over the window
  Duration groupFloorWindow = seconds(15);
  int maxUdpSessions = 64;  // UDP tests tracked at once; more are refused
  // Cap of every UDP download stream, whatever rate the hello asks for.
  uint32_t maxUdpKbps = 100000;
  // Serve UDP clients that cannot prove their address with a cookie. Such a
  // hello could be forged to aim a stream at someone else: off by default.
  bool udpAllowPlain = false;
  int udpHelloRate = 10;             // UDP hellos answered per second and source address
  Duration udpSilence = seconds(2);  // a verified download stops after this long without word
  Duration udpIdle = seconds(3);     // an upload that stopped sending is dropped after this
  // Where log lines go (one per test group, and when a limit is hit); null
  // writes them to stderr with a time stamp.
  std::function<void(const std::string&)> log;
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
