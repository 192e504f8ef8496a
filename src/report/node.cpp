// Node record JSON and the announce checks.
#include "report/node.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace velmora::report {

Json ToJson(const Node& n) {
  Json j = Json::object();
  j["id"] = n.ID;
  j["name"] = n.Name;
  j["region"] = n.Region;
  j["host"] = n.Host;
  j["mode"] = n.Mode;
  j["ports"] = n.Ports;
  j["version"] = n.Version;
  if (!n.Reserved.empty()) j["reserved"] = n.Reserved;
  if (n.Control != 0) j["control"] = n.Control;
  if (!n.WebHost.empty()) j["web_host"] = n.WebHost;
  if (n.WebPort != 0) j["web_port"] = n.WebPort;
  if (n.WebReady) j["web_ready"] = true;
  if (n.MaxMbps != 0) j["max_mbps"] = n.MaxMbps;
  j["busy"] = n.Busy;
  if (n.Waiting != 0) j["waiting"] = n.Waiting;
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
  if (!it->is_number()) return typeError(key, "a number");
  *out = it->get<double>();
  return Status::Ok();
}

}  // namespace

Expected<Node> NodeFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("node record: not a JSON object");
  Node n;
  for (auto [key, field] : {std::pair{"id", &n.ID}, {"name", &n.Name}, {"region", &n.Region},
                            {"host", &n.Host}, {"mode", &n.Mode}, {"ports", &n.Ports},
                            {"version", &n.Version}, {"reserved", &n.Reserved},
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
  if (!seen.empty()) {
    auto t = ParseRfc3339(seen);
    if (!t.ok()) return Error::Wrap("node record: last_seen", t.error());
    n.LastSeen = *t;
  }
  return n;
}

Expected<std::vector<Node>> ParseNodeList(std::string_view body) {
  Json j;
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
    if (!n.ok()) return n.error();
    out.push_back(std::move(n).value());
  }
  return out;
}

bool Online(const Node& n, SysTime now) {
  if (!n.LastSeen) return false;
  return now - *n.LastSeen < std::chrono::seconds(90);
}

namespace {

// Printable text: no ASCII or C1 control characters (the JSON reader has
// already refused bad UTF-8).
bool printable(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

// A DNS name or an IP address literal (IPv6 without brackets).
bool hostLike(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return s.front() != '-' && s.front() != '.';
}

bool idLike(const std::string& s) {
  if (s.empty() || s.size() > 64 || !printable(s)) return false;
  for (char c : s) {
    if (c == ' ' || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

Status ValidateAnnounced(const Node& n) {
  if (!idLike(n.ID)) return Error::New("节点 id 不合法（1 到 64 个字节，不含空白和斜杠）");
  if (!hostLike(n.Host)) return Error::New("节点 host 不合法（域名或 IP 地址）");
  if (!n.WebHost.empty() && !hostLike(n.WebHost)) return Error::New("节点 web_host 不合法");
  struct Text {
    const char* key;
    const std::string* value;
    size_t max;
  };
  for (const Text& t : {Text{"name", &n.Name, 128}, Text{"region", &n.Region, 128},
                        Text{"mode", &n.Mode, 64}, Text{"ports", &n.Ports, 1024},
                        Text{"version", &n.Version, 128}, Text{"reserved", &n.Reserved, 1024}}) {
    if (t.value->size() > t.max || !printable(*t.value)) {
      return Error::New(Format("节点 %s 不合法（过长或含控制字符）", t.key));
    }
  }
  if (n.Control < 0 || n.Control > 65535) return Error::New("节点 control 端口超出 0–65535");
  if (n.WebPort < 0 || n.WebPort > 65535) return Error::New("节点 web_port 端口超出 0–65535");
  if (!std::isfinite(n.MaxMbps) || n.MaxMbps < 0 || n.MaxMbps > 1e6) {
    return Error::New("节点 max_mbps 不合法");
  }
  if (n.Waiting < 0 || n.Waiting > 100000) return Error::New("节点 waiting 不合法");
  return Status::Ok();
}

}  // namespace velmora::report
