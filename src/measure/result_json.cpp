// JSON forms of the engine's records. Optional keys are left out when empty
// or zero; observed_port is always written.
#include "measure/measure.h"

#include <nlohmann/json.hpp>

namespace velmora::measure {

Json ToJson(const Sample& s) { return Json{{"t_ms", s.TMs}, {"mbps", s.Mbps}}; }

Json ToJson(const Progress& p) {
  return Json{{"t_ms", p.TMs}, {"mbps", p.Mbps}, {"total_mb", p.TotalMB}};
}

Json ToJson(const TCPStat& t) {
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
  j["reach"] = r.Reach.str();
  if (!r.Err.empty()) j["error"] = r.Err;
  if (r.TCP) j["tcp"] = ToJson(*r.TCP);
  return j;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velmora::measure
