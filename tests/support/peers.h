// Test peers on loopback: the reference node started in-process, and a
// scripted fake node for the answers a real node never gives.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/net.h"
#include "measure/measure.h"
#include "node/node.h"
#include "wire/wire.h"

namespace velmora::testing {

// The reference node on 127.0.0.1 with `ports` free ports.
std::unique_ptr<node::Server> StartNode(int ports = 1, node::Config cfg = {});

// A 300 ms TCP download from the node on 127.0.0.1:port, to show it serves.
measure::Result QuickTest(int port);

// Accepts up to `conns` connections on a free loopback port and runs `script`
// for each one (with its index) on a thread of its own. Joins on destruction.
class FakeNode {
 public:
  using Script = std::function<void(TcpConn& c, int index)>;
  FakeNode(int conns, Script script);
  ~FakeNode();
  int port() const { return port_; }

 private:
  int port_ = 0;
  Context ctx_ = Context::Background().WithCancel();
  std::thread thread_;
};

// Reads one 40-byte hello from c (5 s limit).
Expected<wire::Hello> ReadHello(TcpConn& c);
// Sends an Ack with the given status, observed port and id.
void SendAck(TcpConn& c, uint8_t status, int observedPort, const std::string& id = "fake");
// The peer closes c (end of data or reset) within `limit`.
bool ClosedWithin(TcpConn& c, Duration limit);
// Reads until end of data or error; returns the byte count.
uint64_t Drain(Stream& c, Duration limit);

}  // namespace velmora::testing

namespace velmora::testing {

// A scripted UDP peer on a free loopback port: `script` gets every datagram
// with a way to answer it, on a thread of its own, until destruction.
class FakeUdpNode {
 public:
  using Reply = std::function<void(std::span<const uint8_t>)>;
  using Script = std::function<void(std::span<const uint8_t> dgram, const Reply& reply)>;
  explicit FakeUdpNode(Script script);
  ~FakeUdpNode();
  int port() const { return port_; }

 private:
  Fd fd_;
  int port_ = 0;
  Context ctx_ = Context::Background().WithCancel();
  std::thread thread_;
};

// Reads an HTTP request head (through the blank line) from c, 5 s limit.
std::string ReadRequestHead(TcpConn& c);

}  // namespace velmora::testing
