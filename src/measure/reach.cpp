/*
 * Maps each Reach to its report text and back through one table, words the explanations users see,
 * and tells which classes were measured and which say something about the port.
 */
#include "measure/reach.h"

#include "base/enum_text.h"

namespace velmora::measure {

namespace {

constexpr EnumText<Reach> kReachText[] = {
    {Reach::kOk, "ok"},
    {Reach::kRefused, "refused"},
    {Reach::kTimeout, "timeout"},
    {Reach::kUnreachable, "unreachable"},
    {Reach::kError, "error"},
    {Reach::kReserved, "reserved"},
    {Reach::kSilent, "silent"},
    {Reach::kProtocol, "protocol"},
    {Reach::kUnserved, "unserved"},
};

}  // namespace

std::string_view Name(Reach r) { return TextOfValue(kReachText, r); }
std::optional<Reach> ParseReach(std::string_view text) { return ValueOfText(kReachText, text); }

std::string Explain(Reach r) {
  switch (r) {
    case Reach::kOk:
      return "端口可达，握手完成";
    case Reach::kRefused:
      return "收到 RST：主机在线但该端口没有监听，或被明确拒绝（通常不是中途丢包）";
    case Reach::kTimeout:
      return "无任何响应：数据包被静默丢弃，常见于中途防火墙或对端安全组";
    case Reach::kUnreachable:
      return "收到 ICMP unreachable：路径上有设备明确拒绝转发";
    case Reach::kReserved:
      return "节点保留端口，本次未测量（管理端口，或该地域上游封禁）";
    case Reach::kSilent:
      return "连接已建立，但之后再无回应：中途有设备接下连接后扣住不放（透明代理、防火墙），"
             "或这个端口上的服务不是测量节点";
    case Reach::kProtocol:
      return "连接已建立，但对端的回答不是测量节点的协议（乱码、立即断开或重置）：这个端口上"
             "不是测量节点，或中途有设备改写了流量";
    case Reach::kUnserved:
      return "节点未提供该端口";
    // Leaves the switch for the general failure text below, which also serves a value outside the
    // enum.
    case Reach::kError:
      break;
  }
  return "探测失败";
}

// Only a refused UDP port has its own wording; every other pair falls through to the explanation
// by class.
std::string Explain(Reach r, std::string_view proto) {
  if (r == Reach::kRefused && proto == "udp") {
    return "收到 ICMP 端口不可达：主机在线但该 UDP "
           "端口没有程序在收，或被明确拒绝（通常不是中途丢包）";
  }
  return Explain(r);
}

bool Measured(Reach r) { return r != Reach::kReserved && r != Reach::kUnserved; }

// kTimeout counts as answered, since silence too tells something about the path. kReserved and
// kUnserved also return true, so ask Measured as well to leave them out.
bool Answered(Reach r) {
  return r != Reach::kError && r != Reach::kUnreachable && r != Reach::kProtocol &&
         r != Reach::kSilent;
}

}  // namespace velmora::measure
