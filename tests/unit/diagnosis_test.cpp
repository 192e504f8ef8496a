// Kernel counter texts, ping statistics, the trace walk (with a scripted
// tracer) and its verdict, and the inputs of a port run.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "analysis/trace_verdict.h"
#include "app/portrun.h"
#include "measure/ping.h"
#include "measure/tcpstat.h"
#include "measure/trace.h"

namespace velmora {
namespace {

using measure::TCPStat;

// Zero stands for a counter that is not known. Without an RTT the line leaves the round trip out,
// and without an MSS or a byte count it gives the resends with no share.
TCPStat stat(double rtt, double minRtt, uint32_t retrans, uint32_t mss, uint64_t out,
             uint32_t cwnd = 0, uint32_t cwndBytes = 0) {
  TCPStat s;
  s.RTTMs = rtt;
  s.MinRTTMs = minRtt;
  s.Retrans = retrans;
  s.MSS = mss;
  s.BytesOut = out;
  s.Cwnd = cwnd;
  s.CwndBytes = cwndBytes;
  return s;
}

// The share is the resends over the segments sent, and the segments are bytes over MSS: 1000 *
// 1460 / 100000000 is 1.46 %. Queueing is RTT less the smallest RTT, 90 - 20 = 70 ms, and is left
// out where it is only half a millisecond. A window counted in packets is turned into bytes by the
// MSS, 10 * 1000 / 1024 = 9.8 KB, and stays in packets when the MSS is unknown.
TEST(TcpStat, LineAndNote) {
  struct Case {
    TCPStat s;
    const char* line;
    const char* note;
  } cases[] = {
      {stat(0, 0, 1000, 1460, 100000000), "内核计数：重传 1000（约 1.46% 的包）",
       "是丢包：上行重传约 1.5%，窗口反复被打回 —— 该查线路质量，加带宽没用"},
      // 227 of some 30 million segments: a share that rounds to nothing.
      {stat(0, 0, 227, 1460, 45000000000), "内核计数：重传 227（不到 0.01% 的包）",
       "基本不是丢包：只有少量重传，属正常范围 —— 慢的话更可能是限速"},
      {stat(90, 20, 400, 1460, 292000000),
       "内核计数：重传 400（约 0.20% 的包）　RTT 90.0 ms（最小 20.0，排队 +70.0）",
       "不是丢包，是排队：往返时间在满载时涨了好几倍 —— 路径上有设备在缓冲，高峰时延迟会炸开"},
      {stat(50, 20, 3, 1460, 0), "内核计数：重传 3　RTT 50.0 ms（最小 20.0，排队 +30.0）",
       "基本不是丢包：只有少量重传，属正常范围 —— 慢的话更可能是限速"},
      {stat(25, 24.5, 0, 1460, 1000000), "内核计数：重传 0　RTT 25.0 ms",
       "不是丢包：整段上行零重传 —— 速度上不去就是被限速，或者带宽本来就这么大，该找运营商"},
      {stat(0, 0, 0, 0, 5000, 0, 65536), "内核计数：重传 0　拥塞窗口 64.0 KB",
       "不是丢包：整段上行零重传 —— 速度上不去就是被限速，或者带宽本来就这么大，该找运营商"},
      {stat(0, 0, 2, 1000, 0, 10), "内核计数：重传 2　拥塞窗口 10 包 ≈ 9.8 KB",
       "基本不是丢包：只有少量重传，属正常范围 —— 慢的话更可能是限速"},
      {stat(0, 0, 9, 0, 1000000, 10), "内核计数：重传 9　拥塞窗口 10 包",
       "基本不是丢包：只有少量重传，属正常范围 —— 慢的话更可能是限速"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measure::Line(c.s), c.line);
    EXPECT_EQ(measure::Note(c.s), c.note);
  }
}

TEST(TcpStat, MergeAndPlausible) {
  TCPStat m;
  for (const auto& s : {stat(10, 0, 1, 1400, 100, 0), stat(30, 12, 2, 1460, 200, 20),
                        stat(20, 9, 3, 1200, 300, 10)}) {
    // Called without its namespace: the argument type lives in measure, and lookup finds merge
    // there.
    merge(m, s);
  }
  // Each merged stream counts as one. Resends and bytes add up, while MSS and RTT keep the largest
  // value.
  EXPECT_EQ(m.Streams, 3);
  EXPECT_EQ(m.Retrans, 6u);
  EXPECT_EQ(m.BytesOut, 600u);
  EXPECT_EQ(m.MSS, 1460u);
  EXPECT_DOUBLE_EQ(m.RTTMs, 30);
  // The smallest known value wins. The first stream's 0 means unknown and must not pass for a
  // perfect round trip; the same holds for its window of 0 below.
  EXPECT_DOUBLE_EQ(m.MinRTTMs, 9);
  EXPECT_EQ(m.Cwnd, 10u);

  EXPECT_TRUE(measure::plausible(stat(59999, 1, 0, 128, 0)));
  // Counters outside a believable range are turned down: a round trip of 70 seconds, ten million
  // resends, an MSS of 100. An MSS of 0 passes, since it only means that the value is not known.
  EXPECT_FALSE(measure::plausible(stat(70000, 1, 0, 1460, 0)));
  EXPECT_FALSE(measure::plausible(stat(1, 1, 10000000, 1460, 0)));
  EXPECT_FALSE(measure::plausible(stat(1, 1, 0, 100, 0)));
  EXPECT_TRUE(measure::plausible(stat(1, 1, 0, 0, 0)));
}

TEST(TcpStat, LossOrLimitTakesTheFirstTcpUpload) {
  measure::Result udpUp, tcpDown, tcpUp;
  udpUp.Dir = "up";
  udpUp.Proto = "udp";
  tcpDown.Dir = "down";
  // Neither a UDP upload nor a TCP download says anything about resends on the way up, so no line
  // is found.
  EXPECT_FALSE(measure::LossOrLimit({udpUp, tcpDown}).second);
  tcpUp.Dir = "up";
  // This result leaves Proto at its default and is still read as TCP; only the UDP one has to name
  // its protocol.
  tcpUp.TCP = std::make_shared<const TCPStat>(stat(10, 9, 0, 1460, 100));
  auto [line, found] = measure::LossOrLimit({udpUp, tcpDown, tcpUp});
  EXPECT_TRUE(found);
  EXPECT_EQ(line, "丢包还是限速 → " + measure::Note(*tcpUp.TCP));
}

// Every TCP upload of the run is read, against the ports the verdict singled
// out. The counters are the lab's (2 streams, 5 s, zero delay): a 5 MiB/s
// policer on TCP/9001 resends a tenth of what it sends while the free
// TCP/9002 hardly resends at all; the old line read the first upload alone
// and sent the user to check the line.
TEST(TcpStat, LossOrLimitReadsEveryUploadAgainstTheVerdict) {
  auto upload = [](int port, TCPStat s) {
    measure::Result r;
    r.Port = port;
    r.Dir = "up";
    r.TCP = std::make_shared<const TCPStat>(s);
    return r;
  };
  // 3322 * 1448 / 45442656 is about 10.6 %, the share the expected lines name for this port.
  const auto policed = upload(9001, stat(2.479, 0.008, 3322, 1448, 45442656));
  // 24 * 1448 / 119834640 is about 0.03 %, which one decimal shows as 0.0 %.
  const auto free = upload(9002, stat(2.747, 0.009, 24, 1448, 119834640));
  // A 0.5 % lossy path, both ports (150 ms).
  const auto lossyA = upload(9001, stat(160, 150, 400, 1448, 50000000));
  // 700 * 1448 / 100000000 gives 1.0 %, and the port before it 1.2 % from 400 resends over half
  // the bytes. Shares are compared and not raw counts, so the two ports read as alike.
  const auto lossyB = upload(9002, stat(161, 150, 700, 1448, 100000000));
  // Only some 0.06 % is resent, but the round trip grew from 0.01 to 8.1 ms. With so few resends
  // there is no loss to place on a port, and the line falls back to the plain note for this
  // upload.
  const auto shaped = upload(9001, stat(8.111, 0.01, 16, 1448, 38427344));
  // throttled holds the ports that the verdict found to be limited. The same counters read
  // differently with it: policed and free together blame a limiter when 9001 is in the set, and
  // only report loss on some ports when the set is empty.
  struct Case {
    const char* name;
    std::vector<measure::Result> tests;
    std::set<int> throttled;
    std::string line;
  } cases[] = {
      {"policer singled out",
       {policed, free},
       {9001},
       "丢包还是限速 → 不是线路丢包：重传只出在被限速的 TCP/9001 上（约 10.6%），同时测的 TCP/9002 "
       "几乎不重传（约 0.0%）—— "
       "是限速器丢弃了超出速率的包（或整形队列溢出），该找运营商，查线路没用"},
      {"the same, read from the free port first",
       {free, policed},
       {9001},
       "丢包还是限速 → 不是线路丢包：重传只出在被限速的 TCP/9001 上（约 10.6%），同时测的 TCP/9002 "
       "几乎不重传（约 0.0%）—— "
       "是限速器丢弃了超出速率的包（或整形队列溢出），该找运营商，查线路没用"},
      {"loss on every port is the line's",
       {lossyA, lossyB},
       {},
       "丢包还是限速 → 是丢包：每个端口的上行都在重传（约 1.0%–1.2%），窗口反复被打回 —— "
       "该查线路质量，加带宽没用"},
      {"a lossy line and a throttled port",
       {lossyA, lossyB},
       {9001},
       "丢包还是限速 → 是丢包：每个端口的上行都在重传（约 1.0%–1.2%），窗口反复被打回 —— "
       "该查线路质量，加带宽没用；TCP/9001 另外还被单独限速"},
      {"a shaper's queue, few resends",
       {shaped, free},
       {9001},
       "丢包还是限速 → " + measure::Note(*shaped.TCP)},
      {"loss alike on every port, some just under the line (150 ms, 0.5 %)",
       {upload(9001, stat(160, 150, 428, 1448, 100000000)),
        upload(9002, stat(160, 150, 283, 1448, 100000000)),
        upload(9003, stat(160, 150, 262, 1448, 100000000))},
       {},
       "丢包还是限速 → 是丢包：每个端口的上行都在重传（约 0.4%–0.6%），窗口反复被打回 —— "
       "该查线路质量，加带宽没用"},
      {"loss on one port nobody singled out",
       {policed, free},
       {},
       "丢包还是限速 → 部分端口丢包：TCP/9001 上行重传约 10.6%，TCP/9002 几乎不重传（约 0.0%）—— "
       "不像整条线路在丢包，更像路径上有设备只对这些端口丢包"},
  };
  for (const auto& c : cases) {
    auto [line, found] = measure::LossOrLimit(c.tests, c.throttled);
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(line, c.line) << c.name;
    // The line never sends the user to the line while only throttled ports
    // resend, and never blames a throttle the verdict did not find.
    if (c.throttled.empty()) {
      EXPECT_EQ(line.find("限速器"), std::string::npos) << c.name;
    }
  }
}

TEST(Ping, Statistics) {
  // The first argument is the number of probes sent and the list holds one round trip for each
  // answer, so the loss follows from the difference.
  auto p = measure::pingStats(4, {10, 20, 30, 40});
  EXPECT_EQ(p.Recv, 4);
  EXPECT_DOUBLE_EQ(p.LossPct, 0);
  EXPECT_DOUBLE_EQ(p.MinMs, 10);
  EXPECT_DOUBLE_EQ(p.AvgMs, 25);
  EXPECT_DOUBLE_EQ(p.MaxMs, 40);
  // The deviation is taken over all the answers: from the mean of 25 they lie 15, 5, 5 and 15
  // away, the squares add up to 500, and the root of 500 / 4 is 11.18 once rounded to two places.
  EXPECT_DOUBLE_EQ(p.MdevMs, 11.18);
  EXPECT_EQ(p.Explain(), "4/4 回包，平均 25.0 ms");

  p = measure::pingStats(4, {10, 20, 30});
  EXPECT_DOUBLE_EQ(p.LossPct, 25);
  EXPECT_EQ(p.Explain(), "3/4 回包，丢包 25%");

  p = measure::pingStats(4, {});
  EXPECT_DOUBLE_EQ(p.LossPct, 100);
  // With no answers the average stays 0 rather than coming from a division by zero.
  EXPECT_DOUBLE_EQ(p.AvgMs, 0);
  EXPECT_EQ(p.Explain(), "ICMP 全部无响应：可能被路径或安全组过滤，不代表主机不在线");

  measure::PingResult u;
  u.Unsupported = true;
  EXPECT_EQ(u.Explain(), "本机无法发送 ICMP（权限或平台限制），未做 ping");
  // The whole text is compared, so a change in the order of the keys, or a 0.0 turning into 0,
  // shows up here.
  EXPECT_EQ(measure::ToJson(u).dump(),
            R"({"sent":0,"recv":0,"loss_pct":0.0,"min_ms":0.0,"avg_ms":0.0,"max_ms":0.0,)"
            R"("mdev_ms":0.0,"unsupported":true})");
  // A result with nothing sent must not read as total loss.
  EXPECT_EQ(measure::PingResult{}.Explain(), "未发送");
}

TEST(Ping, Resolve4) {
  auto ctx = Context::Background();
  auto a = measure::resolve4(ctx, "192.0.2.1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(measure::ipString(*a), "192.0.2.1");
  // An IPv4 address in IPv6 mapped form is unwrapped and accepted, while a true IPv6 address is
  // refused with an error that names the reason.
  a = measure::resolve4(ctx, "::ffff:192.0.2.1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(measure::ipString(*a), "192.0.2.1");
  a = measure::resolve4(ctx, "2001:db8::1");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "measure: ICMP 目前只支持 IPv4");
  a = measure::resolve4(ctx, "localhost");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(measure::ipString(*a), "127.0.0.1");

  // An unresolvable name ends the ping before any probe: nothing was sent,
  // so nothing was lost or filtered, and the row says the name did not resolve.
  auto p = measure::PingICMP(ctx, "no-such-host.invalid", 0, Duration::zero());
  // The .invalid domain is reserved and does not resolve, so this case needs no network to fail in
  // the expected way.
  EXPECT_EQ(p.Sent, 0);
  EXPECT_EQ(p.Recv, 0);
  EXPECT_DOUBLE_EQ(p.LossPct, 0);
  EXPECT_TRUE(p.Unresolved);
  EXPECT_FALSE(p.Err.empty());
  EXPECT_EQ(p.Explain(), "主机名解析失败，未发送 ICMP");
}

// Answers per TTL: a list of (ip, rtt) per probe, "" for silence.
class ScriptedTracer : public measure::tracer {
 public:
  using Answers = std::map<int, std::vector<std::pair<std::string, double>>>;
  // The counters belong to the caller, because the tracer is handed over to the walk and may be
  // gone by the time the test reads them.
  ScriptedTracer(Answers a, std::string dest, int* probes, bool* closed)
      : a_(std::move(a)), dest_(std::move(dest)), probes_(probes), closed_(closed) {}
  measure::TraceAnswer Probe(int ttl, Duration) override {
    ++*probes_;
    measure::TraceAnswer out;
    // Asking for a TTL that is not in the script adds an empty list, so a hop without an entry is
    // simply silent.
    auto& list = a_[ttl];
    size_t& k = next_[ttl];
    // Each TTL keeps its own place in its list. Once the list is used up, the default answer with
    // an empty address stands for silence.
    if (k < list.size()) {
      out.ip = list[k].first;
      out.rttMs = list[k].second;
      out.dest = out.ip == dest_;
      ++k;
    }
    return out;
  }
  void Close() override { *closed_ = true; }

 private:
  Answers a_;
  std::map<int, size_t> next_;
  std::string dest_;
  int* probes_;
  bool* closed_;
};

struct Walk {
  measure::TraceResult t;
  int probes = 0;
  bool closed = false;
  bool pinged = false;
};

Walk walk(ScriptedTracer::Answers a, bool destPings = false) {
  Walk w;
  auto make = [&](uint32_t) -> Expected<std::unique_ptr<measure::tracer>> {
    return std::unique_ptr<measure::tracer>(
        new ScriptedTracer(a, "192.0.2.99", &w.probes, &w.closed));
  };
  auto ping = [&](const Context&, const std::string&, Duration) {
    w.pinged = true;
    return destPings;
  };
  w.t = measure::traceWith(Context::Background(), "192.0.2.99", 20, 2, seconds(1), make, ping);
  return w;
}

TEST(Trace, WalkStopsWhereItShould) {
  ScriptedTracer::Answers toDest;
  // Hops 1 to 6 get one scripted answer for two probes, so each of them loses half.
  for (int ttl = 1; ttl <= 6; ++ttl) toDest[ttl] = {{"10.0.0." + std::to_string(ttl), ttl * 1.0}};
  toDest[7] = {{"192.0.2.99", 12.3}, {"192.0.2.99", 14.9}};
  Walk w = walk(toDest);
  ASSERT_EQ(w.t.Hops.size(), 7u);
  EXPECT_TRUE(w.t.Hops.back().Dest);
  EXPECT_DOUBLE_EQ(w.t.Hops.back().RTTMs, 14.9);  // the larger of two
  EXPECT_EQ(w.t.Hops[0].Loss, 50);                // one answer of two
  EXPECT_FALSE(w.t.Truncated);
  // The destination itself answered, so there was no need to ask by ping whether it is alive.
  EXPECT_FALSE(w.pinged);
  EXPECT_TRUE(w.closed);

  w = walk({{1, {{"10.0.0.1", 1}}}, {2, {{"10.0.0.2", 2}}}}, true);
  // After some hop has answered, five silent ones in a row end the walk. The ping is then sent to
  // tell a filtered path from a host that does not answer.
  EXPECT_EQ(w.t.Hops.size(), 7u);  // 2 answering, then 5 silent
  EXPECT_TRUE(w.t.Truncated);
  EXPECT_TRUE(w.pinged);
  EXPECT_TRUE(w.t.DestAnswers);
  EXPECT_EQ(w.t.Hops[6].Loss, 100);

  w = walk({});
  // The early stop needs at least one answer before it. Without any, the walk goes through all 20
  // hops, which makes 40 probes.
  EXPECT_EQ(w.t.Hops.size(), 20u);  // silent from the start: all the way
  EXPECT_EQ(w.probes, 40);
  EXPECT_TRUE(w.t.Truncated);
  EXPECT_FALSE(w.t.DestAnswers);
}

TEST(Trace, VerdictTexts) {
  using analysis::DecideTrace;
  using measure::Hop;
  std::vector<Hop> hops = {{1, "10.0.0.1", 1, 0, false},
                           {2, "10.0.0.2", 5, 0, false},
                           {3, "10.0.0.3", 4, 0, false},
                           {4, "192.0.2.1", 30, 0, false},
                           {5, "192.0.2.99", 31.5, 0, true}};
  auto [worst, step] = analysis::WorstStep(std::vector<Hop>(hops.begin(), hops.begin() + 4));
  ASSERT_TRUE(worst);
  EXPECT_EQ(worst->TTL, 4);
  // The step is measured from the hop just before, 30 - 4 = 26, and not from the slowest hop so
  // far, which was 5 ms. The drop from hop 2 to hop 3 counts for nothing.
  EXPECT_DOUBLE_EQ(step, 26);

  measure::TraceResult done;
  done.Hops = hops;
  auto v = DecideTrace(&done);
  EXPECT_EQ(analysis::Name(v.Kind), "ok");
  EXPECT_EQ(v.Title, "延迟主要加在第 4 跳（192.0.2.1）：这一段增加约 26.0 ms，总计 31.5 ms");
  EXPECT_EQ(v.Evidence->back(), "第 5 跳 192.0.2.99 31.5 ms ← 目标");

  measure::TraceResult cut;
  cut.Truncated = true;
  for (int ttl = 1; ttl <= 10; ++ttl) {
    // Every hop is silent but the fifth, so the verdict must look back past five silent hops for
    // the last one that answered.
    Hop h{ttl, "", 0, 100, false};
    if (ttl == 5) h = {5, "192.0.2.9", 3, 0, false};
    cut.Hops.push_back(h);
  }
  v = DecideTrace(&cut);
  EXPECT_EQ(v.Title, "走了 10 跳没到目标，最后有应答的是第 5 跳 192.0.2.9");
  EXPECT_EQ(analysis::Name(v.Confidence), "low");
  cut.DestAnswers = true;
  // A destination that answers ping while the trace stops short points to filtering on the way,
  // which raises the confidence by one level.
  EXPECT_EQ(analysis::Name(DecideTrace(&cut).Confidence), "medium");

  EXPECT_EQ(analysis::hopLine({3, "192.0.2.1", 12.34, 50, false}),
            "第 3 跳 192.0.2.1 12.3 ms（丢 50%）");
  EXPECT_EQ(analysis::prevIP({}, 3), "（无）");
  measure::TraceResult unsupported;
  unsupported.Unsupported = true;
  // No result at all and a trace the platform cannot run lead to the same verdict, so a caller may
  // pass null.
  EXPECT_EQ(DecideTrace(nullptr).Title, DecideTrace(&unsupported).Title);
  measure::TraceResult empty;
  empty.Err = "lookup failed";
  v = DecideTrace(&empty);
  EXPECT_EQ(v.Title, "没有测到任何一跳");
  EXPECT_EQ(v.Detail, "lookup failed");
}

TEST(PortRun, Inputs) {
  // The directions come back in a fixed order, down first, whatever the order, case or spacing of
  // the text.
  EXPECT_EQ(app::parseDirs("up, DOWN"), (std::vector<std::string>{"down", "up"}));
  EXPECT_EQ(app::parseDirs("UP"), (std::vector<std::string>{"up"}));
  EXPECT_TRUE(app::parseDirs("sideways").empty());
  EXPECT_EQ(app::perStreamKbps(1, 16), 200u);
  EXPECT_EQ(app::perStreamKbps(50, 2), 25000u);
  EXPECT_EQ(app::RateFor("tcp", "up", 25000), 0u);
  EXPECT_EQ(app::RateFor("udp", "up", 25000), 25000u);
  EXPECT_EQ(app::RateFor("tcp", "down", 25000), 25000u);

  // A range counts by the ports it expands to, so 1-9 is nine ports and one too many.
  auto p = app::planPorts("1-9", "", "down", 0, 0, 0);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "一次最多测 8 个端口（当前 9 个）—— 每个端口都是一次完整传输");
  // A field with only blanks counts as empty.
  EXPECT_EQ(app::planPorts("", " ", "down", 5, 2, 50).error().text(),
            "请至少填一个端口，多个用分号或空格分隔，例如 8080;3389");
  EXPECT_EQ(app::planPorts("80", "", "", 5, 2, 50).error().text(),
            "请至少勾选「下行」或「上行」其中一个");
  // Text that is no port stops the run by name instead of dropping out.
  EXPECT_EQ(app::planPorts("abc;28081", "", "down", 5, 2, 50).error().text(),
            "TCP 端口里 「abc」不是端口：请写 1–65535 的数字或 9000-9004 这样的范围");
  EXPECT_EQ(app::planPorts("80", "53 x 70000", "down", 5, 2, 50).error().text(),
            "UDP 端口里 「x」「70000」不是端口：请写 1–65535 的数字或 9000-9004 这样的范围");
  // The progress counts every test of the plan: ports not reserved, in each direction.
  p = app::planPorts("80;81;82", "53", "down,up", 5, 2, 50);
  ASSERT_TRUE(p.ok());
  p->reserved = {81};
  // Port 81 is reserved, which leaves two TCP ports and one UDP port, each in two directions: 3 *
  // 2 = 6.
  EXPECT_EQ(app::PlannedTests(*p), 6);
  // A port given more than once is tested once, and zeros for the duration, the streams and the
  // rate are replaced by the defaults checked below.
  p = app::planPorts("80 80 80", "53", "down,up", 0, 0, 0);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->tcpPorts, std::vector<int>{80});
  EXPECT_EQ(p->durSec, 5);
  EXPECT_EQ(p->streams, 2);
  EXPECT_EQ(p->rateMbps, 50);
}

}  // namespace
}  // namespace velmora
