/*
 * Turns a Round into one line of JSON and back, and formats a time as clock or day text in a given
 * zone. Writing goes from Line to ToJson, reading from ParseLine to RoundFromJson, where small
 * typed readers give an empty or zero value for a key that is absent or of the wrong type. The two
 * directions depend on each other: ToJson leaves out optional fields at their defaults, and the
 * readers supply those same defaults. The zone is read back from the start text alone, so that
 * text must keep its offset.
 */
#include "history/round.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/portlabel.h"

namespace velmora::history {

using json = nlohmann::ordered_json;

namespace {

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  return std::isfinite(d) ? d : 0;
}

// Drops a fraction toward zero, so 2.9 gives 2. A magnitude above 9.0e15 reads as 0, which keeps
// the cast within int64_t; converting a double outside that range is undefined behaviour.
int64_t whole(const json& j, const char* key) {
  double d = number(j, key);
  if (std::fabs(d) > 9.0e15) return 0;
  return static_cast<int64_t>(d);
}

// Only a JSON true counts: 1 or "true" reads as false.
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Minutes east of UTC that RFC 3339 text was written in.
int offsetOf(std::string_view t) {
  if (t.empty() || t.back() == 'Z' || t.back() == 'z' || t.size() < 6) return 0;
  std::string_view tail = t.substr(t.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  int h = (tail[1] - '0') * 10 + (tail[2] - '0');
  int m = (tail[4] - '0') * 10 + (tail[5] - '0');
  if (h < 0 || h > 23 || m < 0 || m > 59) return 0;
  // The sign covers hours and minutes together: "-03:30" gives -(180 + 30) = -210.
  return (tail[0] == '-' ? -1 : 1) * (h * 60 + m);
}

double round2(double v) { return std::round(v * 100) / 100; }

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil civil(SysTime t, int offsetMin) {
  using namespace std::chrono;
  // Shifting before flooring lets the date follow the zone: 23:30 UTC at offset 480 is 07:30 on
  // the next day. floor rounds down before 1970 too, so the seconds since midnight stay within 0
  // to 86399.
  auto local = floor<seconds>(t) + minutes(offsetMin);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto secs = duration_cast<seconds>(local - day).count();
  return {int(ymd.year()),  int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(secs / 3600), int(secs / 60 % 60),        int(secs % 60)};
}

}  // namespace

std::string PortRound::label() const {
  // A round's ports are each measured one way: anything not up is down.
  return PortLabel(Proto, Port, Dir == "up" ? "up" : "down");
}

// An empty or unknown kind is not singled out; Spans opens and extends its spans on this answer.
bool PortRound::singledOut() const {
  return Kind == "port_shaping" || Kind == "port_blocked" || Kind == "degraded";
}

json ToJson(const Round& r) {
  json ports = json::array();
  for (const auto& p : r.Ports) {
    // Rates are stored to two decimals, so 3.14159 reads back as 3.14.
    json pj = {{"proto", p.Proto},
               {"port", p.Port},
               {"dir", p.Dir},
               {"mean_mbps", round2(p.MeanMbps)},
               {"steady_mbps", round2(p.SteadyMbps)},
               {"knee_ms", p.KneeMs},
               {"bucket_bytes", p.BucketBytes},
               {"reach", p.Reach}};
    if (p.ObservedPort != 0) pj["observed_port"] = p.ObservedPort;
    pj["kind"] = p.Kind;
    pj["title"] = p.Title;
    ports.push_back(std::move(pj));
  }
  json j = {{"start", FormatRfc3339(r.Start, r.OffsetMin)},
            {"end", FormatRfc3339(r.End, r.OffsetMin)},
            {"node", r.Node},
            {"host", r.Host}};
  if (r.Missed) j["missed"] = true;
  if (r.Interrupted) j["interrupted"] = true;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  j["ports"] = ports;
  j["kind"] = r.Kind;
  j["title"] = r.Title;
  if (!r.Confidence.empty()) j["confidence"] = r.Confidence;
  if (r.DurSec > 0) j["dur_sec"] = r.DurSec;
  if (r.Streams > 0) j["streams"] = r.Streams;
  if (r.AutoStreams) j["auto_streams"] = true;
  if (r.RateMbps > 0) j["rate_mbps"] = r.RateMbps;
  return j;
}

Expected<Round> RoundFromJson(const json& j) {
  if (!j.is_object()) return Error::New("a round is not a JSON object");
  Round r;
  const std::string start = text(j, "start");
  auto s = ParseRfc3339(start);
  if (!s) return Error::WithCause("a round without its start time", s.error());
  r.Start = *s;
  r.OffsetMin = offsetOf(start);
  auto e = ParseRfc3339(text(j, "end"));
  // An end that is absent or unreadable does not lose the round, which then has zero length.
  r.End = e ? *e : r.Start;
  r.Node = text(j, "node");
  r.Host = text(j, "host");
  r.Missed = flag(j, "missed");
  r.Interrupted = flag(j, "interrupted");
  r.Reason = text(j, "reason");
  r.Kind = text(j, "kind");
  r.Title = text(j, "title");
  r.Confidence = text(j, "confidence");
  // Clamped while still 64 bits wide, so narrowing to int cannot wrap: 100000 becomes 86400 and -5
  // becomes 0.
  r.DurSec = static_cast<int>(std::clamp<int64_t>(whole(j, "dur_sec"), 0, 86400));
  r.Streams = static_cast<int>(std::clamp<int64_t>(whole(j, "streams"), 0, 1024));
  r.AutoStreams = flag(j, "auto_streams");
  r.RateMbps = static_cast<int>(std::clamp<int64_t>(whole(j, "rate_mbps"), 0, 10'000'000));
  if (auto it = j.find("ports"); it != j.end() && it->is_array()) {
    for (const auto& pj : *it) {
      if (!pj.is_object()) continue;
      PortRound p;
      p.Proto = text(pj, "proto");
      p.Port = static_cast<int>(whole(pj, "port"));
      p.Dir = text(pj, "dir");
      // A port that names no protocol, port and direction is no measurement
      // (an empty object, say): it is not read, so it cannot pad a round.
      if ((p.Proto != "tcp" && p.Proto != "udp") || p.Port < 1 || p.Port > 65535 ||
          (p.Dir != "down" && p.Dir != "up")) {
        continue;
      }
      p.MeanMbps = number(pj, "mean_mbps");
      p.SteadyMbps = number(pj, "steady_mbps");
      p.KneeMs = whole(pj, "knee_ms");
      p.BucketBytes = whole(pj, "bucket_bytes");
      p.Reach = text(pj, "reach");
      p.ObservedPort = static_cast<int>(std::clamp<int64_t>(whole(pj, "observed_port"), 0, 65535));
      p.Kind = text(pj, "kind");
      p.Title = text(pj, "title");
      r.Ports.push_back(std::move(p));
    }
  }
  return r;
}

std::string Line(const Round& r) {
  // Indent -1 keeps the object on one line, and a line break inside a string is escaped, so the
  // "\n" that Store::Append adds is the only one. Invalid UTF-8 in a string is replaced; the
  // default handler would throw.
  return ToJson(r).dump(-1, ' ', false, json::error_handler_t::replace);
}

Expected<Round> ParseLine(std::string_view line) {
  // With exceptions off, bad JSON comes back as a discarded value, and the error returned for it
  // lets Store::Load skip that line and go on.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return Error::New("a history line that does not read as JSON");
  return RoundFromJson(j);
}

std::string ClockText(SysTime t, int offsetMin, bool withSeconds) {
  Civil c = civil(t, offsetMin);
  if (withSeconds) return Format("%02d:%02d:%02d", c.hour, c.minute, c.second);
  // Seconds are cut, not rounded: 12:34:59 shows as 12:34.
  return Format("%02d:%02d", c.hour, c.minute);
}

std::string DayText(SysTime t, int offsetMin) {
  Civil c = civil(t, offsetMin);
  return Format("%02d-%02d", c.month, c.day);
}

}  // namespace velmora::history
