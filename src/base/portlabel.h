// How a protocol, a direction and a port read to a user ("TCP/443 上行"):
// the one rule the verdicts, the result rows, the watch histories, the run's
// progress lines and velmora-cli all print by.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// "UDP" for "udp", else "TCP": only the exact lower-case word counts.
inline std::string ProtoLabel(std::string_view proto) { return proto == "udp" ? "UDP" : "TCP"; }

// "上行" for "up", "下行" for "down", empty for anything else.
inline std::string DirLabel(std::string_view dir) {
  if (dir == "up") return "上行";
  if (dir == "down") return "下行";
  return "";
}

// "TCP/443 上行": the protocol, the port and, when it is one, the direction.
inline std::string PortLabel(std::string_view proto, int port, std::string_view dir) {
  std::string s = ProtoLabel(proto) + "/" + std::to_string(port);
  const std::string d = DirLabel(dir);
  if (!d.empty()) s += " " + d;
  return s;
}

}  // namespace velmora
