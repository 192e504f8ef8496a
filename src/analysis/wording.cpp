/*
 * Turns a finding and its measured values into the text a user reads. Two constant tables hold the
 * templates: one gives a Reason its kind, default confidence, title and detail, the other gives a
 * Line one sentence of evidence. WordingOf and TextOf look entries up and hand back templates with
 * their {name} placeholders still in place. The values come from a Facts object, whose Set
 * overloads store everything as already formatted strings, and Fill then splices them into a
 * template. Facts must therefore be set before Fill is called, under exactly the names the
 * template uses.
 */
#include "analysis/wording.h"

#include "base/format.h"

namespace velmora::analysis {

namespace {

// Entries are found by their reason field, not by position, so their order is free and differs
// from the enum's. Several reasons share a title and differ elsewhere: kPortShaped and
// kBurstBeforeHeld read alike but carry high and medium confidence. A detail of just
// "{reach_text}" leaves the whole paragraph to the facts. Adjacent literals join into one string,
// so the comma between title and detail matters: without it both merge into title, and detail
// becomes a null pointer that Fill would dereference.
constexpr Wording kWording[] = {
    {Reason::kNodeRefused, Kind::kInconclusive, Confidence::kLow,
     "{proto}/{port} 未测成：节点忙或拒绝了测试",
     "节点没有给出测试位（一直忙，或拒绝了这次测试），这说明不了端口是否被封 —— 稍后重测。"},
    {Reason::kNotNode, Kind::kInconclusive, Confidence::kLow,
     "{proto}/{port} 上的对端不是测量节点，没有测成", "{reach_text}"},
    {Reason::kPeerSilent, Kind::kPortBlocked, Confidence::kMedium,
     "{proto}/{port} 连得上，但连上之后没有任何回应", "{reach_text}"},
    {Reason::kBlocked, Kind::kPortBlocked, Confidence::kHigh, "{proto}/{port} 不通",
     "{reach_text}"},
    {Reason::kPortMismatch, Kind::kInconclusive, Confidence::kLow,
     "测量作废：请求端口 {port}，节点实际收到 {observed}",
     "节点的端口捕获规则不正确，本次数据描述的不是目标端口，不能发布。"},
    {Reason::kSinglePort, Kind::kInconclusive, Confidence::kLow, "只测了一个端口，不下限速判定",
     "单独一个端口的速度说明不了它是被限速，还是线路本来就这么慢。同一次多填一个端口，"
     "两个端口互相一比就能下判定。"},
    {Reason::kBeyondLine, Kind::kOk, Confidence::kMedium, "{proto}/{port} 正常，{mbps} Mbps",
     "这样的速度（{best} Mbps 量级）没有哪条线路承载得了：测的是本机回环或同一台机器上的节点，"
     "快慢由本机 CPU 决定，端口之间的差别不说明限速。"},
    {Reason::kSlowNoisyKnee, Kind::kDegraded, Confidence::kMedium,
     "{proto}/{port} 明显比其他端口慢（{rate} vs {best} Mbps）",
     "测速曲线里有疑似掉档，但稳态段抖动过大，认不准是不是令牌桶限速；不过这个端口的速度不到"
     "同时测的其他端口的一半，更像被限速器（丢包式限速）或走了另一条转发路径。"},
    {Reason::kNoisyKnee, Kind::kInconclusive, Confidence::kLow, "疑似掉档，但样本质量不足以下判定",
     "{shape}。稳态段抖动过大，分不清是端口被限速还是链路本身在波动 —— "
     "加长测试时长或换个更空闲的时段重测。"},
    {Reason::kLinkBoost, Kind::kOk, Confidence::kMedium, "{proto}/{port} 正常，{mbps} Mbps",
     "和同时测的其他端口（{best} Mbps）差不多，没有被单独对待。"},
    {Reason::kPortShaped, Kind::kPortShaping, Confidence::kHigh,
     "{proto}/{port} 被单独限速，稳定在 {steady} Mbps",
     "{shape}。同时测的其他端口没有掉档，所以不是总带宽不够，也不是本机的问题 —— "
     "是这个端口被单独对待了。"},
    {Reason::kBurstBeforeHeld, Kind::kPortShaping, Confidence::kMedium,
     "{proto}/{port} 被单独限速，稳定在 {steady} Mbps",
     "{shape}。同时测的其他端口没有这样被压下来，所以不是总带宽不够，也不是本机的问题 —— "
     "是这个端口被单独对待了。"},
    {Reason::kLinkShaped, Kind::kDegraded, Confidence::kMedium, "整条链路出现掉档，不止目标端口",
     "测的几个端口同时掉档，更像总带宽被限或上游拥塞，不是针对某个端口。"},
    {Reason::kSlowAfterBurst, Kind::kDegraded, Confidence::kMedium,
     "{proto}/{port} 明显比其他端口慢（{rate} vs {best} Mbps）",
     "开头有一段较快，随后一直压在不到其他端口一半的速度；落差不够大，不算「先快后慢」的"
     "令牌桶掉档，但这个端口明显被压慢了。"},
    {Reason::kSlowFromStart, Kind::kDegraded, Confidence::kMedium,
     "{proto}/{port} 明显比其他端口慢（{rate} vs {best} Mbps）",
     "没有「先快后慢」的掉档，更像这个端口一开始就被压在固定速度，或者走了另一条转发路径。"},
    {Reason::kEven, Kind::kOk, Confidence::kHigh, "{proto}/{port} 正常，{mbps} Mbps",
     "和同时测的其他端口（{best} Mbps）差不多，没有被单独对待。"},
    {Reason::kNoNode, Kind::kInconclusive, Confidence::kLow,
     "没有测成：{n} 项测试都连上了，但对端都不讲测量节点的协议",
     "每一项测试都在连接建立之后失败：对端回的是乱码、立即断开或重置，或者一声不吭。"
     "请检查节点的地址和端口是否填对、节点是否在这些端口上运行；若节点确实在运行，"
     "中途可能有设备（透明代理、防火墙）接管了这些端口的连接。"},
    {Reason::kWholeLink, Kind::kOk, Confidence::kMedium, "整条链路被限速，不针对端口：{shape}",
     "测的 {n} 项都是「先快后慢」，而且掉到同一个速度：限速作用在整条线路上（运营商或路由器的"
     "令牌桶：攒下的额度先以高速放行，用完后按稳定速度走），没有哪个端口被单独对待。"},
    {Reason::kNodeAbsent, Kind::kInconclusive, Confidence::kLow,
     "节点不在线或没有在提供服务：测的 {n} 个端口都没有节点应答",
     "测的每个端口{how}{own}：这个地址上没有在运行的测量节点（节点进程多半已经退出，或地址、"
     "端口填错了）。这次没有测到线路的任何情况，也不说明哪个端口被封 —— 确认节点在运行后重测。"},
    {Reason::kNoneServed, Kind::kInconclusive, Confidence::kLow, "没有测到任何端口",
     "填写的端口节点都没有提供（不在节点列出的端口里），所以一个也没有测。换成节点列出的端口再测"
     "。"},
    {Reason::kStopped, Kind::kInconclusive, Confidence::kLow, "已中断：没有测完任何端口，不下判定",
     "运行在第一项测试做完之前被停止了。测到一半的数据保留在结果里，但不拿来下判定。"},

    {Reason::kMatrixTooFew, Kind::kInconclusive, Confidence::kLow,
     "测得的组合太少，无法判断限速规律",
     "至少要 4 个组合有数据才能区分按端口、按协议还是按匹配限速。"},
    {Reason::kMatrixBeyondLine, Kind::kOk, Confidence::kMedium,
     "上行未见按协议或端口的区别对待（{low} – {top} Mbps，本机速度）",
     "这样的速度没有哪条线路承载得了：测的是本机回环或同一台机器上的节点，快慢由本机 CPU 决定"
     "（HTTPS 还要加密，更费 CPU），组合之间的差别不说明限速。"},
    {Reason::kMatrixEven, Kind::kOk, Confidence::kMedium,
     "上行未见按协议或端口的区别对待（{low} – {top} Mbps）",
     "HTTPS、明文 HTTP 和自有协议在 443 与 80 "
     "上的上行速度处在同一量级，没有哪一种流量被单独压低。"},
    {Reason::kMatrixHeaders, Kind::kProtocolShaping, Confidence::kMedium,
     "上行按请求内容识别限速：同一个 TCP/{port} 上的明文 HTTP 上行，带浏览器请求头 {fast} "
     "Mbps，只把请求头换成普通客户端的默认值就掉到 {slow} Mbps",
     "同样的字节、同样的端口、同样的协议，差别只有 HTTP 请求头 —— "
     "路径上有设备在读请求内容，并据此决定放不放行。HTTPS 没有对应的对比行：请求头在 TLS "
     "里面，看不见也就无法据此分类。影响面：远程桌面、游戏、VPN、自建服务等一切「不像浏览器」"
     "的上行都会被压低；下行不受这项影响。"},
    {Reason::kMatrixPort, Kind::kPortShaping, Confidence::kMedium,
     "上行按端口限速：TCP/{port} 上的流量被压到约 {slow} Mbps，TCP/{other} 约 {fast} Mbps",
     "无论 HTTPS、明文 HTTP 还是自有协议，只要走 TCP/{port} 上行就慢 —— 限的是端口，不看内容。"},
    {Reason::kMatrixProtocol, Kind::kProtocolShaping, Confidence::kMedium,
     "上行按协议限速：{slow_wrap} 被压到约 {slow} Mbps，{fast_wrap} 约 {fast} Mbps",
     "同样的端口，{slow_wrap} 慢、{fast_wrap} 快 —— 限的是流量内容，不看端口。"},
    {Reason::kMatrixMismatch, Kind::kProtocolShaping, Confidence::kMedium,
     "上行按「协议是否符合端口」识别限速：只有 443 上的 HTTPS 和 80 上的明文 HTTP 放行（约 "
     "{fast} Mbps），其余组合被压到约 {slow} Mbps",
     "线路能识别流量内容：看起来是标准网页流量的上行照常，认不出来的、或协议与端口对不上的上行"
     "被限速。常见于运营商对家庭宽带上行的管控（例如针对 PCDN）。影响面：远程桌面、游戏、VPN、自建"
     "服务等非标准上行都会受限；下行不受这项影响。"},
    {Reason::kMatrixMismatchAnyHeaders, Kind::kProtocolShaping, Confidence::kMedium,
     "上行按「协议是否符合端口」识别限速：只有 443 上的 HTTPS 和 80 上的明文 HTTP 放行（约 "
     "{fast} Mbps），其余组合被压到约 {slow} Mbps",
     "线路能识别流量内容：看起来是标准网页流量的上行照常，认不出来的、或协议与端口对不上的上行"
     "被限速；80 上的明文 HTTP 不论带什么请求头都放行，看的是协议，不是请求头。常见于运营商对家庭"
     "宽带上行的管控（例如针对 PCDN）。影响面：远程桌面、游戏、VPN、自建服务等非标准上行都会受限；"
     "下行不受这项影响。"},
    {Reason::kMatrixNoPattern, Kind::kDegraded, Confidence::kLow,
     "部分组合上行明显变慢（约 {slow} 对 {fast} Mbps），但不成按端口或按协议的规律",
     "变慢的组合：{list}。可能是线路本身在波动，建议隔几分钟再测一次比比看。"},
    {Reason::kMatrixServerName, Kind::kProtocolShaping, Confidence::kMedium,
     "按服务器名识别限速：TLS 里写着 {name} 的连接被压到约 {slow} Mbps，同一端口同一协议换成节点"
     "自己的名字约 {fast} Mbps",
     "同样的 TCP/{port}、同样的 TLS，差别只有 ClientHello 里明文写着的服务器名 —— "
     "路径上有设备在读这个名字，并据此限速（测得的方向：{dirs}"
     "）。访问这个名字对应的网站都会受影响，"
     "与线路本身的速度无关。"},
    {Reason::kUdpWhole, Kind::kProtocolShaping, Confidence::kMedium,
     "UDP 整体被限速：{dir}所有 UDP 端口都只有约 {slow} Mbps，同一次测的 TCP 约 {tcp} Mbps",
     "测的 {n} 个 UDP 端口慢得一样，同方向的 TCP 却跑得动 —— 限的是 UDP "
     "这个协议本身，不是哪个端口。"
     "常见于家庭宽带对 UDP 的整体限速；QUIC（HTTP/3）、游戏、语音通话和 WireGuard 等走 UDP "
     "的应用都会受影响，而 TCP 上的网页和下载不受影响。"},
    {Reason::kUdpQuicPort, Kind::kPortShaping, Confidence::kMedium,
     "UDP/443 被单独限速：{dir}约 {slow} Mbps，同一次测的 UDP/{other} 约 {fast} Mbps",
     "UDP/443 是 QUIC（HTTP/3）的端口：只有它慢，别的 UDP 端口不慢 —— 线路在针对 QUIC "
     "限速。浏览器通常会退回 TCP 上的 HTTPS，网页照常能开，但走 QUIC 的视频和应用会变慢。"},

    {Reason::kQuickBaseline, Kind::kInconclusive, Confidence::kLow, "已建立 {node} 的基线",
     "体检只建立基线并检查可达性，不做端口之间的比较，所以不判断哪个端口被限速。要判断，用「自定义"
     "端口测试」，一次填两个以上端口。"},
    {Reason::kQuickReached, Kind::kOk, Confidence::kMedium,
     "已建立 {node} 的基线：节点提供的端口都能连上",
     "节点提供的常见端口都握手成功，基线测得了速度。体检只建立基线并检查可达性，不做端口之间的"
     "比较，所以不判断哪个端口被限速。要判断，用「自定义端口测试」，一次填两个以上端口。"},
    {Reason::kQuickNoBaseline, Kind::kInconclusive, Confidence::kLow, "节点没有可用的基线端口",
     "节点 {node} 没有列出可作基线的 TCP 或 UDP 端口，这次只做了常见端口的可达性探测。"},
};

constexpr std::pair<Line, const char*> kLines[] = {
    {Line::kNodeAnswer, "节点的回答：{answer}"},
    {Line::kFailure, "失败形态：{reach}"},
    {Line::kPeerError, "对端的情况：{error}"},
    {Line::kControlPassed, "同时测的 {proto}/{port} 能通（{mbps} Mbps），所以不是整条链路断了"},
    {Line::kNoisyKneeSlow, "疑似掉档但样本质量不足以单独下判定：{shape}"},
    {Line::kSettled, "掉档后稳定在 {settled} Mbps（全程平均 {mean} Mbps）"},
    {Line::kBelowTop,
     "爬升之后一直压在 {held} Mbps，同时测的端口反复跑到 {top} Mbps"
     "（全程平均 {mean} vs {top_mean} "
     "Mbps：长路径上每个连接都要先爬升一两秒，平均值差得没那么多）"},
    {Line::kBurst,
     "前 {knee_s} 秒快、之后被压下来（掉档前比稳定速度多放行了约 {bucket}：这是实际放过去的量，"
     "不一定等于限速器设置的突发额度）"},
    {Line::kYardstick,
     "同时测的 {dropped} 也掉了档，但 {proto}/{port} 一直稳定在 {held} Mbps："
     "以它为准，是这几个端口各自被限速，不是整条链路"},
    {Line::kLinkBoost,
     "开头的突发之后稳定在 {steady} Mbps，和同时测的其他端口相同（{held} Mbps）："
     "是整条链路的突发额度用完了，不是这个端口被单独限速"},
    {Line::kShortBurst,
     "开头 {ms} ms 里多到了约 {bytes}，之后一直是 {held} "
     "Mbps：若是限速器的突发额度，它不到一个采样格"
     "（100 ms）就用完了，太短，看不出令牌桶的形状，大小也只能粗估"},
    {Line::kControl, "同时测的 {proto}/{port}：{mbps} Mbps"},
    {Line::kMatrixCell, "{wrap} · TCP/{port} 上行 {mbps} Mbps"},
    {Line::kMatrixCellEmpty, "{wrap} · TCP/{port} 未测得（{reach}）"},
    {Line::kMatrixCellDown, "{wrap} · TCP/{port} 下行 {mbps} Mbps"},
    {Line::kMatrixCellDownEmpty, "{wrap} · TCP/{port} 下行未测得（{reach}）"},
    {Line::kTestFailed, "{label}：{reach}"},
    {Line::kOwnPort, "节点自己的端口 TCP/{port}：{reach}"},
    {Line::kNoEcho, "ICMP 也没有回应"},
    {Line::kUnfinished, "已中断：{n} 项测试没有测完或没有开始，不在判定之内"},
};

}  // namespace

// The other setters end up here, so the map holds only finished text and Fill needs no knowledge
// of types. Returning *this lets calls be chained.
Facts& Facts::Set(const std::string& name, std::string text) {
  // Setting a name a second time replaces the earlier value.
  values_[name] = std::move(text);
  return *this;
}

// Keeps whole numbers free of decimals, so a port reads 443 and not 443.0. An argument of another
// integer type, such as size_t, is ambiguous between the int and double overloads and has to be
// cast by the caller.
Facts& Facts::Set(const std::string& name, int n) { return Set(name, std::to_string(n)); }

// Rounding happens here, once: 48.26 is stored as "48.3", and a rate of 0.04 shows as "0.0".
Facts& Facts::Set(const std::string& name, double x) { return Set(name, Format("%.1f", x)); }

// Needs its own name because an overload cannot tell two precisions of a double apart. 1.37 stays
// "1.37" here, where Set would store "1.4".
Facts& Facts::SetFine(const std::string& name, double x) { return Set(name, Format("%.2f", x)); }

// Works in one pass over text, which must not be null. Given proto = TCP and port = 443,
// "{proto}/{port} 不通" becomes "TCP/443 不通"; with port unset it becomes "TCP/{port} 不通".
std::string Facts::Fill(const char* text) const {
  std::string out;
  // Stepping by bytes is fine for Chinese text in UTF-8: each byte of a multi-byte character is
  // 0x80 or above, so none can be mistaken for a brace.
  for (const char* p = text; *p != '\0';) {
    if (*p == '{') {
      // The search for the closing brace also stops at another opening one. In "{a{port}" the
      // first brace is thus copied as plain text and {port} is still filled.
      const char* end = p + 1;
      while (*end != '\0' && *end != '}' && *end != '{') ++end;
      if (*end == '}') {
        // The name is the text strictly between the braces, matched exactly, with case and spaces
        // counting.
        auto it = values_.find(std::string(p + 1, end));
        if (it != values_.end()) {
          // Inserted text goes straight to the output and is not scanned again, so braces inside a
          // value, such as a peer's answer, are never taken for placeholders.
          out += it->second;
          // Resumes after the closing brace, so nothing of the placeholder is left in the output.
          p = end + 1;
          continue;
        }
      }
    }
    // Ordinary characters arrive here, as do braces that are unclosed or name an unknown value.
    // Advancing by a single character lets the rest of such a placeholder be copied in turn.
    out += *p++;
  }
  return out;
}

// The result refers to static storage, so it stays valid for the whole run. Its confidence is only
// the default, and its title and detail still need Fill.
const Wording& WordingOf(Reason r) {
  for (const auto& w : kWording) {
    if (w.reason == r) return w;
  }
  // Every Reason has an entry; a test walks kAllReasons to keep it so.
  static const Wording kMissing{r, Kind::kInconclusive, Confidence::kLow, "", ""};
  // The fallback gives callers a valid reference in any case: it reads as inconclusive with low
  // confidence, and its empty texts stay empty through Fill.
  return kMissing;
}

// A linear search, like WordingOf, so the first entry would win if a line were listed twice.
const char* TextOf(Line l) {
  for (const auto& [line, text] : kLines) {
    if (line == l) return text;
  }
  // An empty string rather than null, because Fill reads the first character at once; here it
  // finds the terminator and returns empty text.
  return "";
}

}  // namespace velmora::analysis
