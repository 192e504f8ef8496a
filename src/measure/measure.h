// The measurement engine's public face: the records of one test and the two
// entry points, Throughput (a timed transfer against a node) and Probe (a
// handshake-only reachability check).
//
// A measurement failure is never an error to the caller: both entry points
// always return a Result whose Reach classifies the failure and whose Err
// carries its text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "measure/reach.h"

namespace velmora {
class TlsConfig;  // tls/tls.h
}  // namespace velmora

namespace velmora::measure {

using Json = nlohmann::ordered_json;

// One 100 ms slot of a transfer.
struct Sample {
  int TMs = 0;      // start of the slot, ms since the transfer began
  double Mbps = 0;  // rate within the slot, 2 decimals
};

// One live progress report.
struct Progress {
  int TMs = 0;         // ms since the transfer began
  double Mbps = 0;     // rate since the previous report, 2 decimals
  double TotalMB = 0;  // bytes so far / 2^20, 2 decimals
};

// Kernel TCP counters of a TCP upload, merged over its streams.
struct TCPStat {
  double RTTMs = 0;
  double MinRTTMs = 0;
  uint32_t Retrans = 0;
  uint32_t Cwnd = 0;
  uint32_t CwndBytes = 0;
  uint32_t MSS = 0;
  uint64_t BytesOut = 0;
  int Streams = 0;
};

// Parameters of one test; the engine works on its own copy.
struct Options {
  std::string Host;
  int Port = 0;
  std::string Proto;                     // "tcp" or "udp"; empty -> "tcp"
  std::string Dir;                       // "down" or "up"; empty -> "down"
  int Streams = 0;                       // below 1 -> 1
  Duration Dur{};                        // zero or negative -> 10 s
  uint32_t RateKbps = 0;                 // per-stream cap; 0 = none
  int Payload = 0;                       // bytes per write/datagram; default 131072 (udp 1200)
  Duration Timeout{};                    // connect and handshake limit; default 5 s
  std::shared_ptr<const TlsConfig> TLS;  // null: no TLS
  bool HTTP = false;
  bool RDP = false;                                 // prelude before TLS; only with TLS
  std::string Headers;                              // HTTP header set: "tool" or browser
  std::function<void(const Progress&)> OnProgress;  // called from the progress task
  uint64_t TestID = 0;                              // 0 -> NewTestID()
  Duration QueueWait{};                             // exactly 0 -> 90 s
  std::function<void(Duration)> OnQueue;            // called on the Throughput thread
};

// Outcome of one test.
struct Result {
  int Port = 0;
  std::string Proto;
  std::string Dir;
  std::string Wrap;
  // The server name a TLS test sent in its ClientHello when it was not the
  // node's own (the certificate was still checked against the node's name).
  std::string Sni;
  int Streams = 0;
  int64_t DurMs = 0;
  int64_t Bytes = 0;
  double Mbps = 0;
  std::vector<Sample> Samples;
  int ObservedPort = 0;
  std::string NodeID;
  double RTTMs = 0;
  double LossPct = 0;
  double ReorderPct = 0;
  double JitterMs = 0;
  measure::Reach Reach = measure::Reach::kError;  // a result never filled in is a failure
  std::string Err;
  std::shared_ptr<const TCPStat> TCP;
  // The run was stopped while this test was set up or under way: what it
  // measured stands, but it describes a cut-off test and is never judged.
  bool Interrupted = false;
  bool busy = false;  // the node answered busy; not serialised
  // The node itself turned the test down (refusal status, HTTP error status)
  // or stayed busy past the queue wait: a fact about the node, not the port.
  // Not serialised.
  bool nodeFailed = false;

  // The node saw a different destination port than the one tested.
  bool PortMismatch() const;
  // The test worked but the node did not report the port it saw.
  bool PortUnverified() const;
};

Json ToJson(const Sample& s);
Json ToJson(const Progress& p);
Json ToJson(const TCPStat& t);
Json ToJson(const Result& r);
// The result a ToJson document describes; lenient, for documents from outside.
Result ReadResult(const Json& j);
// Lenient readers of one key of a document from outside: a missing key or a
// value of another type reads as empty or zero; numbers stay finite, and
// whole numbers within what a double holds exactly.
std::string ReadString(const Json& j, const char* key);
double ReadNumber(const Json& j, const char* key);
int64_t ReadInt(const Json& j, const char* key);
// The value under key of an object; a null value when j is no object or
// lacks the key.
const Json& ReadChild(const Json& j, const char* key);
// JSON text that never throws: a byte that is not UTF-8 becomes U+FFFD.
std::string Dump(const Json& j);

// The node is serving another test group.
extern const Error ErrNodeBusy;
// The node turned the test down: its Ack carried a refusal status, or its web
// interface answered with an error status. Every such error wraps this one,
// so it is told apart from a refused connection before any text is looked at.
extern const Error ErrNodeRefused;
// The connection was made, then the peer said nothing within the time-out.
extern const Error ErrPeerSilent;
// The connection was made, and the peer answered with something that is not
// the node protocol, or closed or reset it.
extern const Error ErrNotNode;
// "measure: node refused the test (status N)", wrapping ErrNodeRefused.
Error NodeRefused(uint8_t status);

// Runs one timed test, queueing while the node is busy. Never fails: see Result.
Result Throughput(const Context& ctx, Options opt);
// A handshake-only reachability and round-trip check.
Result Probe(const Context& ctx, const std::string& host, int port, const std::string& proto,
             Duration timeout);
// A fresh, odd test identifier from the cryptographic random source.
uint64_t NewTestID();

// Client TLS settings for a node's certificate name: ALPN "velmora", TLS 1.2+,
// verified against the system roots (plus caFile when given).
std::shared_ptr<TlsConfig> TLSConfig(const std::string& serverName, const std::string& caFile = "");

}  // namespace velmora::measure
