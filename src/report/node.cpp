// Node record JSON.
#include "report/node.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"

namespace velmora::report {

// Converts node records to ordered JSON and back. Writing assigns the keys one after another, and
// that order is the order in the text; an unset LastSeen is left out even with kEvery. Reading
// runs from ParseNodeList through NodeFromJson to the typed readers, which fill a local record
// through field pointers. The first failure returns its error and drops what was read so far, so a
// caller gets a finished record or list, or an error.
Json ToJson(const Node& n, NodeKeys keys) {
  const bool every = keys == NodeKeys::kEvery;
  Json j = Json::object();
  j["id"] = n.ID;
  j["name"] = n.Name;
  j["region"] = n.Region;
  j["host"] = n.Host;
  j["mode"] = n.Mode;
  j["ports"] = n.Ports;
  j["version"] = n.Version;
  if (every || !n.Reserved.empty()) j["reserved"] = n.Reserved;
  if (every || n.Control != 0) j["control"] = n.Control;
  if (every || !n.WebHost.empty()) j["web_host"] = n.WebHost;
  if (every || n.WebPort != 0) j["web_port"] = n.WebPort;
  if (every || n.WebReady) j["web_ready"] = n.WebReady;
  if (every || n.MaxMbps != 0) j["max_mbps"] = n.MaxMbps;
  j["busy"] = n.Busy;
  if (every || n.Waiting != 0) j["waiting"] = n.Waiting;
  if (n.LastSeen) j["last_seen"] = FormatRfc3339(*n.LastSeen);
  return j;
}

namespace {

Error typeError(const char* key, const char* want) {
  return Error::New(Format("node record: key \"%s\" must be %s", key, want));
}

// Each reader leaves *out alone when the key is missing or null.
Status readText(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return typeError(key, "a string");
  *out = it->get<std::string>();
  return Status::Ok();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so each form
// has its own range check before the narrowing cast. 2147483648 fails in the first branch, -5
// passes in the second, and 8080.0 is a float and reaches the last line.
Status readInt(const Json& j, const char* key, int* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return typeError(key, "an integer in range");
    }
    *out = static_cast<int>(v);
    return Status::Ok();
  }
  // Also true for unsigned values, so the unsigned branch has to come first: read as int64_t,
  // 18446744073709551615 would become -1 and pass the range check.
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return typeError(key, "an integer in range");
    }
    *out = static_cast<int>(v);
    return Status::Ok();
  }
  return typeError(key, "an integer");
}

Status readBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (!it->is_boolean()) return typeError(key, "true or false");
  *out = it->get<bool>();
  return Status::Ok();
}

Status readReal(const Json& j, const char* key, double* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  // Accepts integers and floats alike: 100 and 99.5 both pass, the text "100" does not.
  if (!it->is_number()) return typeError(key, "a number");
  *out = it->get<double>();
  return Status::Ok();
}

}  // namespace

Expected<Node> NodeFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("node record: not a JSON object");
  Node n;
  // The first entry fixes the element type for the brace pairs after it. std::pair turns the
  // literal into a const char*, so keys of different lengths fit one list.
  for (auto [key, field] : {std::pair{"id", &n.ID},
                            {"name", &n.Name},
                            {"region", &n.Region},
                            {"host", &n.Host},
                            {"mode", &n.Mode},
                            {"ports", &n.Ports},
                            {"version", &n.Version},
                            {"reserved", &n.Reserved},
                            {"web_host", &n.WebHost}}) {
    if (auto st = readText(j, key, field); !st) return st.error();
  }
  for (auto [key, field] :
       {std::pair{"control", &n.Control}, {"web_port", &n.WebPort}, {"waiting", &n.Waiting}}) {
    if (auto st = readInt(j, key, field); !st) return st.error();
  }
  if (auto st = readBool(j, "web_ready", &n.WebReady); !st) return st.error();
  if (auto st = readBool(j, "busy", &n.Busy); !st) return st.error();
  if (auto st = readReal(j, "max_mbps", &n.MaxMbps); !st) return st.error();
  std::string seen;
  if (auto st = readText(j, "last_seen", &seen); !st) return st.error();
  // An empty text counts like a missing key and leaves LastSeen unset instead of failing in the
  // time parser.
  if (!seen.empty()) {
    auto t = ParseRfc3339(seen);
    if (!t.ok()) return Error::Wrap("node record: last_seen", t.error());
    n.LastSeen = *t;
  }
  return n;
}

Expected<std::vector<Node>> ParseNodeList(std::string_view body) {
  Json j;
  // An empty or malformed body makes the stream read throw; the catch turns that into an Error.
  try {
    // Reading from a stream stops after the first value.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  if (!j.is_array()) return Error::New("node list: not a JSON array");
  std::vector<Node> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_null()) continue;
    auto n = NodeFromJson(e);
    // One bad record fails the whole list, including the records already decoded.
    if (!n.ok()) return n.error();
    out.push_back(std::move(n).value());
  }
  return out;
}

}  // namespace velmora::report
