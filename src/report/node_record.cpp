// The node record's checks.
#include "report/node_record.h"

#include <cmath>
#include <vector>

#include "base/fold.h"
#include "base/format.h"
#include "base/portlist.h"

namespace velmora::report {

// Judges a node record by its fields alone: whether it was heard from recently, which ports it
// serves, and whether an announced one is fit to store. Nothing here changes the record or keeps
// state, and Online takes the current time from its caller. ValidateAnnounced checks the ports
// text for length and control characters without parsing it, so a record that passes can still
// give nullopt from ReadServedPorts.
bool Online(const Node& n, SysTime now) {
  if (!n.LastSeen) return false;
  return now - *n.LastSeen < std::chrono::seconds(90);
}

// For "TCP 8080-8081,9000 · UDP 5000" with Control 7000, tcp ends as 7000, 8080, 8081 and 9000,
// udp as 5000, own as 7000 and firstUdp as 5000.
std::optional<ServedPorts> ReadServedPorts(const Node& n) {
  ServedPorts out;
  std::vector<int> tcpOrder;
  // Pieces apart at " · ", each a protocol word and a port list.
  const std::string sep = "\u00b7";
  size_t at = 0;
  const std::string& text = n.Ports;
  // The last piece sets end to text.size(), which pushes at beyond it and ends the loop. Empty
  // text gives one empty piece and then nullopt below.
  while (at <= text.size()) {
    size_t end = text.find(sep, at);
    if (end == std::string::npos) end = text.size();
    std::string piece = TrimSpace(text.substr(at, end - at));
    at = end + sep.size();
    if (piece.empty()) continue;
    const bool tcp = piece.rfind("TCP ", 0) == 0, udp = piece.rfind("UDP ", 0) == 0;
    if (!tcp && !udp) return std::nullopt;
    // The list as written: its first port is the one the node names first.
    const std::string list = piece.substr(4);
    const std::vector<int> ports = ParsePorts(list);
    if (ports.empty()) return std::nullopt;
    (tcp ? out.tcp : out.udp).insert(ports.begin(), ports.end());
    // The cut does not stop at '-', so a leading range is parsed whole. The fallback covers a list
    // that starts with a separator.
    const std::vector<int> lead = ParsePorts(list.substr(0, list.find_first_of(",; ")));
    const int first = lead.empty() ? ports.front() : lead.front();
    if (tcp && out.own == 0) out.own = first;
    if (udp && out.firstUdp == 0) out.firstUdp = first;
  }
  if (out.tcp.empty() && out.udp.empty()) return std::nullopt;
  // Comes after the empty check, so a control port alone does not make an empty ports text
  // readable.
  if (n.Control > 0) {
    out.tcp.insert(n.Control);
    out.own = n.Control;
  }
  return out;
}

namespace {

// Printable text: no ASCII or C1 control characters (the JSON reader has
// already refused bad UTF-8).
bool printable(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and fail the test below 0x20.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      // The separator "·" is C2 B7 and passes; U+0085 is C2 85 and is refused.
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
  // NaN compares false with both bounds, so without isfinite it would pass.
  if (!std::isfinite(n.MaxMbps) || n.MaxMbps < 0 || n.MaxMbps > 1e6) {
    return Error::New("节点 max_mbps 不合法");
  }
  if (n.Waiting < 0 || n.Waiting > 100000) return Error::New("节点 waiting 不合法");
  return Status::Ok();
}

}  // namespace velmora::report
