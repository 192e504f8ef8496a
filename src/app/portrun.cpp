#include "app/portrun.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "analysis/presence.h"
#include "analysis/trace_verdict.h"
#include "analysis/udp_beside_tcp.h"
#include "base/format.h"
#include "base/portlabel.h"
#include "base/portlist.h"
#include "measure/tcpstat.h"
#include "view/rows.h"

namespace velmora::app {

std::vector<std::string> parseDirs(const std::string& text) {
  bool down = false, upDir = false;
  std::string piece;
  auto take = [&] {
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    down |= piece == "down" || piece == "both";
    upDir |= piece == "up" || piece == "both";
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ') {
      take();
    } else {
      piece += c;
    }
  }
  take();
  std::vector<std::string> out;
  if (down) out.push_back("down");
  if (upDir) out.push_back("up");
  return out;
}

uint32_t perStreamKbps(int rateMbps, int streams) {
  int64_t k = int64_t{rateMbps} * 1000 / std::max(streams, 1);
  return static_cast<uint32_t>(std::max<int64_t>(k, 200));
}

uint32_t RateFor(const std::string& proto, const std::string& dir, uint32_t kbps) {
  if (proto == "tcp" && dir == "up") return 0;
  return kbps;
}

Expected<PortPlan> readPlan(const std::string& tcpPorts, const std::string& udpPorts,
                            const std::string& dirs, int64_t durSec, int64_t streams,
                            int64_t rateMbps) {
  PortPlan p;
  // A field that is no port would otherwise drop out unseen, and the run
  // would measure less than was asked.
  using Field = std::pair<const char*, const std::string*>;
  for (const auto& [name, text] : {Field{"TCP", &tcpPorts}, Field{"UDP", &udpPorts}}) {
    auto bad = UnreadPortFields(*text);
    if (bad.empty()) continue;
    std::string list;
    for (const auto& b : bad) list += (list.empty() ? "「" : "」「") + PeerText(Utf8Prefix(b, 40));
    return Error::New(Format("%s 端口里 %s」不是端口：请写 1–65535 的数字或 9000-9004 这样的范围",
                             name, list.c_str()));
  }
  p.tcpPorts = ParsePorts(tcpPorts);
  p.udpPorts = ParsePorts(udpPorts);
  if (p.tcpPorts.empty() && p.udpPorts.empty()) {
    return Error::New("请至少填一个端口，多个用分号或空格分隔，例如 8080;3389");
  }
  p.dirs = parseDirs(dirs);
  if (p.dirs.empty()) return Error::New("请至少勾选「下行」或「上行」其中一个");
  // Values beyond any sensible test are held to what the engine can carry.
  p.durSec = durSec <= 0 ? 5 : static_cast<int>(std::min<int64_t>(durSec, 3600));
  p.autoStreams = streams <= 0;
  p.streams = streams <= 0 ? 2 : static_cast<int>(std::min<int64_t>(streams, 64));
  p.rateMbps = rateMbps <= 0 ? 50 : static_cast<int>(std::min<int64_t>(rateMbps, 1000000));
  return p;
}

Status checkPortCount(const PortPlan& p) {
  size_t count = p.tcpPorts.size() + p.udpPorts.size();
  if (count > kMaxPortsPerRun) {
    return Error::New(Format("一次最多测 %d 个端口（当前 %zu 个）—— 每个端口都是一次完整传输",
                             kMaxPortsPerRun, count));
  }
  return Status::Ok();
}

Expected<PortPlan> planPorts(const std::string& tcpPorts, const std::string& udpPorts,
                             const std::string& dirs, int durSec, int streams, int rateMbps) {
  auto p = readPlan(tcpPorts, udpPorts, dirs, durSec, streams, rateMbps);
  if (!p) return p;
  if (Status st = checkPortCount(*p); !st) return st.error();
  return p;
}

// A TCP stream carries at most one window per round trip, and default socket
// buffers hold the window to a few MB: on a 200 ms path one stream tops out
// near 100 Mbit/s. Two streams there fill a 200 Mbit/s line only now and
// then, and a free port's rate then says more about how far its windows grew
// than about the path, which hides a port held at half the line.
int StreamsForRoundTrip(double rttMs) {
  if (!(rttMs >= 150)) return 2;
  return std::min(8, 2 + static_cast<int>((rttMs - 100) / 50));
}

int PlannedTests(const PortPlan& plan) {
  int n = 0;
  for (const bool udp : {false, true}) {
    const auto& ports = udp ? plan.udpPorts : plan.tcpPorts;
    const auto& served = udp ? plan.servedUdp : plan.servedTcp;
    for (int port : ports) {
      // Reserved ports and those the node does not serve are not measured.
      n += plan.reserved.count(port) || (served && !served->count(port)) ? 0 : 1;
    }
  }
  return n * static_cast<int>(plan.dirs.size());
}

namespace {

// About how long the route trace takes (20 hops, 2 probes each).
constexpr int kTraceSec = 20;

// One run's shared test settings and where its results go.
struct PortRun {
  const Context& ctx;
  const PortPlan& plan;
  const PortRunHooks& hooks;
  measure::Options base;
  uint32_t kbps = 0;     // per TCP stream
  uint32_t udpKbps = 0;  // of the one UDP flow
  PortRunOutcome& out;
  int planned = 0;  // tests of the whole run, every protocol and direction
  int begun = 0;    // of them, started so far

  // What the plan still holds from the start of the current test on: its
  // tests at their duration, and the route trace.
  int secondsLeft() const {
    return (planned - begun + 1) * plan.durSec + (plan.trace ? kTraceSec : 0);
  }
  void phase(const std::string& s) const {
    if (hooks.phase) hooks.phase(s);
  }
  void keep(measure::Result r, std::vector<measure::Result>* group) {
    if (hooks.result) hooks.result(r);
    out.tests.push_back(r);
    if (group) group->push_back(std::move(r));
  }
  // Every port of one protocol in one direction, one test after another; a
  // reserved port is recorded once, in the first direction.
  std::vector<measure::Result> measureGroup(const std::string& proto, const std::vector<int>& ports,
                                            size_t dirIndex) {
    const std::string& dir = plan.dirs[dirIndex];
    std::vector<measure::Result> group;
    const auto& served = proto == "udp" ? plan.servedUdp : plan.servedTcp;
    for (const int port : ports) {
      const bool unserved = served && !served->count(port);
      if (plan.reserved.count(port) || unserved) {
        if (dirIndex == 0) {
          measure::Result r;
          r.Port = port;
          r.Proto = proto;
          r.Dir = "probe";
          r.Reach = unserved ? measure::Reach::kUnserved : measure::Reach::kReserved;
          keep(std::move(r), nullptr);
        }
        continue;
      }
      // A stopped run starts no test; each one left counts as unfinished.
      if (ctx.Done()) {
        ++out.unfinished;
        continue;
      }
      ++begun;
      phase(Format("测量 %s （%d/%d · 约剩 %d 秒）", PortLabel(proto, port, dir).c_str(), begun,
                   planned, secondsLeft()));
      measure::Options o = base;
      o.Port = port;
      o.Proto = proto;
      o.Dir = dir;
      o.RateKbps = RateFor(proto, dir, proto == "udp" ? udpKbps : kbps);
      if (proto == "tcp") {
        o.TLS = plan.tls;
        o.HTTP = plan.http;
        o.RDP = plan.rdp;
      }
      measure::Result r = measure::Throughput(ctx, o);
      if (r.Interrupted) {
        ++out.unfinished;
        keep(std::move(r), nullptr);  // shown, never judged
        continue;
      }
      keep(std::move(r), &group);
    }
    return group;
  }
  // Each port of a group judged against the others that worked.
  void judge(const std::string& proto, const std::string& dir,
             const std::vector<measure::Result>& group) {
    for (size_t k = 0; k < group.size(); ++k) {
      std::vector<measure::Result> others;
      for (size_t m = 0; m < group.size(); ++m) {
        if (m != k && group[m].Reach == measure::Reach::kOk) others.push_back(group[m]);
      }
      if (!others.empty()) out.compared = true;
      analysis::PortVerdict pv;
      pv.Port = group[k].Port;
      pv.Proto = proto;
      pv.Dir = dir;
      pv.Verdict = analysis::Decide(group[k], others);
      out.portVerdicts.push_back(std::move(pv));
    }
  }
};

// The run's verdict from its port verdicts and what it knows of the node.
// A stopped run judges only what it finished; a run on which no port met a
// node blames none; a run whose every port the node does not serve says so;
// a healthy run keeps the loss-or-limit line only where it found loss or
// queueing.
void conclude(PortRunOutcome& out) {
  analysis::Verdict ports = analysis::Summarize(out.portVerdicts, out.compared);
  const bool unserved = std::any_of(out.tests.begin(), out.tests.end(), [](const auto& t) {
    return t.Reach == measure::Reach::kUnserved;
  });
  if (out.portVerdicts.empty() && !out.stopped && unserved) {
    out.verdict = analysis::Say(analysis::Reason::kNoneServed, {});
    return;
  }
  if (out.stopped) {
    out.verdict =
        analysis::Stopped(ports, static_cast<int>(out.portVerdicts.size()), out.unfinished);
    return;
  }
  analysis::NodeSigns signs;
  signs.own = out.nodeCheck;
  if (!out.ping.Unsupported && out.ping.Sent > 0) signs.echoed = out.ping.Recv > 0;
  if (auto absent = analysis::NodeAbsent(out.tests, signs)) {
    out.nodeAbsent = true;
    out.verdict = *std::move(absent);
    // No port is to blame: each one's verdict is the run's.
    for (auto& pv : out.portVerdicts) {
      pv.Verdict.Kind = out.verdict.Kind;
      pv.Verdict.Confidence = out.verdict.Confidence;
      pv.Verdict.Title = out.verdict.Title;
      pv.Verdict.Detail = out.verdict.Detail;
      pv.Verdict.Why = out.verdict.Why;
      pv.Verdict.Evidence.reset();
      pv.Verdict.ControlPorts.reset();
    }
    return;
  }
  out.verdict = std::move(ports);
  if (out.traceVerdict) out.verdict.AddEvidence("逐跳：" + out.traceVerdict->Title);
  auto [line, found] =
      measure::LossOrLimit(out.tests, analysis::SingledOut(out.portVerdicts, "tcp", "up"));
  if (!found) return;
  // A healthy run keeps a finding of loss or queueing (every port alike on a
  // lossy line is still a lossy line), never the advice that a slow upload
  // without loss is a limit to take up with the provider.
  const bool finding = line.rfind("丢包还是限速 → 是丢包", 0) == 0 ||
                       line.rfind("丢包还是限速 → 部分端口丢包", 0) == 0 ||
                       line.rfind("丢包还是限速 → 不是丢包，是排队", 0) == 0;
  if (out.verdict.Kind == analysis::Kind::kOk && !finding) return;
  out.verdict.AddEvidence(line);
}

}  // namespace

PortRunOutcome RunPorts(const Context& ctx, const PortPlan& plan, const PortRunHooks& hooks) {
  PortRunOutcome out;
  PortRun run{ctx, plan, hooks, {}, 0, 0, out};
  run.planned = PlannedTests(plan);
  out.testId = plan.testId != 0 ? plan.testId : measure::NewTestID();

  run.phase("ICMP ping");
  out.ping = measure::PingICMP(ctx, plan.host, 4, seconds(2));
  // The shortest echo is the path's own round trip, without queueing.
  out.streams =
      plan.autoStreams && out.ping.Recv > 0 ? StreamsForRoundTrip(out.ping.MinMs) : plan.streams;
  run.kbps = perStreamKbps(plan.rateMbps, out.streams);
  // A UDP test is one flow at the per-stream share. The streams added for a
  // long path fill TCP windows; they do not lower the rate UDP is sent at.
  run.udpKbps = perStreamKbps(plan.rateMbps, plan.streams);

  if (plan.nodePort > 0 && !ctx.Done()) {
    run.phase(Format("检查节点 TCP/%d", plan.nodePort));
    out.nodeCheck = measure::Probe(ctx, plan.host, plan.nodePort, "tcp", seconds(5));
  }

  run.base.Host = plan.host;
  run.base.Streams = out.streams;
  run.base.Dur = seconds(plan.durSec);
  run.base.TestID = out.testId;
  run.base.OnProgress = hooks.progress;
  run.base.OnQueue = hooks.queued;

  for (const auto& [proto, ports] :
       {std::pair<std::string, const std::vector<int>*>{"tcp", &plan.tcpPorts},
        {"udp", &plan.udpPorts}}) {
    if (ports->empty()) continue;
    for (size_t d = 0; d < plan.dirs.size(); ++d) {
      run.judge(proto, plan.dirs[d], run.measureGroup(proto, *ports, d));
    }
  }

  out.stopped = ctx.Done();
  if (plan.trace && !out.stopped) {
    run.phase("逐跳归因（按 TTL 递增探测，约 20 秒）");
    out.trace = measure::Trace(ctx, plan.host, 20, 2, milliseconds(1500));
    out.traceVerdict = analysis::DecideTrace(&*out.trace);
  }
  run.phase("出判定");
  conclude(out);
  // UDP beside TCP says what no comparison within UDP can: that all of UDP,
  // or its QUIC port, is slowed. The port-by-port summary stays as evidence.
  if (!out.stopped && !out.nodeAbsent) {
    if (auto udp = analysis::JudgeUdpBesideTcp(out.tests, run.udpKbps / 1000.0, 2)) {
      udp->AddEvidence("逐端口：" + out.verdict.Title);
      if (out.traceVerdict) udp->AddEvidence("逐跳：" + out.traceVerdict->Title);
      out.verdict = *std::move(udp);
    }
  }
  return out;
}

measure::Json ToJson(const PortRunOutcome& o) {
  measure::Json tests = measure::Json::array();
  for (const auto& r : o.tests) tests.push_back(measure::ToJson(r));
  measure::Json pvs = measure::Json::array();
  for (const auto& p : o.portVerdicts) pvs.push_back(analysis::ToJson(p));
  measure::Json j{{"tests", tests}, {"ping", measure::ToJson(o.ping)}};
  if (o.trace) j["trace"] = measure::ToJson(*o.trace);
  j["port_verdicts"] = pvs;
  j["verdict"] = analysis::ToJson(o.verdict);
  return j;
}

}  // namespace velmora::app
