// One report rendered both ways: the rows the app shows for a run and the rows
// the center's page shows for the report of that run must say the same.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/matrix.h"
#include "app/views.h"
#include "center/page.h"
#include "report/report.h"
#include "support/page_rows.h"

namespace velmora {
namespace {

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

std::string portText(int port) { return port > 0 ? std::to_string(port) : "—"; }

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

  doc.Tests.push_back(result(22, "tcp", "probe", measure::Reach::kReserved, 0, 0));
  auto flat = result(8080, "tcp", "down", measure::Reach::kOk, 8080, 90);
  for (int i = 0; i < 50; ++i) flat.Samples.push_back({i * 100, 90});
  doc.Tests.push_back(flat);
  // A token bucket on the upload, with the kernel's counters.
  auto knee = result(8080, "tcp", "up", measure::Reach::kOk, 8080, 30);
  for (int i = 0; i < 100; ++i) knee.Samples.push_back({i * 100, i < 30 ? 100.0 : 10.0});
  measure::TCPStat tcp;
  tcp.Retrans = 120;
  tcp.BytesOut = 37'500'000;
  tcp.MSS = 1448;
  tcp.Cwnd = 10;
  tcp.RTTMs = 48.2;
  tcp.MinRTTMs = 12.1;
  tcp.Streams = 1;
  knee.TCP = std::make_shared<const measure::TCPStat>(tcp);
  doc.Tests.push_back(knee);
  doc.Tests.push_back(result(8443, "tcp", "up", measure::Reach::kOk, 8444, 50));
  auto udp = result(53, "udp", "down", measure::Reach::kOk, 0, 20);
  udp.LossPct = 1.5;
  udp.JitterMs = 2.25;
  doc.Tests.push_back(udp);
  auto timeout = result(9, "tcp", "down", measure::Reach::kTimeout, 0, 0);
  timeout.Err = "dial tcp 198.18.0.2:9: i/o timeout";
  doc.Tests.push_back(timeout);

  measure::TraceResult trace;
  trace.Host = "198.18.0.2";
  trace.Hops = {{1, "10.0.0.1", 2.0, 0, false},
                {2, "", 0, 100, false},
                {3, "10.0.0.3", 12.5, 0, false},
                {4, "10.0.0.4", 0, 0, false},
                {5, "198.18.0.2", 13.0, 0, true}};
  doc.Trace = trace;
  doc.Verdict.Kind = analysis::Kind::kPortShaping;
  doc.Verdict.Title = "TCP/8080 被单独限速";
  doc.Verdict.Confidence = analysis::Confidence::kHigh;
  return doc;
}

std::string pageOf(const report::Report& doc) {
  auto body = report::Encode(doc);
  EXPECT_TRUE(body.ok());
  EXPECT_TRUE(center::CheckReport(*body).ok());
  return center::ReportPage(*body, "/api/reports/x");
}

void expectSameRow(const app::RowView& app, const testing::PageRow& page, bool sameLabel) {
  SCOPED_TRACE(app.Label + " " + std::to_string(app.Port) + " " + app.Dir);
  EXPECT_EQ(page.state, app.State);
  EXPECT_EQ(page.note, app.Note);
  EXPECT_EQ(page.proto, app.Proto);
  EXPECT_EQ(page.port, portText(app.Port));
  EXPECT_EQ(page.dir, app.Dir);
  if (sameLabel) {
    EXPECT_EQ(page.label, app.Label);
  }
}

// The page's hop rows, checked against the app's.
std::vector<testing::PageHop> expectSameHops(const std::vector<app::HopView>& hops,
                                             const std::string& html) {
  auto pageHops = testing::PageHops(html);
  EXPECT_EQ(pageHops.size(), hops.size()) << html;
  for (size_t i = 0; i < std::min(hops.size(), pageHops.size()); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pageHops[i].ttl, std::to_string(hops[i].TTL));
    EXPECT_EQ(pageHops[i].ip, hops[i].IP);
    EXPECT_EQ(pageHops[i].rtt, hops[i].RTT);
    EXPECT_EQ(pageHops[i].loss, hops[i].Loss);
    EXPECT_EQ(pageHops[i].note, hops[i].Note);
    EXPECT_EQ(pageHops[i].cls == "c-bad", hops[i].Bad);
  }
  return pageHops;
}

TEST(ReportViews, CustomRunRowsAndHopsMatchThePage) {
  const report::Report doc = customRun();
  // The rows as App::RunCustom builds them from the same results.
  std::vector<app::RowView> rows{app::pingRow(*doc.Ping)};
  for (const auto& t : doc.Tests) rows.push_back(app::rowOf(t, "被测"));
  const std::string html = pageOf(doc);
  auto page = testing::PageRows(html);
  ASSERT_EQ(page.size(), rows.size()) << html;
  // The run's labels say what each port was for; the report does not carry them.
  for (size_t i = 0; i < rows.size(); ++i) expectSameRow(rows[i], page[i], i == 0);

  // The notes the two old copies each lacked.
  EXPECT_NE(page[3].note.find("内核计数：重传 120"), std::string::npos) << page[3].note;
  EXPECT_EQ(page[3].state, "warn");
  EXPECT_EQ(page[6].note,
            measure::Explain(measure::Reach::kTimeout) + " · dial tcp 198.18.0.2:9: i/o timeout");

  const auto pageHops = expectSameHops(app::hopRows(*doc.Trace), html);
  ASSERT_EQ(pageHops.size(), 5u);
  EXPECT_EQ(pageHops[2].note, "这一段 +10.5 ms，路径上最贵的一跳");
  EXPECT_EQ(pageHops[3].rtt, "—");  // answered, but no time measured
  EXPECT_EQ(pageHops[4].note, "目标");
}

TEST(ReportViews, MatrixRunRowsMatchThePage) {
  report::Report doc;
  doc.Node.ID = "hk-1";
  const double rates[] = {80, 75, 82, 5, 79, 6, 81, 4};
  size_t i = 0;
  for (const auto& wrap : analysis::kMatrixWraps) {
    for (int port : analysis::kMatrixPorts) {
      auto r = result(port, "tcp", "up", measure::Reach::kOk, port, rates[i++]);
      r.Wrap = wrap;
      doc.Tests.push_back(r);
    }
  }
  doc.Tests[1].Reach = measure::Reach::kRefused;
  doc.Tests[1].Mbps = 0;
  const auto slow = analysis::SlowCells(doc.Tests);
  ASSERT_TRUE(slow.has_value());
  auto rows = app::matrixRows(doc.Tests, slow);
  const std::string html = pageOf(doc);
  auto page = testing::PageRows(html);
  ASSERT_EQ(page.size(), rows.size()) << html;
  for (size_t k = 0; k < rows.size(); ++k) expectSameRow(rows[k], page[k], true);
  EXPECT_EQ(page[3].state, "bad");
  EXPECT_EQ(page[3].label, "明文 HTTP");
  EXPECT_EQ(page[1].state, "bad");

  // The grid's cells, in the page's order.
  std::string cells;
  for (const auto& row : app::matrixGrid(doc.Tests, slow).Rows) {
    for (const auto& c : row.Cells) cells += "<td class=\"c-" + c.State + "\">" + c.Text + "</td>";
  }
  std::string pageCells;
  static const std::regex kCell(R"(<td class="c-[a-z]+">[^<]*</td>)");
  const auto grid = html.substr(html.find("协议 × 端口"));
  for (auto it = std::sregex_iterator(grid.begin(), grid.end(), kCell); it != std::sregex_iterator();
       ++it) {
    pageCells += it->str();
  }
  EXPECT_EQ(pageCells, cells);
}

// A long route and a long list of evidence are cut the same way in both views,
// and the costliest hop is the costliest among the hops shown.
TEST(ReportViews, LongRoutesAndEvidenceAreCutAlike) {
  report::Report doc = customRun();
  doc.Trace->Hops.clear();
  for (int ttl = 1; ttl <= 70; ++ttl) {
    const double rtt = ttl == 66 ? 500.0 : ttl >= 10 ? 40.0 + ttl * 0.1 : 2.0 + ttl * 0.1;
    doc.Trace->Hops.push_back({ttl, "10.0.1." + std::to_string(ttl), rtt, 0, false});
  }
  analysis::Verdict v;
  v.Kind = analysis::Kind::kPortShaping;
  v.Title = "TCP/8080 被单独限速";
  v.Confidence = analysis::Confidence::kHigh;
  for (int i = 0; i < 40; ++i) v.AddEvidence("证据 " + std::to_string(i));
  doc.Verdict = v;
  const std::string html = pageOf(doc);

  const auto hops = app::hopRows(*doc.Trace);
  ASSERT_EQ(hops.size(), view::kMaxHops);
  const auto pageHops = expectSameHops(hops, html);
  ASSERT_EQ(pageHops.size(), view::kMaxHops);
  for (const auto& h : hops) EXPECT_EQ(h.Bad, h.TTL == 10) << h.TTL;

  app::RunView run;
  app::fill(run, v);
  ASSERT_TRUE(run.Evidence.has_value());
  ASSERT_EQ(run.Evidence->size(), view::kMaxEvidence);
  std::vector<std::string> pageEvidence;
  static const std::regex kItem("<li>([^<]*)</li>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kItem); it != std::sregex_iterator();
       ++it) {
    pageEvidence.push_back((*it)[1]);
  }
  EXPECT_EQ(pageEvidence, *run.Evidence);
  EXPECT_EQ(pageEvidence.back(), "证据 31");
}

TEST(ReportViews, SparkLevels) {
  auto samples = [](std::vector<double> mbps) {
    std::vector<measure::Sample> out;
    for (size_t i = 0; i < mbps.size(); ++i) out.push_back({static_cast<int>(i) * 100, mbps[i]});
    return out;
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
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
