// The three runs of App: the custom port run (on the shared port-run loop),
// the common-ports check and the protocol × port run.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/matrixrun.h"
#include "app/portrun.h"
#include "base/format.h"
#include "buildinfo/buildinfo.h"

namespace velmora::app {

using nlohmann::json;

namespace {

RunView stopped(const Error& e) {
  RunView v;
  v.Error = e.text();
  return v;
}

std::string upperProto(const std::string& p) { return p == "udp" ? "UDP" : "TCP"; }

// The three trailing integers are easily swapped: streams, control port, rate. A control port of 0
// is passed by runs that measure no baseline.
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

}  // namespace

RunView App::RunCustom(const std::string& centerText, const std::string& node,
                       const std::string& tcpPorts, const std::string& udpPorts,
                       const std::string& dirs, const std::string& wrapIn, int64_t durSec,
                       int64_t streams, int64_t rateMbps, bool trace) {
  CustomArgs a;
  a.center = centerText;
  a.node = node;
  a.tcp = tcpPorts;
  a.udp = udpPorts;
  a.dirs = dirs;
  a.wrap = wrapIn;
  a.durSec = durSec;
  a.streams = streams;
  a.rateMbps = rateMbps;
  a.trace = trace;
  return customRun(ctx(), a).view;
}

// Runs in three stages: check the inputs and settle the host, measure through RunPorts, then build
// the view and the report from the same outcome. Every refusal returns before `started` is set, so
// that flag separates a run that was turned down from one that measured.
App::CustomRun App::customRun(const Context& runCtx, const CustomArgs& a) {
  CustomRun out;
  auto stop = [&out](const Error& e) -> CustomRun& {
    out.view = stopped(e);
    return out;
  };
  const std::string& centerText = a.center;
  const std::string& node = a.node;
  // readPlan is used instead of planPorts so that the port count is checked apart, further down: a
  // missing port or direction is reported first, then a TLS problem, then too many ports.
  auto plan = readPlan(a.tcp, a.udp, a.dirs, a.durSec, a.streams, a.rateMbps);
  if (!plan) return stop(plan.error());
  const std::string wrap =
      (a.wrap == "tls" || a.wrap == "http" || a.wrap == "rdp") ? a.wrap : std::string();
  // Only TCP tests are dressed, so a UDP-only run skips the certificate lookup and cannot fail on
  // it. RDP needs the same TLS settings as "tls" and adds its own flag.
  if ((wrap == "tls" || wrap == "rdp") && !plan->tcpPorts.empty()) {
    if (!a.host.empty())
      return stop(Error::New("TLS 与 RDP 封装要从中心取节点的证书名，直接给地址时不能用"));
    auto tls = tlsFor(centerText, node);
    if (!tls) return stop(tls.error());
    plan->tls = *tls;
    plan->rdp = wrap == "rdp";
  }
  if (Status st = checkPortCount(*plan); !st) return stop(st.error());
  // Reserved ports are known only from the lookup. With a host given directly the set stays empty,
  // and every port in the plan is measured.
  if (a.host.empty()) {
    auto where = resolve(centerText, node);
    if (!where) return stop(where.error());
    plan->host = where->host;
    plan->reserved = where->reserved;
  } else {
    plan->host = a.host;
  }
  out.host = plan->host;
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
  view.Rows = runRows(&o.ping, o.tests, 0);
  if (o.trace) view.Hops = hopRows(*o.trace);
  fill(view, o.verdict);
  view.Answered = std::any_of(o.tests.begin(), o.tests.end(),
                              [](const measure::Result& r) { return measure::Answered(r.Reach); });

  // The stream count comes from the outcome, not the plan: RunPorts may have raised it for a long
  // path, say from 2 to 4 at 200 ms. A run without a node name is filed under its host.
  report::StashInput in =
      stashInput(options().client, node.empty() ? plan->host : node, plan->host, o.tests,
                 plan->durSec, o.verdict, o.streams, 0, plan->rateMbps);
  in.autoStreams = plan->autoStreams;
  report::Report doc = report::Stash(in);
  // The note describes how TCP was measured, so it is left out when the run had no TCP ports,
  // whatever wrap was asked for.
  if (!plan->tcpPorts.empty() && wrap == "tls") {
    doc.Method.Notes +=
        "；TCP 测量走 TLS 封装（线上外观与 HTTPS 相同），用于判断是否按协议识别限速";
  } else if (!plan->tcpPorts.empty() && wrap == "http") {
    doc.Method.Notes +=
        "；TCP 测量以普通 HTTP 请求进行（下行 GET、上行 POST），用于判断是否按协议识别限速";
  }
  if (o.trace && !o.trace->Hops.empty()) doc.Trace = *o.trace;
  doc.Ping = o.ping;
  // The report is moved away here, so whatever belongs in it has to be set above this line.
  if (a.keepAsLast) setLast(std::move(doc));
  emit("phase", json::array({""}));
  out.view = std::move(view);
  return out;
}

// Probes six fixed TCP ports for reachability, then measures three baselines on the node's control
// port: TCP down, TCP up and UDP down. Duration, streams and rate get the same defaults and
// ceilings as in readPlan, except that a stream count of 0 simply means 2, since no round trip is
// measured here. All baselines share one test id.
RunView App::RunQuick(const std::string& centerText, const std::string& node, int64_t durSecIn,
                      int64_t streamsIn, int64_t rateIn) {
  auto where = resolve(centerText, node);
  if (!where) return stopped(where.error());
  const int durSec = durSecIn <= 0 ? 5 : static_cast<int>(std::min<int64_t>(durSecIn, 3600));
  const int streams = streamsIn <= 0 ? 2 : static_cast<int>(std::min<int64_t>(streamsIn, 64));
  const int rate = rateIn <= 0 ? 50 : static_cast<int>(std::min<int64_t>(rateIn, 1000000));
  const uint64_t testId = measure::NewTestID();
  RunView view;
  std::vector<measure::Result> tests;
  for (int port : {22, 80, 443, 3389, 8080, 8443}) {
    measure::Result r;
    // A reserved port gets a hand-made row and no traffic, the same form the custom run records.
    if (where->reserved.count(port)) {
      r.Port = port;
      r.Proto = "tcp";
      r.Dir = "probe";
      r.Reach = measure::Reach::kReserved;
    } else {
      emit("phase", json::array({Format("探测 TCP/%d", port)}));
      r = measure::Probe(ctx(), where->host, port, "tcp", seconds(5));
    }
    tests.push_back(std::move(r));
  }
  // Without a control port there is nothing to measure a baseline on. The probe rows are still
  // returned beside the error, and the last report is left as it was.
  if (where->control < 1) {
    view.Rows = runRows(nullptr, tests, 0);
    view.Error = "节点没有可用的基线端口";
    return view;
  }
  // The rate is split over the streams: 50 Mbit/s over 2 gives 25000 kbit/s each. RateFor then
  // turns the TCP upload's share into 0, which means uncapped.
  const uint32_t kbps = perStreamKbps(rate, streams);
  struct Baseline {
    const char* label;
    const char* proto;
    const char* dir;
  };
  for (const Baseline& b : {Baseline{"基线下行", "tcp", "down"}, Baseline{"基线上行", "tcp", "up"},
                            Baseline{"基线 UDP", "udp", "down"}}) {
    emit("phase",
         json::array({Format("%s %s/%d", b.label, upperProto(b.proto).c_str(), where->control)}));
    measure::Options o;
    o.Host = where->host;
    o.Port = where->control;
    o.Proto = b.proto;
    o.Dir = b.dir;
    o.Streams = streams;
    o.Dur = seconds(durSec);
    o.RateKbps = RateFor(b.proto, b.dir, kbps);
    o.TestID = testId;
    o.OnProgress = progress();
    o.OnQueue = queued();
    tests.push_back(measure::Throughput(ctx(), o));
  }
  // The rows are labelled by the same rule the report page applies to the
  // report: the baselines by their port.
  view.Rows = runRows(nullptr, tests, where->control);
  // The verdict is fixed, not computed: one control port offers nothing to compare against, so the
  // outcome is inconclusive whatever the numbers say.
  analysis::Verdict v;
  v.Kind = analysis::Kind::kInconclusive;
  v.Title = Format("已建立 %s 的基线", node.c_str());
  v.Detail =
      "体检只建立基线并检查可达性，不做端口之间的比较，所以不判断哪个端口被限速。要判断，用「自定义"
      "端口测试」，一次填两个以上端口。";
  v.Confidence = analysis::Confidence::kLow;
  fill(view, v);
  // The tests are moved into the report, so the rows had to be built from them beforehand.
  setLast(report::Stash(stashInput(options().client, node, where->host, std::move(tests), durSec, v,
                                   streams, where->control, rate)));
  emit("phase", json::array({""}));
  return view;
}

// Measures the protocol and port combinations through ProtocolMatrix and shows the same results
// twice, as rows and as a grid. The verdict is drawn from the cells themselves.
RunView App::RunProto(const std::string& centerText, const std::string& node, int64_t durSecIn) {
  auto where = resolve(centerText, node);
  if (!where) return stopped(where.error());
  std::shared_ptr<const TlsConfig> tls;
  // Unlike in the custom run, a failed TLS lookup does not stop this one: the matrix is then
  // handed a null configuration.
  if (auto t = tlsFor(centerText, node)) tls = *t;
  const int durSec = durSecIn <= 0 ? 5 : static_cast<int>(std::min<int64_t>(durSecIn, 3600));

  measure::Options base;
  base.Streams = 1;
  base.Dur = seconds(durSec);
  base.TestID = measure::NewTestID();
  base.OnProgress = progress();
  base.OnQueue = queued();
  MatrixStep step = [this](int begun, int total, const std::string& label,
                           const measure::Result* r) {
    // Only a call without a result sends a phase line; calls that bring one are ignored, because
    // the results are read from the cells afterwards.
    if (r == nullptr)
      emit("phase", json::array({Format("%d/%d  %s", begun, total, label.c_str())}));
  };
  auto cells = ProtocolMatrix(ctx(), where->host, tls, step, base);

  std::vector<measure::Result> results;
  // Each cell's result is dereferenced unchecked, so ProtocolMatrix has to return every cell with
  // one set.
  for (const auto& c : cells) results.push_back(*c.Result);
  RunView view;
  // Every matrix result carries its wrap, so the rows are labelled by it.
  view.Rows = runRows(nullptr, results, 0);
  view.Grid = runGrid(results);
  analysis::Verdict v = analysis::DecideMatrix(cells);
  fill(view, v);

  report::Report doc =
      report::Stash(stashInput(options().client, node, where->host, results, durSec, v, 1, 0, 50));
  // The wording that Stash derived from its general inputs is replaced here: the 50 passed as the
  // rate was no real cap, and there was no control port.
  doc.Title = "协议 × 端口 上行识别 · " + node;
  doc.Method.RateLimit = "上行不限速（进节点的流量不计费）";
  doc.Method.ControlPorts = "";
  doc.Method.Notes =
      "协议 × 端口 上行交叉测试：HTTPS、明文 HTTP（定长 POST，与浏览器相同）、velmora "
      "自有协议，各在 TCP/443 与 TCP/80 上测上行，每项一条连接";
  setLast(std::move(doc));
  emit("phase", json::array({""}));
  return view;
}

}  // namespace velmora::app
