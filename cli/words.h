// The words velmora-cli frames its output with, in one place: the labels of
// a test's result, the verdict line, notes, the sign-in's lines and the
// top-level errors. Measured values, verdict titles and the center's and
// node's own words come from their modules; the kind of a verdict stays its
// name ("port_shaping"), which scripts match, and its confidence is the word
// the window and `run` show (高, 中, 低) in every command.
#pragma once

namespace velmora::cli::words {

// A test's result, one label a line.
inline constexpr char kPort[] = "端口 ";
inline constexpr char kStreams[] = "  并发 ";
inline constexpr char kReach[] = "可达：";
inline constexpr char kError[] = "出错：";
inline constexpr char kNode[] = "节点：";
inline constexpr char kUnnamedNode[] = "（未命名）";
inline constexpr char kObservedPort[] = "，节点看到的端口 ";
inline constexpr char kPortDiffers[] = "（与测试的端口不同：测量无效）";
inline constexpr char kPortUnreported[] = "（节点没有报告）";
inline constexpr char kRtt[] = "往返：";
inline constexpr char kKernel[] = "内核：";
inline constexpr char kResult[] = "结果：";
// "%.2f Mbit/s，%.2f MB，%zu 个采样"
inline constexpr char kResultLine[] = "%.2f Mbit/s，%.2f MB，%zu 个采样";

// "结论：[kind, 低] title"
inline constexpr char kVerdict[] = "结论：";
inline constexpr char kNote[] = "提示：";
inline constexpr char kNodeBusy[] = "节点忙，已排队 %.0f 秒";

inline constexpr char kNoteUdpRate[] = "没有给 --rate：UDP 每条流按默认的 50 Mbit/s 发送";
// the default rate
inline constexpr char kNoteRate[] = "下载和 UDP 上传按默认的 %g Mbit/s 封顶（用 --rate 改）";

// The sign-in.
inline constexpr char kCodeSentTo[] = "验证码已发到 %s";
inline constexpr char kEnterCode[] = "验证码已发到 %s；请输入验证码：";
inline constexpr char kNoCodeRead[] = "没有读到验证码；收到后用 --code 验证码 完成登录";
inline constexpr char kSignedIn[] = "已登录 %s，账号 %s";
inline constexpr char kSignedOut[] = "已退出登录";
inline constexpr char kSignedOutOf[] = "已退出 %s 的登录";
inline constexpr char kNotAReport[] = "%s 不是报告文件（应是一个 JSON 对象）";

// Watches and publishing.
inline constexpr char kSummary[] = "小结：";
inline constexpr char kPublished[] = "已发布：";
// name, the history file
inline constexpr char kWatchTo[] = "监测 %s → %s";

// The command line itself.
inline constexpr char kUnknownCommand[] = "不认识的命令 %s";
inline constexpr char kTryHelp[] = "用 velmora-cli --help 查看全部命令（Windows 上也可以用 /?）。";

}  // namespace velmora::cli::words
