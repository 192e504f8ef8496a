// The three runs of App: the custom port run (on the shared port-run loop),
// the common-ports check and the protocol × port run.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "analysis/presence.h"
#include "analysis/udp_beside_tcp.h"
#include "app/app.h"
#include "app/matrixrun.h"
#include "app/portrun.h"
#include "base/format.h"
#include "base/portlabel.h"
#include "base/portlist.h"
#include "buildinfo/buildinfo.h"
#include "report/node_record.h"

namespace velmora::app {

using nlohmann::json;

namespace {

// Only Error is filled: Kind stays empty and Answered keeps its default of true, so a caller must
// tell a stopped run by Error (or by CustomRun::started), not by Answered.
RunView stopped(const Error& e) {
  RunView v;
  v.Error = e.text();
  return v;
}

// Where a run on node n connects: an offline node is an error.
struct Place {
  std::string host;
  std::set<int> reserved;
  int control = 0;
};

// Judges the node by its record at this moment, without connecting to it, so a node that has just
// gone away may still pass and shows up later as failed tests.
Expected<Place> placeOf(const report::Node& n) {
  if (!report::Online(n, SysNow())) return Error::New(Format("节点 %s 已失联", n.ID.c_str()));
  Place p;
  p.host = n.Host;
  for (int port : ParsePorts(n.Reserved)) p.reserved.insert(port);
  p.control = n.Control;
  return p;
}

// The TLS set-up for tests wrapped in TLS to node n: its certificate's name.
Expected<std::shared_ptr<const TlsConfig>> tlsOf(const report::Node& n, const std::string& caFile) {
  // Both are needed: the name is what the certificate is checked against, and WebReady says there
  // is a certificate yet. RunCustom passes this error on, while RunProto goes ahead without TLS.
  if (n.WebHost.empty() || !n.WebReady) {
    return Error::New(Format("节点 %s 还没有 HTTPS 证书，暂不支持 TLS 封装", n.ID.c_str()));
  }
  return std::shared_ptr<const TlsConfig>(measure::TLSConfig(n.WebHost, caFile));
}

// Gathers what report::Stash needs. It has no parameter for autoStreams, so customRun sets that
// field afterwards. The tests come by value: a caller that still needs its list passes a copy, and
// one that is done with it moves it in.
report::StashInput stashInput(const std::string& client, const std::string& node,
                              const std::string& host, std::vector<measure::Result> tests,
                              int durSec, const analysis::Verdict& v, int streams, int control,
                              int rate) {
  report::StashInput in;
  in.client = client;
  in.nodeId = node;
  in.nodeHost = host;
  in.tests = std::move(tests);
  in.durSec = durSec;
  in.verdict = v;
  in.streams = streams;
  in.controlPort = control;
  in.rateMbps = rate;
  in.clientVersion = buildinfo::Current().version;
  return in;
}

// The ports the common-ports check works on, from the node's record.
struct QuickPorts {
  std::optional<report::ServedPorts> served;  // absent: the record does not say
  int tcp = 0;  // the TCP baseline: the control port, else the node's first TCP port
  int udp = 0;  // the UDP baseline: the node's first UDP port
};

QuickPorts quickPorts(const report::Node& n, int control) {
  QuickPorts p;
  p.served = report::ReadServedPorts(n);
  // The control port wins even when the record lists served ports. With control 0 and an own port
  // of 4000 the baseline runs on 4000; with control 0 and no list it is 0, and RunQuick skips the
  // baselines on it.
  p.tcp = control > 0 ? control : (p.served ? p.served->own : 0);
  // A record that names no ports of its own: its control port, as it always was.
  p.udp = p.served ? p.served->firstUdp : control;
  return p;
}

// The check's verdict: stopped, the node not there (every port refused), no
// baseline to measure, everything the node serves reached, or a baseline
// that stands beside some failure.
analysis::Verdict quickVerdict(const std::string& node, const std::vector<measure::Result>& tests,
                               const QuickPorts& ports, bool stoppedRun, int unfinished,
                               bool* absent) {
  using analysis::Reason;
  const analysis::Facts facts = analysis::Facts().Set("node", node);
  // The order of the cases matters: a stop comes first, since the tests cut short or never begun
  // would mislead the cases below.
  if (stoppedRun) {
    int finished = 0;
    // Counts finished baselines, leaving probes out. With all three baselines available, a stop
    // during the second gives finished 1 and unfinished 2: the one cut off and the UDP one never
    // begun.
    for (const auto& t : tests) finished += t.Dir != "probe" && !t.Interrupted ? 1 : 0;
    return analysis::Stopped(analysis::Say(Reason::kQuickBaseline, facts), finished, unfinished);
  }
  // Comes before the no-baseline case, so a node that refused everything is reported as absent.
  // The flag is only ever raised here; the caller must set it to false first.
  if (auto v = analysis::NodeAbsent(tests, {})) {
    *absent = true;
    return *v;
  }
  if (ports.tcp < 1 && ports.udp < 1) return analysis::Say(Reason::kQuickNoBaseline, facts);
  // Results that do not count as measured are passed over, so a port that was never tried does not
  // turn "reached" into a failure.
  const bool reached = std::all_of(tests.begin(), tests.end(), [](const measure::Result& t) {
    return !measure::Measured(t.Reach) || t.Reach == measure::Reach::kOk;
  });
  return analysis::Say(reached ? Reason::kQuickReached : Reason::kQuickBaseline, facts);
}

}  // namespace

RunView App::RunCustom(const CustomArgs& a) { return customRun(ctx(), a).view; }

// Works in two parts: first every check that can end the run early, with started still false, then
// the tests, the view and the report. RunCustom passes the application's own context, RunWatch the
// watch's, so each can stop its own run.
CustomRun App::customRun(const Context& runCtx, const CustomArgs& a) {
  CustomRun out;
  // Leaves started false and the settings at 0. RunWatch relies on this to write a missed round
  // with view.Error as its reason.
  auto stop = [&out](const Error& e) -> CustomRun& {
    out.view = stopped(e);
    return out;
  };
  const std::string& centerText = a.center;
  const std::string& node = a.node;
  auto plan = readPlan(a.tcp, a.udp, a.dirs, a.durSec, a.streams, a.rateMbps);
  if (!plan) return stop(plan.error());
  // An unknown wrap is not an error: it becomes the empty string and the run goes ahead unwrapped.
  const std::string wrap =
      (a.wrap == "tls" || a.wrap == "http" || a.wrap == "rdp") ? a.wrap : std::string();
  // The node's record, fetched once: for its certificate name and its address.
  std::optional<Expected<report::Node>> record;
  // A failed fetch is kept as well, so a second call returns the same error without asking the
  // center again. The reference stays good for the whole run because record is assigned once.
  auto lookup = [&]() -> Expected<report::Node>& {
    if (!record) record = nodeOf(centerText, node);
    return *record;
  };
  if (a.host.empty()) beginRun(centerText, node);
  // Wrapping concerns TCP alone, so a run with only UDP ports needs no certificate and passes here
  // even with a host given directly. The "http" wrap needs none either.
  if ((wrap == "tls" || wrap == "rdp") && !plan->tcpPorts.empty()) {
    if (!a.host.empty())
      return stop(Error::New("TLS 与 RDP 封装要从中心取节点的证书名，直接给地址时不能用"));
    auto& n = lookup();
    if (!n) return stop(n.error());
    auto tls = tlsOf(*n, opts_.caFile);
    if (!tls) return stop(tls.error());
    plan->tls = *tls;
    // RDP is an addition to TLS, not a replacement: plan->tls is set for both wraps.
    plan->rdp = wrap == "rdp";
  }
  // For a plain or HTTP run this comes before the first lookup, so a port list over the limit ends
  // the run without fetching the node's record.
  if (Status st = checkPortCount(*plan); !st) return stop(st.error());
  if (a.host.empty()) {
    // Reuses the record when the TLS step has already fetched it, so the certificate name and the
    // address come from the same answer.
    auto& n = lookup();
    if (!n) return stop(n.error());
    auto where = placeOf(*n);
    if (!where) return stop(where.error());
    plan->host = where->host;
    plan->reserved = where->reserved;
    // Only what the node serves is tested; its own port shows whether it is there.
    if (auto served = report::ReadServedPorts(*n)) {
      // These lists and the reserved ports are filled only for a run through a center. A host
      // given directly has no record, so the plan keeps its defaults for them.
      plan->servedTcp = served->tcp;
      plan->servedUdp = served->udp;
      plan->nodePort = served->own;
    } else {
      plan->nodePort = n->Control;
    }
  } else {
    plan->host = a.host;
  }
  // Copied from the plan, not from the arguments, so a watch's record shows the values in force
  // after readPlan. From here on no path returns through stop.
  out.host = plan->host;
  out.durSec = plan->durSec;
  out.rateMbps = plan->rateMbps;
  out.autoStreams = plan->autoStreams;
  out.started = true;
  const bool trace = a.trace;
  plan->http = wrap == "http";
  plan->trace = trace;

  PortRunHooks hooks;
  hooks.phase = [this](const std::string& p) { emit("phase", json::array({p})); };
  hooks.progress = progress();
  hooks.queued = queued();
  out.outcome = RunPorts(runCtx, *plan, hooks);
  const PortRunOutcome& o = out.outcome;

  RunView view;
  // The 0 means no baseline port; RunQuick passes its TCP baseline port in the same place to have
  // those rows labelled as baselines.
  view.Rows = runRows(&o.ping, o.tests, 0);
  if (o.trace) view.Hops = hopRows(*o.trace);
  fill(view, o.verdict);
  // A run on which no port met a node learned nothing, as one that got no answer.
  view.Answered = !o.nodeAbsent &&
                  std::any_of(o.tests.begin(), o.tests.end(),
                              [](const measure::Result& r) { return measure::Answered(r.Reach); });

  // A run straight at a host may have no node name, so the host stands in for it. The tests are
  // copied because out.outcome still goes back to the caller.
  report::StashInput in =
      stashInput(opts_.client, node.empty() ? plan->host : node, plan->host, o.tests, plan->durSec,
                 o.verdict, o.streams, 0, plan->rateMbps);
  // o.streams is the count the run reports having used; this flag records whether that count was
  // chosen automatically.
  in.autoStreams = plan->autoStreams;
  report::Report doc = report::Stash(in);
  // The wrap applies to TCP alone, so a UDP-only run gets no such note even when a wrap was asked
  // for.
  if (!plan->tcpPorts.empty() && wrap == "tls") {
    doc.Method.Notes +=
        "；TCP 测量走 TLS 封装（线上外观与 HTTPS 相同），用于判断是否按协议识别限速";
  } else if (!plan->tcpPorts.empty() && wrap == "http") {
    doc.Method.Notes +=
        "；TCP 测量以普通 HTTP 请求进行（下行 GET、上行 POST），用于判断是否按协议识别限速";
  }
  if (o.trace && !o.trace->Hops.empty()) doc.Trace = *o.trace;
  doc.Ping = o.ping;
  if (a.keepAsLast) setLast(std::move(doc));
  emit("phase", json::array({""}));
  out.view = std::move(view);
  return out;
}

// Probes six common ports, then measures up to three baselines, and judges both together. A stop
// does not return early: what is left is counted as unfinished, and the view and report are still
// made from what there is.
RunView App::RunQuick(const QuickArgs& a) {
  const std::string& node = a.node;
  const int64_t durSecIn = a.durSec, streamsIn = a.streams, rateIn = a.rateMbps;
  beginRun(a.center, node);
  auto record = nodeOf(a.center, node);
  if (!record) return stopped(record.error());
  auto where = placeOf(*record);
  if (!where) return stopped(where.error());
  // Zero or less takes the default and a large value is capped: 0 gives 5, 9000 gives 3600. The
  // cap is applied in 64 bits before the cast, so a huge number cannot wrap to a small or negative
  // one.
  const int durSec = durSecIn <= 0 ? 5 : static_cast<int>(std::min<int64_t>(durSecIn, 3600));
  const int streams = streamsIn <= 0 ? 2 : static_cast<int>(std::min<int64_t>(streamsIn, 64));
  const int rate = rateIn <= 0 ? 50 : static_cast<int>(std::min<int64_t>(rateIn, 1000000));
  const QuickPorts ports = quickPorts(*record, where->control);
  const Context runCtx = ctx();
  const uint64_t testId = measure::NewTestID();
  RunView view;
  std::vector<measure::Result> tests;
  int unfinished = 0;
  for (int port : {22, 80, 443, 3389, 8080, 8443}) {
    measure::Result r;
    // Without a served list no port counts as unserved, and all but the reserved ones are probed.
    const bool unserved = ports.served && !ports.served->tcp.count(port);
    // These ports get a made-up result instead of a connection, so they still have a row. A port
    // both reserved and unserved is marked unserved. The test comes before the stop check, so such
    // ports are recorded even after a stop and never count as unfinished.
    if (where->reserved.count(port) || unserved) {
      r.Port = port;
      r.Proto = "tcp";
      r.Dir = "probe";
      r.Reach = unserved ? measure::Reach::kUnserved : measure::Reach::kReserved;
    } else if (runCtx.Done()) {
      ++unfinished;
      continue;
    } else {
      emit("phase", json::array({Format("探测 TCP/%d", port)}));
      r = measure::Probe(runCtx, where->host, port, "tcp", seconds(5));
    }
    tests.push_back(std::move(r));
  }
  const uint32_t kbps = perStreamKbps(rate, streams);
  struct Baseline {
    const char* label;
    const char* proto;
    const char* dir;
    int port;
  };
  for (const Baseline& b : {Baseline{"基线下行", "tcp", "down", ports.tcp},
                            Baseline{"基线上行", "tcp", "up", ports.tcp},
                            Baseline{"基线 UDP", "udp", "down", ports.udp}}) {
    // A baseline without a port is left out before the stop check, so it is not counted as
    // unfinished.
    if (b.port < 1) continue;
    if (runCtx.Done()) {
      ++unfinished;
      continue;
    }
    emit("phase", json::array({Format("%s %s/%d", b.label, ProtoLabel(b.proto).c_str(), b.port)}));
    measure::Options o;
    o.Host = where->host;
    o.Port = b.port;
    o.Proto = b.proto;
    o.Dir = b.dir;
    o.Streams = streams;
    o.Dur = seconds(durSec);
    o.RateKbps = RateFor(b.proto, b.dir, kbps);
    o.TestID = testId;
    o.OnProgress = progress();
    o.OnQueue = queued();
    tests.push_back(measure::Throughput(runCtx, o));
    // A baseline cut off midway stays in tests, with its Interrupted mark, and counts as
    // unfinished too; quickVerdict leaves it out of the finished ones.
    if (tests.back().Interrupted) ++unfinished;
  }
  // The rows are labelled by the same rule the report page applies to the
  // report: the baselines by their port.
  view.Rows = runRows(nullptr, tests, ports.tcp);
  bool absent = false;
  analysis::Verdict v = quickVerdict(node, tests, ports, runCtx.Done(), unfinished, &absent);
  // The UDP baseline shares its port with the TCP ones: UDP far below TCP
  // there is the protocol, not the port.
  if (!absent) {
    // kbps is the rate of one stream, turned into Mbps here. A verdict from this comparison
    // replaces quickVerdict's; an absent node keeps its own, since it has no speeds to compare.
    if (auto udp = analysis::JudgeUdpBesideTcp(tests, kbps / 1000.0, 1)) v = *std::move(udp);
  }
  fill(view, v);
  view.Answered = !absent && std::any_of(tests.begin(), tests.end(), [](const measure::Result& r) {
    return measure::Measured(r.Reach) && measure::Answered(r.Reach);
  });
  // The tests are moved away here, so the rows, the verdict and Answered must all be worked out
  // before this line.
  setLast(report::Stash(stashInput(opts_.client, node, where->host, std::move(tests), durSec, v,
                                   streams, ports.tcp, rate)));
  emit("phase", json::array({""}));
  return view;
}

RunView App::RunProto(const ProtoArgs& a) {
  const std::string& node = a.node;
  const int64_t durSecIn = a.durSec;
  // Parsed before beginRun, so bad directions or names end the call before a run begins or the
  // node is looked up.
  auto plan = ParseMatrixPlan(a.dirs, a.names);
  if (!plan) return stopped(plan.error());
  beginRun(a.center, node);
  auto record = nodeOf(a.center, node);
  if (!record) return stopped(record.error());
  auto where = placeOf(*record);
  if (!where) return stopped(where.error());
  std::shared_ptr<const TlsConfig> tls;
  // A missing certificate does not end this run: tls stays null and is handed to ProtocolMatrix
  // like that.
  if (auto t = tlsOf(*record, opts_.caFile)) tls = *t;
  const int durSec = durSecIn <= 0 ? 5 : static_cast<int>(std::min<int64_t>(durSecIn, 3600));

  measure::Options base;
  base.Streams = 1;
  base.Dur = seconds(durSec);
  base.TestID = measure::NewTestID();
  base.OnProgress = progress();
  base.OnQueue = queued();
  MatrixStep step = [this](int begun, int total, const std::string& label,
                           const measure::Result* r) {
    // The step is also called with a result; only the call without one, which announces a test,
    // changes the phase line.
    if (r == nullptr)
      emit("phase", json::array({Format("%d/%d  %s", begun, total, label.c_str())}));
  };
  const auto served = report::ReadServedPorts(*record);
  // The pointer leads into the local served, which must outlive this call. Null means the record
  // does not say what the node serves, which differs from an empty list.
  auto cells =
      ProtocolMatrix(ctx(), where->host, tls, step, base, served ? &served->tcp : nullptr, *plan);

  std::vector<measure::Result> results;
  for (const auto& c : cells) results.push_back(*c.Result);
  RunView view;
  // Every matrix result carries its wrap, so the rows are labelled by it.
  view.Rows = runRows(nullptr, results, 0);
  view.Grid = runGrid(results);
  analysis::Verdict v = analysis::DecideMatrix(cells);
  // Every cell refused: nothing serves where the node should be.
  const auto absent = analysis::NodeAbsent(results, {});
  // Absence overrides the matrix verdict, which would otherwise compare protocols on a node that
  // is not there.
  if (absent) v = *absent;
  fill(view, v);
  view.Answered = !absent && std::any_of(results.begin(), results.end(), [](const auto& r) {
    return measure::Measured(r.Reach) && measure::Answered(r.Reach);
  });

  // results is copied, not moved. The rate of 50 does not describe this run: both branches below
  // replace the report's RateLimit text.
  report::Report doc =
      report::Stash(stashInput(opts_.client, node, where->host, results, durSec, v, 1, 0, 50));
  const bool down = std::find(plan->dirs.begin(), plan->dirs.end(), "down") != plan->dirs.end();
  // Empty dirs means uploads: down is false and up true, so the first branch is taken. With "down"
  // alone up is false, and the second branch words everything as download only.
  const bool up = plan->dirs.empty() ||
                  std::find(plan->dirs.begin(), plan->dirs.end(), "up") != plan->dirs.end();
  if (!down) {
    doc.Title = "协议 × 端口 上行识别 · " + node;
    doc.Method.RateLimit = "上行不限速（进节点的流量不计费）";
    doc.Method.Notes =
        "协议 × 端口 上行交叉测试：HTTPS、明文 HTTP（定长 POST，与浏览器相同）、velmora "
        "自有协议，各在 TCP/443 与 TCP/80 上测上行，每项一条连接";
  } else {
    const char* dirs = up ? "上下行" : "下行";
    // The node's name is joined on after Format, so a percent sign in it is not read as a format
    // directive.
    doc.Title = Format("协议 × 端口 %s识别 · ", dirs) + node;
    doc.Method.RateLimit = "不限速";
    doc.Method.Notes = Format(
        "协议 × 端口 %s交叉测试：HTTPS、明文 HTTP（上行定长 POST、下行 "
        "GET，与浏览器相同）、velmora "
        "自有协议，各在 TCP/443 与 TCP/80 上测%s，每项一条连接",
        dirs, up ? "上行和下行" : "下行");
  }
  if (!plan->names.empty()) {
    std::string names;
    // Puts the separator before every name but the first: a and b become "a、b".
    for (const auto& n : plan->names) names += (names.empty() ? "" : "、") + n;
    doc.Method.Notes += "；另在 TCP/443 上以服务器名 " + names +
                        " 做同样的 HTTPS 测试（证书仍按节点自己的名字校验），与节点自己的名字对比";
  }
  doc.Method.ControlPorts = "";
  // The document is moved out here, so every change to its title, method and notes has to come
  // earlier.
  setLast(std::move(doc));
  emit("phase", json::array({""}));
  return view;
}

}  // namespace velmora::app
