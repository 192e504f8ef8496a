/*
 * Turns a Report into JSON and builds a Report from a finished run. ToJson assembles the document
 * tree and leaves out absent optional parts; Encode checks that tree for numbers JSON cannot hold
 * and then writes it as compact text. Stash fills in what the run itself knows; fields such as ID,
 * Egress and Owner keep their defaults, which ToJson writes as empty or drops.
 */
#include "report/report.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "analysis/verdict.h"
#include "base/format.h"
#include "platform/host.h"

namespace velmora::report {

using measure::Json;

namespace {

Json toJson(const MTUResult& m) {
  Json j{{"path_mtu", m.PathMTU}};
  if (m.LocalMTU != 0) j["local_mtu"] = m.LocalMTU;
  j["probes"] = m.Probes;
  if (m.Unsupported) j["unsupported"] = true;
  if (!m.Err.empty()) j["error"] = m.Err;
  return j;
}

// The first number in j that is not finite, as the writer's message.
std::optional<std::string> nonFinite(const Json& j) {
  // The walk is depth first and stops at the first hit, so an array holding 1 and then negative
  // infinity yields "json: unsupported value: -Inf". Integers and strings fall through to nullopt.
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (!std::isfinite(d)) {
      return Format("json: unsupported value: %s",
                    std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    }
    return std::nullopt;
  }
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (auto m = nonFinite(e)) return m;
    }
  }
  return std::nullopt;
}

}  // namespace

Json ToJson(const Report& r) {
  Json j = Json::object();
  j["schema"] = r.Schema;
  j["id"] = r.ID;
  // The offset is the one in force at CreatedAt, not now, so a report encoded after a clock change
  // keeps the local time of its run.
  j["created_at"] = FormatRfc3339(r.CreatedAt, LocalOffsetMinutes(r.CreatedAt));
  j["source"] = r.Source;
  j["title"] = r.Title;
  j["client"] = Json{{"version", r.Client.Version}, {"os", r.Client.OS}, {"arch", r.Client.Arch}};
  Json node{{"id", r.Node.ID}};
  if (!r.Node.Name.empty()) node["name"] = r.Node.Name;
  if (!r.Node.Region.empty()) node["region"] = r.Node.Region;
  if (!r.Node.Host.empty()) node["host"] = r.Node.Host;
  if (!r.Node.Mode.empty()) node["mode"] = r.Node.Mode;
  j["node"] = node;
  // Written even when all three fields are empty, so a reader finds "egress" as an empty object
  // rather than a missing key.
  Json egress = Json::object();
  if (!r.Egress.IP.empty()) egress["ip"] = r.Egress.IP;
  if (!r.Egress.ASN.empty()) egress["asn"] = r.Egress.ASN;
  if (!r.Egress.ISP.empty()) egress["isp"] = r.Egress.ISP;
  j["egress"] = egress;
  if (r.Ping) j["ping"] = measure::ToJson(*r.Ping);
  if (r.Trace) j["trace"] = measure::ToJson(*r.Trace);
  if (r.MTU) j["mtu"] = toJson(*r.MTU);
  Json tests = Json::array();
  for (const auto& t : r.Tests) tests.push_back(measure::ToJson(t));
  j["tests"] = tests;
  j["verdict"] = analysis::ToJson(r.Verdict);
  Json m{{"timing", r.Method.Timing},        {"duration_ms", r.Method.DurationMs},
         {"streams", r.Method.Streams},      {"bucket_ms", r.Method.BucketMs},
         {"rate_limit", r.Method.RateLimit}, {"control_ports", r.Method.ControlPorts},
         {"clock", r.Method.Clock}};
  if (!r.Method.Notes.empty()) m["notes"] = r.Method.Notes;
  j["method"] = m;
  j["public"] = r.Public;
  if (!r.Owner.empty()) j["owner"] = r.Owner;
  if (!r.Untested.empty()) {
    Json u = Json::array();
    for (const auto& l : r.Untested) {
      Json e{{"capability", l.Capability}, {"reason", l.Reason}};
      if (l.Soon) e["soon"] = true;
      u.push_back(e);
    }
    j["untested"] = u;
  }
  if (!r.Rounds.empty()) {
    Json rounds = Json::array();
    for (const auto& round : r.Rounds) rounds.push_back(history::ToJson(round));
    j["rounds"] = rounds;
  }
  return j;
}

Expected<std::string> Encode(const Report& r) {
  Json j = ToJson(r);
  // This check has to come before dump, which would write NaN or an infinity as null without any
  // error.
  if (auto m = nonFinite(j)) return Error::New(*m);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw instead.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Report Stash(const StashInput& in) {
  Report r;
  r.CreatedAt = SysNow();
  r.Source = in.client;
  // Any client value other than "cli" gets the desktop title.
  r.Title = (in.client == "cli" ? "命令行检测 · " : "桌面端检测 · ") + in.nodeId;
  r.Client.Version = in.clientVersion + " (" + in.client + ")";
  r.Client.OS = platform::OSName();
  r.Client.Arch = platform::ArchName();
  r.Node.ID = in.nodeId;
  r.Node.Host = in.nodeHost;
  r.Tests = in.tests;
  r.Verdict = in.verdict;
  r.Method.Timing = "按时长计时，非按字节；时长在握手中双端协商";
  // Widened before the multiplication: 10 s gives 10000, while a 32-bit int would overflow above
  // 2147483 s.
  r.Method.DurationMs = int64_t{in.durSec} * 1000;
  r.Method.Streams = in.streams;
  r.Method.BucketMs = 100;
  r.Method.RateLimit =
      Format("客户端按总量 %d Mbps 分摊到 %d 条流%s；节点侧另有上限", in.rateMbps, in.streams,
             in.autoStreams ? "（流数按到节点的往返时延自动选择）" : "");
  r.Method.ControlPorts = in.controlPort > 0 ? std::to_string(in.controlPort)
                                             : "不另测参照端口：同一次测到的各端口互相比较";
  r.Method.Clock = "客户端单调时钟";
  r.Method.Notes = "桌面端与命令行共用同一套测量引擎";
  return r;
}

}  // namespace velmora::report
