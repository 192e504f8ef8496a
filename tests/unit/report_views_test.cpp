// One report rendered three ways: what the app answers the window with for a
// run, the center's page for the report of that run and velmora-cli's text
// must say the same, every text of every row, hop, grid cell and verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "analysis/matrix.h"
#include "app/views.h"
#include "base/format.h"
#include "center/page.h"
#include "center/reports.h"
#include "cli/run_text.h"
#include "report/report.h"
#include "support/page_rows.h"

namespace velmora {
namespace {

// Samples, Wrap, Err, TCP and the loss fields stay unset here; a test that needs them sets them on
// the returned value.
measure::Result result(int port, const char* proto, const char* dir, measure::Reach reach,
                       int observed, double mbps) {
  measure::Result r;
  r.Port = port;
  r.Proto = proto;
  r.Dir = dir;
  r.Reach = reach;
  r.ObservedPort = observed;
  r.Mbps = mbps;
  r.Streams = 1;
  r.DurMs = 10000;
  return r;
}

// A custom run's report: every kind of row note, a ping and a route trace.
report::Report customRun() {
  report::Report doc;
  doc.Node.ID = "hk-1";
  doc.Title = "桌面端检测 · hk-1";
  measure::PingResult ping;
  ping.Sent = 4;
  ping.Recv = 3;
  ping.LossPct = 25;
  ping.AvgMs = 31.5;
  doc.Ping = ping;

  // A reserved port has neither an observed port nor a rate.
  doc.Tests.push_back(result(22, "tcp", "probe", measure::Reach::kReserved, 0, 0));
  auto flat = result(8080, "tcp", "down", measure::Reach::kOk, 8080, 90);
  // Fifty equal samples give a steady curve, in contrast to the upload that follows.
  for (int i = 0; i < 50; ++i) flat.Samples.push_back({i * 100, 90});
  doc.Tests.push_back(flat);
  // A token bucket on the upload, with the kernel's counters.
  auto knee = result(8080, "tcp", "up", measure::Reach::kOk, 8080, 30);
  // The rate holds 100 for the first 30 samples, which is 3 s, and then stays at 10 to the end.
  for (int i = 0; i < 100; ++i) knee.Samples.push_back({i * 100, i < 30 ? 100.0 : 10.0});
  measure::TCPStat tcp;
  tcp.Retrans = 120;
  // 37,500,000 bytes are 300,000,000 bits, which over the ten seconds is the 30 Mbit/s of this
  // result.
  tcp.BytesOut = 37'500'000;
  tcp.MSS = 1448;
  tcp.Cwnd = 10;
  tcp.RTTMs = 48.2;
  tcp.MinRTTMs = 12.1;
  tcp.Streams = 1;
  knee.TCP = std::make_shared<const measure::TCPStat>(tcp);
  doc.Tests.push_back(knee);
  // The observed port differs from the tested one, which brings out the mismatch note.
  doc.Tests.push_back(result(8443, "tcp", "up", measure::Reach::kOk, 8444, 50));
  // The port was reached but its observed port is 0, so this row is the unverified case; loss and
  // jitter go into its note too.
  auto udp = result(53, "udp", "down", measure::Reach::kOk, 0, 20);
  udp.LossPct = 1.5;
  udp.JitterMs = 2.25;
  doc.Tests.push_back(udp);
  auto timeout = result(9, "tcp", "down", measure::Reach::kTimeout, 0, 0);
  timeout.Err = "dial tcp 198.18.0.2:9: i/o timeout";
  doc.Tests.push_back(timeout);
  // A test dressed in TLS: its label says so on both sides.
  auto tls = result(8443, "tcp", "down", measure::Reach::kOk, 8443, 70);
  tls.Wrap = "tls";
  // The samples are 60, 70 and 80, few enough to check the drawn levels by hand.
  for (int i = 0; i < 3; ++i) tls.Samples.push_back({i * 100, 60.0 + i * 10});
  doc.Tests.push_back(tls);

  measure::TraceResult trace;
  trace.Host = "198.18.0.2";
  // The hops cover the odd cases: hop 2 did not answer, hop 4 answered without a time and hop 5 is
  // the target.
  trace.Hops = {{1, "10.0.0.1", 2.0, 0, false},
                {2, "", 0, 100, false},
                {3, "10.0.0.3", 12.5, 0, false},
                {4, "10.0.0.4", 0, 0, false},
                {5, "198.18.0.2", 13.0, 0, true}};
  doc.Trace = trace;
  doc.Verdict.Kind = analysis::Kind::kPortShaping;
  doc.Verdict.Title = "TCP/8080 被单独限速";
  doc.Verdict.Confidence = analysis::Confidence::kHigh;
  // The angle brackets show whether the page escapes the text: unescaped, the browser would take
  // part of it for a tag.
  doc.Verdict.Detail = "8080 的上行 <3 秒后> 掉到 10 Mbps";
  doc.Verdict.AddEvidence("TCP/8080 上行：稳定 10.00 Mbps");
  doc.Verdict.AddControl(8443);
  return doc;
}

// The page is built from the encoded text alone, so whatever the encoding drops cannot reach it.
// The text has to pass the center's own check first.
std::string pageOf(const report::Report& doc) {
  auto body = report::Encode(doc);
  EXPECT_TRUE(body.ok());
  EXPECT_TRUE(center::CheckReport(*body).ok());
  return center::ReportPage(*body, "/api/reports/x");
}

// What the app answers the window with for a run of these records: the same
// view calls its runs make (app/runs.cpp), as the JSON the page lays out.
nlohmann::json appAnswer(const report::Report& doc, int controlPort, app::RunView* out = nullptr) {
  app::RunView v;
  // A run without a ping passes null and gets no ping row, which shifts the row numbers by one
  // between the tests below.
  v.Rows = app::runRows(doc.Ping ? &*doc.Ping : nullptr, doc.Tests, controlPort);
  v.Grid = app::runGrid(doc.Tests);
  if (doc.Trace) v.Hops = app::hopRows(*doc.Trace);
  app::fill(v, doc.Verdict);
  // The CLI check prints this very view, so the JSON and the text come from one set of values.
  if (out) *out = v;
  return app::ToJson(v);
}

// The conversion throws if the value is not a string, so a missing or null text fails the test
// instead of comparing as empty.
std::string text(const nlohmann::json& j) { return j.get<std::string>(); }

// Every text of every row, and the sparkline each draws.
void expectSameRows(const nlohmann::json& rows, const std::string& html) {
  const auto page = testing::PageRows(html);
  // The sizes must match before rows are paired by index. ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_EQ(page.size(), rows.size()) << html;
  for (size_t i = 0; i < page.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.dump().substr(0, 300));
    EXPECT_EQ(page[i].label, text(r["label"]));
    EXPECT_EQ(page[i].state, text(r["state"]));
    EXPECT_EQ(page[i].note, text(r["note"]));
    // The app joins protocol and port in one text, while the page reader returns them apart.
    EXPECT_EQ(page[i].proto + "/" + page[i].port, text(r["where"]));
    EXPECT_EQ(page[i].dir, text(r["dir"]));
    EXPECT_EQ(page[i].rate, text(r["rate"]));
    const auto levels = r["spark"].get<std::vector<double>>();
    ASSERT_EQ(page[i].spark.size(), levels.size());
    // The levels are read back from the page's drawing, so they are compared within 0.002 and not
    // exactly.
    for (size_t k = 0; k < levels.size(); ++k) EXPECT_NEAR(page[i].spark[k], levels[k], 0.002) << k;
  }
}

void expectSameVerdict(const nlohmann::json& v, const std::string& html) {
  const auto box = testing::PageVerdictBox(html);
  EXPECT_EQ(box.state, text(v["state"]));
  EXPECT_EQ(box.word, text(v["word"]));
  EXPECT_EQ(box.title, text(v["title"]));
  EXPECT_EQ(box.detail, text(v["detail"]));
  EXPECT_EQ(box.conf, text(v["conf_line"]));
  // A verdict without evidence is null in the JSON and must match an empty list on the page.
  EXPECT_EQ(box.evidence, v["evidence"].is_null() ? std::vector<std::string>{}
                                                  : v["evidence"].get<std::vector<std::string>>());
}

// The page's hop rows, checked against the app's.
std::vector<testing::PageHop> expectSameHops(const nlohmann::json& hops, const std::string& html) {
  auto pageHops = testing::PageHops(html);
  EXPECT_EQ(pageHops.size(), hops.size()) << html;
  // This helper returns a value, so it cannot use ASSERT to stop on different sizes; the loop ends
  // at the shorter list instead.
  for (size_t i = 0; i < std::min(hops.size(), pageHops.size()); ++i) {
    SCOPED_TRACE(i);
    // The TTL is a number in the JSON, and dump gives the digits the page shows.
    EXPECT_EQ(pageHops[i].ttl, hops[i]["ttl"].dump());
    EXPECT_EQ(pageHops[i].ip, text(hops[i]["ip"]));
    EXPECT_EQ(pageHops[i].rtt, text(hops[i]["rtt"]));
    EXPECT_EQ(pageHops[i].loss, text(hops[i]["loss"]));
    EXPECT_EQ(pageHops[i].note, text(hops[i]["note"]));
    // The page shows the state as a style class, the app's word with "c-" in front.
    EXPECT_EQ(pageHops[i].cls, "c-" + text(hops[i]["state"]));
  }
  return pageHops;
}

// velmora-cli run's text of the same answer: one line per row, grid row and
// hop, in order, each holding that row's texts in order; then the verdict.
void expectCliText(const app::RunView& v) {
  std::ostringstream out;
  cli::PrintRunView(out, v);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t at = 0;
  // Takes the next line and looks for each part behind the end of the previous one, so a text in
  // the wrong order is not found. An empty part, such as a row without a note, matches at once.
  auto next = [&](const std::vector<std::string>& parts) {
    ASSERT_LT(at, lines.size()) << out.str();
    SCOPED_TRACE(lines[at]);
    size_t from = 0;
    for (const auto& p : parts) {
      const size_t found = lines[at].find(p, from);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << p;
      from = found + p.size();
    }
    ++at;
  };
  for (const auto& r : v.Rows) next({r.Label, r.Where, r.Dir, r.Rate, r.State, r.Note});
  if (v.Grid) {
    std::vector<std::string> head;
    // The grid opens with a line of its ports, before the rows.
    for (int p : v.Grid->Ports) head.push_back("TCP/" + std::to_string(p));
    next(head);
    for (const auto& row : v.Grid->Rows) {
      std::vector<std::string> parts{row.Label};
      for (const auto& c : row.Cells) {
        parts.push_back(c.Text);
        parts.push_back(c.State);
      }
      next(parts);
    }
  }
  for (const auto& h : v.Hops) next({std::to_string(h.TTL), h.IP, h.RTT, h.Loss, h.Note});
  next({v.Confidence, v.Box.Title});
  // An empty detail prints no line, so asking for one here would consume the first line of
  // evidence.
  if (!v.Box.Detail.empty()) next({v.Box.Detail});
  for (const auto& e : v.Box.Evidence) next({e});
  // Each line must have been consumed; anything extra the CLI prints fails here.
  EXPECT_EQ(at, lines.size()) << out.str();
}

TEST(ReportViews, CustomRunMatchesThePageAndTheCli) {
  const report::Report doc = customRun();
  app::RunView run;
  // Control port 0 means no baseline port, so the throughput rows are labelled as tested ports.
  const auto answer = appAnswer(doc, 0, &run);
  const std::string html = pageOf(doc);
  expectSameRows(answer["rows"], html);
  expectSameVerdict(answer, html);
  expectCliText(run);

  // The ping comes first and the seven tests follow in order, so page row i + 1 is test i: row 3
  // is the shaped upload, row 6 the timeout and row 7 the TLS test.
  std::vector<std::string> labels;
  for (const auto& r : answer["rows"]) labels.push_back(text(r["label"]));
  EXPECT_EQ(labels, (std::vector<std::string>{"ICMP", "保留", "被测", "被测", "被测", "被测",
                                              "被测", "被测 · TLS"}));
  const auto page = testing::PageRows(html);
  ASSERT_EQ(page.size(), 8u);
  // The notes the two old copies each lacked.
  EXPECT_NE(page[3].note.find("内核计数：重传 120"), std::string::npos) << page[3].note;
  EXPECT_EQ(page[3].state, "warn");
  // The note joins the explanation of the class with the error text as it was recorded.
  EXPECT_EQ(page[6].note,
            measure::Explain(measure::Reach::kTimeout) + " · dial tcp 198.18.0.2:9: i/o timeout");
  // A rate with two decimals; none for the ping, a reserved or a failed port.
  EXPECT_EQ(page[2].rate, "90.00");
  for (size_t i : {0, 1, 6}) EXPECT_EQ(page[i].rate, "—") << i;
  EXPECT_EQ(page[0].proto + "/" + page[0].port, "ICMP/—");
  // The sparkline is scaled to the row's own top rate.
  EXPECT_EQ(page[7].spark.size(), 3u);
  // The top rate is 80, so the last level is 80 / 80 = 1 and the first 60 / 80 = 0.75.
  EXPECT_NEAR(page[7].spark.back(), 1.0, 0.002);
  EXPECT_NEAR(page[7].spark.front(), 60.0 / 80.0, 0.002);

  const auto box = testing::PageVerdictBox(html);
  EXPECT_EQ(box.word, "端口限速");
  EXPECT_EQ(box.state, "bad");
  // The brackets come back as they were written, so the page reader has undone the page's
  // escaping.
  EXPECT_EQ(box.detail, "8080 的上行 <3 秒后> 掉到 10 Mbps");
  EXPECT_EQ(box.conf, "置信度 高 · 参照端口 8443");

  const auto pageHops = expectSameHops(answer["hops"], html);
  ASSERT_EQ(pageHops.size(), 5u);
  // A hop that did not answer has no state of its own and is not marked as bad.
  EXPECT_EQ(pageHops[1].cls, "c-none");
  // Hop 2 has no time, so hop 3 is compared with hop 1: 12.5 - 2.0 = 10.5 ms. Counting the silent
  // hop as 0 would have given 12.5.
  EXPECT_EQ(pageHops[2].note, "这一段 +10.5 ms，路径上最贵的一跳");
  EXPECT_EQ(pageHops[2].cls, "c-bad");
  EXPECT_EQ(pageHops[3].rtt, "—");  // answered, but no time measured
  EXPECT_EQ(pageHops[4].note, "目标");
}

// The common-ports check: probes, then baselines on the node's baseline port,
// which the report names in its method; a verdict without a title.
TEST(ReportViews, QuickCheckLabelsTheBaselinesOnBothSides) {
  report::StashInput in;
  in.nodeId = "hk-1";
  in.controlPort = 9000;
  in.tests.push_back(result(22, "tcp", "probe", measure::Reach::kRefused, 0, 0));
  in.tests.push_back(result(9000, "tcp", "probe", measure::Reach::kOk, 9000, 0));
  in.tests.push_back(result(3389, "tcp", "probe", measure::Reach::kReserved, 0, 0));
  in.tests.push_back(result(8443, "tcp", "probe", measure::Reach::kUnserved, 0, 0));
  in.tests.push_back(result(9000, "tcp", "down", measure::Reach::kOk, 9000, 95));
  in.tests.push_back(result(9000, "tcp", "up", measure::Reach::kOk, 9000, 45));
  // The UDP baseline runs on a UDP port the node serves, not on the TCP one.
  in.tests.push_back(result(9002, "udp", "down", measure::Reach::kOk, 9002, 30));
  in.verdict.Kind = analysis::Kind::kInconclusive;
  in.verdict.Confidence = analysis::Confidence::kLow;
  const report::Report doc = report::Stash(in);
  app::RunView run;
  const auto answer = appAnswer(doc, in.controlPort, &run);
  const std::string html = pageOf(doc);
  expectSameRows(answer["rows"], html);
  expectSameVerdict(answer, html);
  expectCliText(run);

  std::vector<std::string> labels;
  for (const auto& r : answer["rows"]) labels.push_back(text(r["label"]));
  EXPECT_EQ(labels, (std::vector<std::string>{"探测", "探测", "保留", "未提供", "基线下行",
                                              "基线上行", "基线 UDP"}));
  // A port the node does not serve is a grey row that says so, never 不通.
  EXPECT_EQ(answer["rows"][3]["state"], "none");
  EXPECT_EQ(answer["rows"][3]["note"], "节点未提供该端口");
  EXPECT_EQ(answer["title"], "（没有结论）");
  EXPECT_EQ(answer["state"], "none");
  EXPECT_EQ(answer["conf_line"], "置信度 低");
}

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(VELMORA_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A protocol run recorded before the run measured downloads (uploads only,
// a node without a certificate): its page, rows and grid are byte for byte
// what they were (proto_upload_run.html was drawn by the code of that time).
TEST(ReportViews, UploadOnlyMatrixRunDrawsAsBefore) {
  const auto rec = nlohmann::json::parse(readFixture("proto_upload_run.json"));
  report::Report doc;
  doc.Node.ID = "rec-1";
  doc.Title = "协议 × 端口 上行识别 · rec-1";
  for (const auto& t : rec["results"]) doc.Tests.push_back(measure::ReadResult(t));
  doc.Verdict.Kind = analysis::Kind::kOk;
  doc.Verdict.Title = text(rec["verdict"]["title"]);
  doc.Verdict.Detail = text(rec["verdict"]["detail"]);
  const std::string html = pageOf(doc);
  const auto start = html.find("<main");
  ASSERT_NE(start, std::string::npos);
  const std::string body = html.substr(start, html.find("</main>") - start);
  EXPECT_EQ(body, readFixture("proto_upload_run.html"));
  const auto answer = appAnswer(doc, 0);
  expectSameRows(answer["rows"], html);
  ASSERT_EQ(answer["grid"]["rows"].size(), 4u);
  EXPECT_EQ(answer["grid"]["rows"][3]["label"], "自有协议");
}

// A run in both directions with a server-name pair: every row and grid row
// names its direction, the named cell its server name, and the page draws
// what the app answers.
TEST(ReportViews, MatrixRunBothWaysWithAServerName) {
  report::Report doc;
  doc.Node.ID = "hk-1";
  for (const char* dir : {"up", "down"}) {
    for (const auto& wrap : analysis::kMatrixWraps) {
      for (int port : analysis::kMatrixPorts) {
        auto r = result(port, "tcp", dir, measure::Reach::kOk, port, wrap == "http-tool" ? 5 : 80);
        r.Wrap = wrap;
        doc.Tests.push_back(r);
      }
    }
    auto named = result(443, "tcp", dir, measure::Reach::kOk, 443, 1);
    named.Wrap = "https";
    named.Sni = "video.example";
    doc.Tests.push_back(named);
  }
  doc.Verdict.Kind = analysis::Kind::kProtocolShaping;
  doc.Verdict.Title = "按服务器名识别限速";
  const auto answer = appAnswer(doc, 0);
  const std::string html = pageOf(doc);
  expectSameRows(answer["rows"], html);
  const auto page = testing::PageRows(html);
  ASSERT_EQ(page.size(), 18u);
  EXPECT_EQ(page[0].label, "HTTPS · 上行");
  EXPECT_EQ(page[8].label, "HTTPS（服务器名 video.example） · 上行");
  EXPECT_EQ(page[8].state, "bad");  // 1 of 80 in its own direction
  EXPECT_EQ(page[13].label, "明文 HTTP·工具头 · 下行");
  EXPECT_EQ(page[13].state, "bad");
  const auto& rows = answer["grid"]["rows"];
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[4]["label"], "HTTPS（服务器名 video.example） · 上行");
  EXPECT_EQ(rows[4]["cells"][0]["text"], "1.0");
  EXPECT_EQ(rows[4]["cells"][1]["text"], "—");
  EXPECT_EQ(rows[9]["label"], "HTTPS（服务器名 video.example） · 下行");
  EXPECT_NE(html.find("协议 × 端口（Mbps）"), std::string::npos);
  EXPECT_NE(html.find("HTTPS（服务器名 video.example） · 下行"), std::string::npos);
}

// A test a stop cut off keeps its rate but is judged neither way; one never
// set up says so.
TEST(ReportViews, InterruptedTestsAreGrey) {
  measure::Result cut = result(8080, "tcp", "down", measure::Reach::kOk, 8080, 40);
  cut.Samples = {{0, 40}, {100, 40}, {200, 40}};
  cut.Interrupted = true;
  view::RowView r = view::rowOf(cut, "被测");
  EXPECT_EQ(r.State, "none");
  EXPECT_EQ(r.Rate, "40.00");
  EXPECT_EQ(r.Note, "已中断：只测了 0.3 秒，不参与判定");
  measure::Result never = result(8081, "tcp", "down", measure::Reach::kError, 0, 0);
  never.Err = "已取消";
  never.Interrupted = true;
  r = view::rowOf(never, "被测");
  EXPECT_EQ(r.State, "none");
  EXPECT_EQ(r.Note, "已中断，没有测成");
}

TEST(ReportViews, MatrixRunMatchesThePageAndTheCli) {
  report::Report doc;
  doc.Node.ID = "hk-1";
  // The rates are used up in the order of the loops, wraps outside and ports inside, so the two
  // tables together must not give more than eight tests.
  const double rates[] = {80, 75, 82, 5, 79, 6, 81, 4};
  size_t i = 0;
  for (const auto& wrap : analysis::kMatrixWraps) {
    for (int port : analysis::kMatrixPorts) {
      auto r = result(port, "tcp", "up", measure::Reach::kOk, port, rates[i++]);
      r.Wrap = wrap;
      doc.Tests.push_back(r);
    }
  }
  // The second test becomes a refusal, so the grid also has a cell without a rate.
  doc.Tests[1].Reach = measure::Reach::kRefused;
  doc.Tests[1].Mbps = 0;
  doc.Verdict.Kind = analysis::Kind::kProtocolShaping;
  doc.Verdict.Title = "明文 HTTP 上行被限速";
  app::RunView run;
  const auto answer = appAnswer(doc, 0, &run);
  const std::string html = pageOf(doc);
  expectSameRows(answer["rows"], html);
  expectSameVerdict(answer, html);
  expectCliText(run);
  const auto page = testing::PageRows(html);
  ASSERT_EQ(page.size(), 8u);
  // There is no ping here, so row and test numbers agree: row 3 has the rate 5, and row 1 is the
  // refused one.
  EXPECT_EQ(page[3].state, "bad");
  EXPECT_EQ(page[3].label, "明文 HTTP");
  EXPECT_EQ(page[1].state, "bad");

  // The grid's labels and cells, in the page's order.
  ASSERT_TRUE(answer.contains("grid"));
  // The app's grid is written out in the page's own markup, so one comparison covers labels,
  // states, texts and their order.
  std::string cells;
  for (const auto& row : answer["grid"]["rows"]) {
    cells += "<th class=\"h\">" + text(row["label"]) + "</th>";
    for (const auto& c : row["cells"]) {
      cells += "<td class=\"c-" + text(c["state"]) + "\">" + text(c["text"]) + "</td>";
    }
  }
  std::string pageCells;
  static const std::regex kCell(R"(<th class="h">[^<]*</th>|<td class="c-[a-z]+">[^<]*</td>)");
  // The search starts at the grid's heading, so table cells before it are not collected.
  const auto grid = html.substr(html.find("协议 × 端口"));
  for (auto it = std::sregex_iterator(grid.begin(), grid.end(), kCell);
       it != std::sregex_iterator(); ++it) {
    pageCells += it->str();
  }
  EXPECT_EQ(pageCells, cells);
}

// A long route and a long list of evidence are cut the same way in both views,
// and the costliest hop is the costliest among the hops shown.
TEST(ReportViews, LongRoutesAndEvidenceAreCutAlike) {
  report::Report doc = customRun();
  // The hops are replaced but the rest of the custom run stays, so both cuts are tested on one
  // page.
  doc.Trace->Hops.clear();
  for (int ttl = 1; ttl <= 70; ++ttl) {
    // Hops 1 to 9 stay below 3 ms and hop 10 jumps to 41.0, a step of 38.1 ms. Hop 66 has a far
    // larger step, to 500, but lies beyond the cut.
    const double rtt = ttl == 66 ? 500.0 : ttl >= 10 ? 40.0 + ttl * 0.1 : 2.0 + ttl * 0.1;
    doc.Trace->Hops.push_back({ttl, "10.0.1." + std::to_string(ttl), rtt, 0, false});
  }
  analysis::Verdict v;
  v.Kind = analysis::Kind::kPortShaping;
  v.Title = "TCP/8080 被单独限速";
  v.Confidence = analysis::Confidence::kHigh;
  // More pieces than are shown; they are numbered from 0, so the last one left, 31, is the
  // thirty-second.
  for (int i = 0; i < 40; ++i) v.AddEvidence("证据 " + std::to_string(i));
  doc.Verdict = v;
  const std::string html = pageOf(doc);

  const auto hops = app::hopRows(*doc.Trace);
  ASSERT_EQ(hops.size(), view::kMaxHops);
  const auto pageHops = expectSameHops(appAnswer(doc, 0)["hops"], html);
  ASSERT_EQ(pageHops.size(), view::kMaxHops);
  // Only hop 10 may be marked. If the costliest hop were chosen before the cut, it would be 66 and
  // no shown hop would carry the mark.
  for (const auto& h : hops) EXPECT_EQ(h.Bad, h.TTL == 10) << h.TTL;

  app::RunView run;
  app::fill(run, v);
  ASSERT_TRUE(run.Evidence.has_value());
  ASSERT_EQ(run.Evidence->size(), view::kMaxEvidence);
  std::vector<std::string> pageEvidence;
  // The group catches the text between the tags. These texts contain no markup, so they can be
  // compared without undoing any escaping.
  static const std::regex kItem("<li>([^<]*)</li>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kItem);
       it != std::sregex_iterator(); ++it) {
    pageEvidence.push_back((*it)[1]);
  }
  EXPECT_EQ(pageEvidence, *run.Evidence);
  EXPECT_EQ(pageEvidence.back(), "证据 31");
}

// velmora-cli's table lines up on screen whatever the labels hold: columns
// are counted in terminal columns (a Chinese character takes two), not bytes.
TEST(ReportViews, CliTableAlignsChineseLabelsByDisplayWidth) {
  app::RunView v;
  auto row = [](const char* label, const char* where, const char* dir, double mbps) {
    view::RowView r;
    r.Label = label;
    r.Where = where;
    r.Dir = dir;
    r.Mbps = mbps;
    r.Rate = mbps > 0 ? Format("%.2f", mbps) : "—";
    r.State = mbps > 0 ? "ok" : "none";
    return r;
  };
  v.Rows = {row("ICMP", "ICMP/—", "往返", 0), row("被测", "TCP/8080", "下行", 9.5),
            row("基线下行", "TCP/9000", "下行", 180.25), row("保留", "TCP/22", "探测", 0)};
  v.Grid = view::GridView{{443, 80},
                          {{"HTTPS", {{"12.0", "ok"}, {"—", "none"}}},
                           {"普通 HTTP（工具请求头）", {{"1.0", "bad"}, {"95.5", "ok"}}}}};
  v.Box.Title = "正常";
  std::ostringstream out;
  cli::PrintRunView(out, v);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 7u) << out.str();
  // The screen column where a text starts on a line.
  auto column = [](const std::string& line, const std::string& text, size_t from = 0) {
    const size_t at = line.find(text, from);
    return at == std::string::npos ? std::string::npos : DisplayWidth(line.substr(0, at));
  };
  const size_t where = column(lines[0], "ICMP/—"), dir = column(lines[0], "往返");
  const size_t rateEnd = DisplayWidth(lines[1].substr(0, lines[1].find("ok")));
  for (size_t i = 0; i < v.Rows.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(column(lines[i], v.Rows[i].Where), where);
    EXPECT_EQ(column(lines[i], v.Rows[i].Dir, lines[i].find(v.Rows[i].Where)), dir);
    EXPECT_EQ(DisplayWidth(lines[i].substr(0, lines[i].find(v.Rows[i].State))), rateEnd)
        << "the rate column ends in one place";
  }
  // The grid's cells start under their port.
  const size_t p443 = column(lines[4], "TCP/443"), p80 = column(lines[4], "TCP/80");
  EXPECT_EQ(column(lines[5], "12.0"), p443);
  EXPECT_EQ(column(lines[6], "1.0"), p443);
  EXPECT_EQ(column(lines[6], "95.5"), p80);
}

TEST(ReportViews, SparkLevels) {
  auto samples = [](std::vector<double> mbps) {
    std::vector<measure::Sample> out;
    for (size_t i = 0; i < mbps.size(); ++i) out.push_back({static_cast<int>(i) * 100, mbps[i]});
    return out;
  };
  // HUGE_VAL is positive infinity for IEEE doubles.
  const double nan = std::nan(""), inf = HUGE_VAL;
  // Too many samples are averaged in runs: five samples for two points make runs of three and two,
  // with averages 2 and 1.5, scaled to 1 and 0.75. Infinite, negative and NaN values count as 0
  // and do not set the top, which is 8 in that row. Adding two rates of 1e308 would exceed a
  // double, yet the averages must come out finite.
  const struct {
    const char* name;
    std::vector<double> mbps;
    size_t maxPoints;
    std::vector<double> levels;
  } cases[] = {
      {"one sample draws nothing", {5}, 240, {}},
      {"scaled to the top", {10, 5, 0}, 240, {1, 0.5, 0}},
      {"runs of samples averaged", {4, 0, 2, 2, 1}, 2, {1, 0.75}},
      {"not a rate counts as 0", {nan, 8, inf, -inf, -3, 4}, 240, {0, 1, 0, 0, 0, 0.5}},
      {"all zero stays flat", {0, nan, 0}, 240, {0, 0, 0}},
      {"huge rates do not overflow", {1e308, 1e308, 1e308, 5e307}, 2, {1, 0.75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = view::sparkLevels(samples(c.mbps), c.maxPoints);
    ASSERT_EQ(got.size(), c.levels.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.levels[i], 1e-9) << i;
  }
}

}  // namespace
}  // namespace velmora
