// JSON forms of the engine's records and their readers. Optional keys are
// left out when empty or zero; observed_port is always written. The readers
// take documents from outside (a published report): a missing key or a value
// of another type reads as empty or zero, and numbers are kept in range.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "measure/measure.h"
#include "measure/ping.h"
#include "measure/trace.h"

namespace velmora::measure {

// get throws when the type does not match, so the type is tested first; the other readers here
// follow the same pattern.
std::string ReadString(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Integers and floats both pass and come back as double, so an integer beyond 2^53 may be rounded.
// NaN and infinity read as 0, which keeps them out of later casts and sums.
double ReadNumber(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

int64_t ReadInt(const Json& j, const char* key) {
  double v = ReadNumber(j, key);
  // The bound lies just under 2^53, where a double still holds every whole number, and keeps the
  // cast defined. Beyond it the value is dropped, not clamped: 1e16 reads as 0. Fractions are cut
  // toward zero, 12.9 to 12.
  if (v > 9e15 || v < -9e15) return 0;
  return static_cast<int64_t>(v);
}

// Returns a reference into j, or to one shared null, and copies nothing; j must outlive the use of
// the result. The null lets callers test the type without first asking whether the key was there.
const Json& ReadChild(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

namespace {

// lo and hi must fit an int, or the cast could change the value. A number ReadInt drops arrives
// here as 0 and is then clamped like any other.
int clamped(const Json& j, const char* key, int64_t lo, int64_t hi) {
  return static_cast<int>(std::clamp<int64_t>(ReadInt(j, key), lo, hi));
}

template <typename T>
T counter(const Json& j, const char* key) {
  // Negative counts become 0 and large ones stop at the maximum of T: 5e9 read as uint32_t gives
  // 4294967295. That maximum must itself fit int64_t, so uint64_t would not work as T.
  return static_cast<T>(std::clamp<int64_t>(ReadInt(j, key), 0, std::numeric_limits<T>::max()));
}

bool flag(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

constexpr int64_t kIntMax = std::numeric_limits<int>::max();

}  // namespace

Json ToJson(const Sample& s) { return Json{{"t_ms", s.TMs}, {"mbps", s.Mbps}}; }

Json ToJson(const Progress& p) {
  return Json{{"t_ms", p.TMs}, {"mbps", p.Mbps}, {"total_mb", p.TotalMB}};
}

Json ToJson(const TCPStat& t) {
  // Starts as an object rather than null, so a record of zeros is written as {} and ReadResult
  // still sees that it was there.
  Json j = Json::object();
  if (t.RTTMs != 0) j["rtt_ms"] = t.RTTMs;
  if (t.MinRTTMs != 0) j["min_rtt_ms"] = t.MinRTTMs;
  if (t.Retrans != 0) j["retrans"] = t.Retrans;
  if (t.Cwnd != 0) j["cwnd"] = t.Cwnd;
  if (t.CwndBytes != 0) j["cwnd_bytes"] = t.CwndBytes;
  if (t.MSS != 0) j["mss"] = t.MSS;
  if (t.BytesOut != 0) j["bytes_out"] = t.BytesOut;
  if (t.Streams != 0) j["streams"] = t.Streams;
  return j;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["port"] = r.Port;
  j["proto"] = r.Proto;
  j["dir"] = r.Dir;
  if (!r.Wrap.empty()) j["wrap"] = r.Wrap;
  if (!r.Sni.empty()) j["sni"] = r.Sni;
  j["streams"] = r.Streams;
  j["dur_ms"] = r.DurMs;
  j["bytes"] = r.Bytes;
  j["mbps"] = r.Mbps;
  if (!r.Samples.empty()) {
    Json s = Json::array();
    for (const auto& x : r.Samples) s.push_back(ToJson(x));
    j["samples"] = std::move(s);
  }
  j["observed_port"] = r.ObservedPort;
  if (!r.NodeID.empty()) j["node_id"] = r.NodeID;
  if (r.RTTMs != 0) j["rtt_ms"] = r.RTTMs;
  if (r.LossPct != 0) j["loss_pct"] = r.LossPct;
  if (r.ReorderPct != 0) j["reorder_pct"] = r.ReorderPct;
  if (r.JitterMs != 0) j["jitter_ms"] = r.JitterMs;
  j["reach"] = std::string(Name(r.Reach));
  if (!r.Err.empty()) j["error"] = r.Err;
  if (r.Interrupted) j["interrupted"] = true;
  // A null pointer leaves the key out, which keeps "no kernel figures" apart from figures that are
  // all zero.
  if (r.TCP) j["tcp"] = ToJson(*r.TCP);
  return j;
}

Result ReadResult(const Json& t) {
  Result r;
  // The limits lie one step outside the port range, so a bad port stays recognisably bad: 70000
  // becomes 65536 and -5 becomes -1.
  r.Port = clamped(t, "port", -1, 65536);
  r.Proto = ReadString(t, "proto");
  r.Dir = ReadString(t, "dir");
  r.Wrap = ReadString(t, "wrap");
  r.Sni = ReadString(t, "sni");
  r.Streams = clamped(t, "streams", 0, 1 << 20);
  r.DurMs = ReadInt(t, "dur_ms");
  r.Bytes = ReadInt(t, "bytes");
  r.Mbps = ReadNumber(t, "mbps");
  const Json& s = ReadChild(t, "samples");
  if (s.is_array()) {
    // An element that is not an object still adds a sample of zeros, so the number and order of
    // the samples match the document.
    for (const auto& x : s)
      r.Samples.push_back({static_cast<int>(ReadInt(x, "t_ms")), ReadNumber(x, "mbps")});
  }
  r.ObservedPort = clamped(t, "observed_port", -1, 65536);
  r.NodeID = ReadString(t, "node_id");
  r.RTTMs = ReadNumber(t, "rtt_ms");
  r.LossPct = ReadNumber(t, "loss_pct");
  r.ReorderPct = ReadNumber(t, "reorder_pct");
  r.JitterMs = ReadNumber(t, "jitter_ms");
  // A class this version does not know (or none) reads as a failure, which
  // is how such a test is shown.
  r.Reach = ParseReach(ReadString(t, "reach")).value_or(Reach::kError);
  r.Err = ReadString(t, "error");
  r.Interrupted =
      ReadChild(t, "interrupted").is_boolean() && ReadChild(t, "interrupted").get<bool>();
  // The reference points into t and is used only while t is alive. Without an object here r.TCP
  // stays null, the reverse of what ToJson writes.
  if (const Json& c = ReadChild(t, "tcp"); c.is_object()) {
    TCPStat tcp;
    tcp.RTTMs = ReadNumber(c, "rtt_ms");
    tcp.MinRTTMs = ReadNumber(c, "min_rtt_ms");
    tcp.Retrans = counter<uint32_t>(c, "retrans");
    tcp.Cwnd = counter<uint32_t>(c, "cwnd");
    tcp.CwndBytes = counter<uint32_t>(c, "cwnd_bytes");
    tcp.MSS = counter<uint32_t>(c, "mss");
    tcp.BytesOut = counter<int64_t>(c, "bytes_out");
    tcp.Streams = counter<int>(c, "streams");
    r.TCP = std::make_shared<const TCPStat>(tcp);
  }
  return r;
}

Json ToJson(const PingResult& p) {
  Json j{{"sent", p.Sent},    {"recv", p.Recv},    {"loss_pct", p.LossPct}, {"min_ms", p.MinMs},
         {"avg_ms", p.AvgMs}, {"max_ms", p.MaxMs}, {"mdev_ms", p.MdevMs}};
  if (p.Unsupported) j["unsupported"] = true;
  if (!p.Err.empty()) j["error"] = p.Err;
  return j;
}

// Unresolved cannot be restored and stays false, so a ping whose host did not resolve is explained
// after reading as simply not sent, by way of Sent 0.
PingResult ReadPing(const Json& p) {
  PingResult r;
  r.Sent = static_cast<int>(ReadInt(p, "sent"));
  r.Recv = static_cast<int>(ReadInt(p, "recv"));
  r.LossPct = ReadNumber(p, "loss_pct");
  r.MinMs = ReadNumber(p, "min_ms");
  r.AvgMs = ReadNumber(p, "avg_ms");
  r.MaxMs = ReadNumber(p, "max_ms");
  r.MdevMs = ReadNumber(p, "mdev_ms");
  r.Unsupported = flag(p, "unsupported");
  r.Err = ReadString(p, "error");
  return r;
}

Json ToJson(const Hop& h) {
  Json j{{"ttl", h.TTL}};
  if (!h.IP.empty()) j["ip"] = h.IP;
  if (h.RTTMs != 0) j["rtt_ms"] = h.RTTMs;
  j["loss_pct"] = h.Loss;
  if (h.Dest) j["dest"] = true;
  return j;
}

Hop ReadHop(const Json& h) {
  Hop r;
  // The wide limits only make the cast to int fit; they do not check that the value is plausible,
  // so a negative TTL passes through.
  r.TTL = clamped(h, "ttl", -kIntMax, kIntMax);
  r.IP = ReadString(h, "ip");
  r.RTTMs = ReadNumber(h, "rtt_ms");
  r.Loss = clamped(h, "loss_pct", -kIntMax, kIntMax);
  r.Dest = flag(h, "dest");
  return r;
}

Json ToJson(const TraceResult& t) {
  // The host is written even when empty; the other fields appear only when they hold something.
  Json j{{"host", t.Host}};
  if (!t.IP.empty()) j["ip"] = t.IP;
  if (!t.Hops.empty()) {
    Json hops = Json::array();
    for (const auto& h : t.Hops) hops.push_back(ToJson(h));
    j["hops"] = std::move(hops);
  }
  if (t.Truncated) j["truncated"] = true;
  if (t.DestAnswers) j["dest_answers"] = true;
  if (t.Unsupported) j["unsupported"] = true;
  if (!t.Err.empty()) j["error"] = t.Err;
  return j;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velmora::measure
