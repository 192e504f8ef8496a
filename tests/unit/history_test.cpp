// Watch histories: the store on disk (durable appends, a torn last line, the
// size limit, names), the CSV, the spans and summary of rounds, and the
// published report of a watch on the center's page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/watch_report.h"
#include "base/format.h"
#include "center/page.h"
#include "center/reports.h"
#include "history/store.h"
#include "history/summary.h"
#include "report/report.h"
#include "support/page_rows.h"
#include "view/tokens_css.h"
#include "view/watch_chart.h"

namespace velmora {
namespace {

using history::PortRound;
using history::Round;
using std::chrono::minutes;

// EXPECT is used because ASSERT needs a function that returns void. A text that fails to parse
// gives the epoch, so an empty optional is not dereferenced.
SysTime at(const char* text) {
  auto t = ParseRfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : SysTime{};
}

// This is 10:00 UTC. The offset of 480 minutes carried by each round turns it back into the 18:00
// that names and summaries show.
const SysTime kT0 = at("2026-12-14T18:00:00+08:00");

// Reach stays "ok" for each kind, even a blocked one; the tests tell ports apart by Kind and by
// the two rates.
PortRound port(int p, const char* kind, double mean, double steady) {
  PortRound r;
  r.Proto = "tcp";
  r.Port = p;
  r.Dir = "down";
  r.MeanMbps = mean;
  r.SteadyMbps = steady;
  r.Reach = "ok";
  r.Kind = kind;
  r.Title = std::string("TCP/") + std::to_string(p) + " " + kind;
  return r;
}

// Round i of a watch every 30 minutes from 18:00 (+08:00): 8443 in the given
// kind, 443 always ok.
Round round(int i, const char* kind8443, double mean8443 = 180) {
  Round r;
  // Round 3, for example, runs from 19:30 to 19:31, which is why spans in the summaries end one
  // minute past the half hour.
  r.Start = kT0 + minutes(30) * i;
  r.End = r.Start + minutes(1);
  r.OffsetMin = 480;
  r.Node = "hk-1";
  r.Host = "198.18.3.2";
  // Comparing two char pointers with == would compare addresses, hence the std::string.
  const bool singled = std::string(kind8443) != "ok";
  // An ok port has 180 for both rates and ignores mean8443; a singled-out one takes that mean and
  // a steady rate of 9.6.
  r.Ports = {port(8443, kind8443, singled ? mean8443 : 180, singled ? 9.6 : 180),
             port(443, "ok", 181, 181)};
  r.Kind = singled ? "port_shaping" : "ok";
  r.Title = singled ? "TCP/8443 被限速" : "正常";
  return r;
}

Round missed(int i) {
  Round r;
  // A missed round has no length and no ports, just its planned time and a reason.
  r.Start = r.End = kT0 + minutes(30) * i;
  r.OffsetMin = 480;
  r.Node = "hk-1";
  r.Missed = true;
  r.Reason = "到点时没有运行";
  return r;
}

// Each test gets its own folder, named by process id and test name so that parallel runs do not
// meet. It is removed before the test as well as after, because a run that crashed may have left
// one behind.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-history-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }
  std::filesystem::path dir_;
};

TEST_F(Folder, RoundsSurviveATornLastLine) {
  history::Store store(dir());
  ASSERT_TRUE(store.Append("w", round(0, "ok")));
  ASSERT_TRUE(store.Append("w", round(1, "ok")));
  // A crash mid-write leaves half a line without its break.
  const std::string line = history::Line(round(2, "port_shaping"));
  {
    std::ofstream f(store.path("w"), std::ios::app | std::ios::binary);
    // The half line has no line break, which is the state the next Append finds.
    f << line.substr(0, line.size() / 2);
  }
  auto rounds = store.Load("w");
  ASSERT_TRUE(rounds);
  // Load passes over the torn line and still returns the two complete rounds instead of failing.
  ASSERT_EQ(rounds->size(), 2u);
  // The next round starts on a line of its own and the two before stay whole.
  ASSERT_TRUE(store.Append("w", round(3, "port_shaping", 40)));
  rounds = store.Load("w");
  ASSERT_TRUE(rounds);
  // Round 2 is lost but round 3 is not. Written straight behind the torn half, it would have
  // formed one unreadable line with it.
  ASSERT_EQ(rounds->size(), 3u);
  EXPECT_EQ((*rounds)[0].Start, kT0);
  EXPECT_EQ((*rounds)[1].Ports[0].Kind, "ok");
  // 90 minutes after the first start is round 3, which shows that the third entry is not the torn
  // round 2.
  EXPECT_EQ((*rounds)[2].Start, kT0 + minutes(90));
  EXPECT_DOUBLE_EQ((*rounds)[2].Ports[0].MeanMbps, 40);
  EXPECT_EQ((*rounds)[2].OffsetMin, 480);
}

TEST_F(Folder, AHistoryAtItsLimitDropsItsOldestRounds) {
  // The limit counts rounds: after eight appends rounds 0 to 2 are gone, so index i holds round i
  // + 3 and the shaped round 6 sits at index 3.
  history::Store store(dir(), 5);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(store.Append("w", round(i, i == 6 ? "port_shaping" : "ok")));
  auto rounds = store.Load("w");
  ASSERT_TRUE(rounds);
  ASSERT_EQ(rounds->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*rounds)[i].Start, kT0 + minutes(30) * (i + 3)) << i;
  EXPECT_EQ((*rounds)[3].Ports[0].Kind, "port_shaping");
  // Shortening the history must leave no temporary file beside it, and List must see a single
  // history.
  EXPECT_FALSE(std::filesystem::exists(store.path("w") + ".tmp"));
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "w");
  EXPECT_EQ((*list)[0].Rounds, 5u);
  EXPECT_EQ((*list)[0].Node, "hk-1");
}

TEST_F(Folder, NamesStayInTheFolder) {
  history::Store store(dir());
  for (const char* bad : {"", "../x", "a/b", ".hidden", "a b", "x\\y", "名\xe2\x80\xae字",
                          "名\xe3\x80\x80字", "\xff", "\xe5\x90", "\xc0\xae"}) {
    EXPECT_FALSE(history::ValidName(bad)) << bad;
    EXPECT_FALSE(store.Append(bad, round(0, "ok"))) << bad;
    EXPECT_FALSE(store.Load(bad)) << bad;
  }
  EXPECT_TRUE(history::ValidName("hk-1_2026.x"));
  for (const char* good : {"名字", "香港-夜间_1", "Tōkyō.2"}) {
    EXPECT_TRUE(history::ValidName(good)) << good;
    ASSERT_TRUE(store.Append(good, round(0, "ok"))) << good;
    EXPECT_TRUE(store.Load(good)) << good;
  }
  const std::string made = history::NameFor("../香港 1", kT0, 480);
  EXPECT_TRUE(history::ValidName(made)) << made;
  EXPECT_EQ(history::NameFor("hk-1", kT0, 480), "hk-1-20261214-180000");
}

// A history that is there but does not read is reported as such, never
// taken for an empty one (which would be appended to past its limit).
TEST_F(Folder, AHistoryThatDoesNotReadIsNamedAndLeftAlone) {
  history::Store store(dir(), 5);
  ASSERT_TRUE(store.Append("big", round(0, "ok")));
  // Past the file limit (64 MiB): a sparse file costs no disk.
  std::filesystem::resize_file(store.path("big"), (size_t{64} << 20) + 1);
  std::filesystem::create_directories(store.path("dir"));  // a read error
  for (const char* name : {"big", "dir"}) {
    auto rounds = store.Load(name);
    ASSERT_FALSE(rounds) << name;
    EXPECT_EQ(rounds.error().text().find("没有名为"), std::string::npos) << rounds.error().text();
    EXPECT_NE(rounds.error().text().find(store.path(name)), std::string::npos);
    EXPECT_NE(rounds.error().text().find("移走或删除"), std::string::npos);
    EXPECT_FALSE(store.Append(name, round(1, "ok"))) << name;
    EXPECT_FALSE(store.Writable(name)) << name;
  }
  EXPECT_TRUE(store.Writable("new"));
  EXPECT_NE(store.Load("big").error().text().find("67.1 MB"), std::string::npos)
      << store.Load("big").error().text();
  EXPECT_EQ(std::filesystem::file_size(store.path("big")), (size_t{64} << 20) + 1);
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);  // the folder named like a history is no file
  EXPECT_EQ((*list)[0].Name, "big");
  EXPECT_NE((*list)[0].Problem.find("上限"), std::string::npos) << (*list)[0].Problem;
}

// The round limit holds for any file read, not only for one this store wrote.
TEST_F(Folder, AFileWrittenElsewhereReadsAsItsNewestRounds) {
  history::Store store(dir(), 5);
  std::filesystem::create_directories(dir());
  {
    std::ofstream f(store.path("w"), std::ios::binary);
    for (int i = 0; i < 9; ++i) f << history::Line(round(i, "ok")) << "\n";
  }
  auto rounds = store.Load("w");
  ASSERT_TRUE(rounds);
  ASSERT_EQ(rounds->size(), 5u);
  EXPECT_EQ(rounds->front().Start, kT0 + minutes(30) * 4);
  ASSERT_TRUE(store.Append("w", round(9, "ok")));
  rounds = store.Load("w");
  ASSERT_TRUE(rounds);
  EXPECT_EQ(rounds->size(), 5u);
  EXPECT_EQ(rounds->back().Start, kT0 + minutes(30) * 9);
}

TEST(History, CsvHasAHeaderAndOneRowPerRoundAndPort) {
  std::vector<Round> rounds = {round(0, "ok"), missed(1), round(2, "port_shaping", 20)};
  rounds[0].Node = "a,\"b\"";
  const std::string csv = history::Csv(rounds);
  std::vector<std::string> rows;
  for (size_t at = 0; at < csv.size();) {
    size_t nl = csv.find("\r\n", at);
    rows.push_back(csv.substr(at, nl - at));
    at = nl + 2;
  }
  ASSERT_EQ(rows.size(), 1u + 2 + 1 + 2);
  // UTF-8 for spreadsheets that would read Chinese as the system code page.
  EXPECT_EQ(rows[0].substr(0, 33), "\xEF\xBB\xBFstart,node,missed,round_kind,r");
  EXPECT_NE(rows[1].find("\"a,\"\"b\"\"\""), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find(",tcp,8443,down,180.00,180.00,0,0,ok,ok"), std::string::npos) << rows[1];
  EXPECT_NE(rows[3].find(",1,,到点时没有运行,,,,,,,,,"), std::string::npos) << rows[3];
  EXPECT_NE(rows[4].find(",tcp,8443,down,20.00,9.60,0,0,ok,port_shaping"), std::string::npos);
}

// A cell a spreadsheet would run as a formula is shown as text instead.
TEST(History, CsvCellsNeverStartAFormula) {
  struct Case {
    const char* node;
    const char* cell;
  } cases[] = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"hk-1", "hk-1"},
  };
  for (const auto& c : cases) {
    Round r = round(0, "ok");
    r.Node = c.node;
    const std::string csv = history::Csv({r});
    const std::string row = csv.substr(csv.find("\r\n") + 2);
    EXPECT_EQ(row.find(std::string(",") + c.cell + ",0,"), row.find(',')) << c.node << ": " << row;
  }
}

// Each span gives one sentence, and a closing line counts the rounds. A span runs from the start
// of its first singled-out round to the end of its last: rounds 2 and 3 give 19:00 to 19:31. The
// rate named for the other times comes from the port's ok rounds, and if there are none the text
// says so.
TEST(History, SummaryNamesTheSpans) {
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    std::vector<std::string> want;
  };
  // Round 13 starts six and a half hours after 18:00, at 00:30 the next day, so that case has to
  // show dates. Port 443 is ok throughout and gets no sentence.
  const Case cases[] = {
      {"evening span",
       {round(0, "ok"), round(1, "ok"), round(2, "port_shaping"), round(3, "port_shaping"),
        round(4, "ok")},
       {"TCP/8443 下行 在 19:00–19:31 之间被单独限速，稳定在 9.60 Mbps；其余时间 180 Mbps",
        "共 5 轮（18:00–20:01）"}},
      {"a missed round neither ends nor widens a span",
       {round(0, "ok"), round(1, "port_shaping"), missed(2), round(3, "port_shaping"),
        round(4, "ok")},
       {"TCP/8443 下行 在 18:30–19:31 之间被单独限速，稳定在 9.60 Mbps；其余时间 180 Mbps",
        "共 4 轮，错过 1 轮（18:00–20:01）"}},
      {"two spans, blocked and degraded",
       {round(0, "port_blocked"), round(1, "ok"), round(2, "degraded"), round(3, "ok")},
       {"TCP/8443 下行 在 18:00–18:01 之间被单独阻断；其余时间 180 Mbps",
        "TCP/8443 下行 在 19:00–19:01 之间明显慢于其他端口，稳定在 9.60 Mbps；其余时间 180 Mbps",
        "共 4 轮（18:00–19:31）"}},
      {"nothing singled out",
       {round(0, "ok"), round(1, "ok")},
       {"共 2 轮，没有端口被单独限速（18:00–18:31）"}},
      {"every round singled out",
       {round(0, "port_shaping"), round(1, "port_shaping")},
       {"TCP/8443 下行 在 18:00–18:31 之间被单独限速，稳定在 9.60 Mbps；其余时间没有正常的一轮",
        "共 2 轮（18:00–18:31）"}},
      {"over midnight the day is named",
       {round(0, "ok"), round(13, "port_shaping"), round(14, "ok")},
       {"TCP/8443 下行 在 12-15 00:30–12-15 00:31 之间被单独限速，稳定在 9.60 Mbps；其余时间 180 "
        "Mbps",
        "共 3 轮（12-14 18:00–12-15 01:01）"}},
  };
  for (const auto& c : cases) EXPECT_EQ(history::Summary(c.rounds), c.want) << c.name;
  // First and Last are indexes into the rounds passed in, and both ends are included.
  auto spans = history::Spans(cases[0].rounds);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].First, 2u);
  EXPECT_EQ(spans[0].Last, 3u);
}

// The published watch: older readers find the latest round's tests and
// verdict; the center's page draws the chart without script, every text escaped.
TEST(Watch, PublishedReportDrawsTheChartAndEscapesText) {
  std::vector<Round> rounds = {round(0, "ok"), round(1, "port_shaping"), missed(2), round(3, "ok")};
  rounds[1].Ports[0].Title = "<script>alert(1)</script>";
  rounds[3].Node = "hk-<b>1</b>";
  report::Report doc = app::WatchReport("hk-1-20261214-180000", rounds, "cli");
  auto body = report::Encode(doc);
  ASSERT_TRUE(body);
  auto j = nlohmann::ordered_json::parse(*body);
  ASSERT_EQ(j["rounds"].size(), 4u);
  ASSERT_EQ(j["tests"].size(), 2u);
  EXPECT_EQ(j["source"], "cli");  // the program that published it
  EXPECT_EQ(j["tests"][0]["port"], 8443);
  EXPECT_EQ(j["verdict"]["kind"], "ok");
  ASSERT_TRUE(center::CheckReport(*body));

  const std::string page = center::ReportPage(*body, "/api/reports/x");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>1</b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("<svg class=\"watch\""), std::string::npos);
  size_t lines = 0, shaded = 0, missedMarks = 0;
  for (size_t at = 0; (at = page.find("<polyline class=\"series\"", at)) != std::string::npos; ++at)
    ++lines;
  for (size_t at = 0; (at = page.find("<rect class=\"span\"", at)) != std::string::npos; ++at)
    ++shaded;
  for (size_t at = 0; (at = page.find("class=\"missed\"", at)) != std::string::npos; ++at)
    ++missedMarks;
  EXPECT_EQ(lines, 2u) << "one line per port and direction";
  EXPECT_EQ(shaded, 1u);
  EXPECT_EQ(missedMarks, 1u);
  EXPECT_NE(page.find("TCP/8443 下行 在 18:30–18:31 之间被单独限速"), std::string::npos);
}

// A published watch's page says what the watch ran, in one named zone, and
// its rows follow the latest round's verdict of each port.
TEST(Watch, PublishedPageSaysWhatTheWatchRanAndRowsFollowTheVerdict) {
  std::vector<Round> rounds = {round(0, "ok"), round(1, "port_shaping", 20)};
  for (auto& r : rounds) {
    r.DurSec = 5;
    r.Streams = 2;
    r.RateMbps = 50;
    r.Confidence = "medium";
    for (auto& p : r.Ports) p.ObservedPort = p.Port;
  }
  rounds[1].Ports[0].KneeMs = 3000;
  // The history on disk keeps what the round ran with.
  auto back = history::ParseLine(history::Line(rounds[1]));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RateMbps, 50);
  EXPECT_EQ(back->Streams, 2);
  EXPECT_EQ(back->Confidence, "medium");
  EXPECT_EQ(back->Ports[0].ObservedPort, 8443);

  auto body = report::Encode(app::WatchReport("w", rounds, "gui"));
  ASSERT_TRUE(body);
  const std::string page = center::ReportPage(*body, "/api/reports/x");
  EXPECT_NE(page.find("客户端按总量 50 Mbps 分摊到 2 条流"), std::string::npos);
  EXPECT_NE(page.find("5.0 秒"), std::string::npos);
  EXPECT_NE(page.find("约每 1800 秒一轮，共 2 轮"), std::string::npos);
  EXPECT_EQ(page.find("端口号未经节点回证"), std::string::npos);
  EXPECT_NE(page.find("置信度 中"), std::string::npos);
  EXPECT_NE(page.find("(UTC+08:00)"), std::string::npos) << "the rounds' zone, named";
  const auto rows = testing::PageRows(page);
  ASSERT_EQ(rows.size(), 2u) << page;
  EXPECT_EQ(rows[0].port, "8443");
  EXPECT_EQ(rows[0].state, "bad") << "the throttled port is red, as its verdict";
  EXPECT_NE(rows[0].note.find("掉档 @3.0s，之后稳定在 9.6 Mbps"), std::string::npos)
      << rows[0].note;
  EXPECT_EQ(rows[1].state, "ok");

  // An older history without those settings says so instead of 0 Mbps on 0 streams.
  std::vector<Round> old = {round(0, "ok")};
  auto oldBody = report::Encode(app::WatchReport("o", old, "gui"));
  ASSERT_TRUE(oldBody);
  const std::string oldPage = center::ReportPage(*oldBody, "x");
  EXPECT_EQ(oldPage.find("0 Mbps 分摊到 0 条流"), std::string::npos);
  EXPECT_NE(oldPage.find("没有记下限速与流数"), std::string::npos);
}

// A watch too long for the center's cap is cut to the newest rounds that
// fit, in one step: the encoding fits, and one more round would not.
TEST(Watch, PublishedRoundsArePackedToTheCap) {
  std::vector<Round> rounds;
  for (int i = 0; i < 400; ++i) {
    rounds.push_back(i % 7 == 3 ? missed(i) : round(i, i % 5 == 0 ? "port_shaping" : "ok"));
    if (i % 3 == 0 && !rounds.back().Ports.empty()) {
      rounds.back().Ports[0].Title = std::string(static_cast<size_t>(i % 40), 'x');  // sizes vary
    }
  }
  const report::Report whole = app::WatchReport("w", rounds, "gui");
  const size_t full = report::Encode(whole)->size();
  for (size_t cap : {full, full - 1, full / 3, size_t{1}}) {
    report::Report doc = whole;
    ASSERT_TRUE(app::FitRounds(doc, cap));
    auto body = report::Encode(doc);
    ASSERT_TRUE(body);
    ASSERT_GE(doc.Rounds.size(), 1u);
    // The newest rounds, in order.
    EXPECT_EQ(doc.Rounds.back().Start, whole.Rounds.back().Start) << cap;
    EXPECT_EQ(doc.Rounds.front().Start,
              whole.Rounds[whole.Rounds.size() - doc.Rounds.size()].Start);
    if (doc.Rounds.size() == 1 && cap == 1) continue;  // one round is kept whatever its size
    EXPECT_LE(body->size(), cap);
    if (doc.Rounds.size() < whole.Rounds.size()) {
      report::Report more = doc;
      more.Rounds.insert(more.Rounds.begin(),
                         whole.Rounds[whole.Rounds.size() - doc.Rounds.size() - 1]);
      EXPECT_GT(report::Encode(more)->size(), cap) << cap;
    }
  }
}

// A round reads only ports that name a protocol, a port and a direction, and
// a port listed twice in one round counts once.
TEST(History, ARoundReadsOnlyRealPorts) {
  auto r = history::ParseLine(
      R"({"start":"2026-12-14T18:00:00+08:00","ports":[{},{"proto":"tcp"},)"
      R"({"proto":"tcp","port":0,"dir":"down"},{"proto":"sctp","port":1,"dir":"down"},)"
      R"({"proto":"tcp","port":443,"dir":"sideways"},)"
      R"({"proto":"udp","port":9000,"dir":"up","mean_mbps":5,"reach":"ok","kind":"ok"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Ports.size(), 1u);
  EXPECT_EQ(r->Ports[0].label(), "UDP/9000 上行");

  Round twice = round(1, "port_shaping");
  twice.Ports.push_back(port(8443, "ok", 180, 180));  // the second listing is not read
  const auto spans = history::Spans({round(0, "ok"), twice, round(2, "ok")});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].First, 1u);
  EXPECT_EQ(spans[0].Last, 1u);
  EXPECT_DOUBLE_EQ(spans[0].OtherMbps, 180);
}

namespace {

using Json = nlohmann::ordered_json;

Json watchDoc(Json rounds) {
  return Json{{"schema", report::kSchema},
              {"node", {{"id", "hk-1"}}},
              {"tests", Json::array()},
              {"verdict", {{"kind", "ok"}, {"title", "正常"}}},
              {"rounds", std::move(rounds)}};
}

Json portJson(int p, double mean, const char* kind = "ok") {
  return Json{{"proto", "tcp"},      {"port", p},     {"dir", "down"}, {"mean_mbps", mean},
              {"steady_mbps", mean}, {"reach", "ok"}, {"kind", kind},  {"title", kind}};
}

Json roundJson(const std::string& start, const std::string& end, Json ports) {
  return Json{{"start", start}, {"end", end}, {"node", "hk-1"}, {"ports", std::move(ports)}};
}

size_t count(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = page.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace

// Hostile watches as small fixtures: what cannot be drawn within the page's
// bounds is refused at publish with a clear error.
TEST(Watch, AWatchThatCannotBeDrawnIsRefusedAtPublish) {
  Json many = Json::array(), empties = Json::array();
  for (int p = 1; p <= 8000; ++p) many.push_back(portJson(p, 10));
  for (int i = 0; i < 1000; ++i) empties.push_back(Json::object());
  const std::string t0 = "2026-12-14T18:00:00+08:00", t1 = "2026-12-14T18:01:00+08:00";
  struct Case {
    const char* name;
    Json rounds;
    const char* error;  // a part of the error text
  } cases[] = {
      {"8,000 ports in one round", Json::array({roundJson(t0, t1, many)}), "一轮最多 32 个端口"},
      {"empty port objects", Json::array({roundJson(t0, t1, empties)}), "一轮最多 32 个端口"},
      {"a rate of 1e308",
       Json::array({roundJson(t0, t1, Json::array({portJson(443, 1e308), portJson(80, 5)}))}),
       "mean_mbps 为 1e+308"},
      {"a negative rate", Json::array({roundJson(t0, t1, Json::array({portJson(443, -1)}))}),
       "不在 0–1000000 Mbps 之内"},
      {"rounds not an array", Json::object(), "rounds 应为数组"},
      {"a round that is no object", Json::array({1}), "rounds 的每一项应为对象"},
  };
  for (const auto& c : cases) {
    auto checked = center::CheckReport(watchDoc(c.rounds).dump());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().text().find(c.error), std::string::npos)
        << c.name << ": " << checked.error().text();
  }
}

// A document stored before those checks still draws a bounded page: the
// first 32 ports of a round, at most 16 lines, the points of a long line
// thinned, rates clamped before they are scaled, and the page says what it
// left out.
TEST(Watch, AStoredHostileWatchDrawsABoundedPage) {
  Json many = Json::array();
  for (int p = 1; p <= 8000; ++p) many.push_back(portJson(p, p == 1 ? 1e308 : 10));
  const std::string wide = center::ReportPage(
      watchDoc(
          Json::array({roundJson("2026-12-14T18:00:00+08:00", "2026-12-14T18:01:00+08:00", many)}))
          .dump(),
      "/api/reports/x");
  EXPECT_NE(wide.find("每轮只画前 32 个端口"), std::string::npos);
  EXPECT_NE(wide.find("只画出前 16 条线（共 32 条）"), std::string::npos);
  EXPECT_EQ(count(wide, "<polyline class=\"series\""), 16u);
  EXPECT_EQ(wide.find("inf"), std::string::npos);
  EXPECT_EQ(wide.find("e+"), std::string::npos) << "no number in exponent form";
  EXPECT_LT(wide.size(), 200'000u);

  // 2,000 rounds a minute apart of 16 ports, one of them dipping in every
  // 100th round: thinned to 150 points a line, the dips kept.
  Json rounds = Json::array();
  SysTime t = at("2026-12-14T18:00:00+08:00");
  for (int i = 0; i < 2000; ++i, t += minutes(1)) {
    Json ports = Json::array();
    for (int p = 1; p <= 16; ++p) ports.push_back(portJson(p, p == 1 && i % 100 == 50 ? 1 : 100));
    rounds.push_back(
        roundJson(FormatRfc3339(t, 480), FormatRfc3339(t + std::chrono::seconds(30), 480), ports));
  }
  const std::string body = watchDoc(rounds).dump();
  ASSERT_TRUE(center::CheckReport(body));
  const std::string page = center::ReportPage(body, "/api/reports/x");
  EXPECT_NE(page.find("每条最多 150 个"), std::string::npos);
  // A flat stretch keeps one point (its lowest is its highest).
  EXPECT_LE(count(page, "<circle class=\"pt\""), 16u * 150);
  EXPECT_GE(count(page, "<circle class=\"pt\""), 16u * 75);
  EXPECT_EQ(count(page, "TCP/1 下行 稳定 1.00 Mbps"), 20u) << "every dip stays drawn";
  EXPECT_LT(page.size(), center::kMaxPageBytes);
}

// A page that cannot be drawn in its time gives up with a time-out, and
// one whose center stops gives up at once.
TEST(Watch, DrawingAPageKeepsToItsBudget) {
  const std::string body =
      watchDoc(Json::array({roundJson("2026-12-14T18:00:00+08:00", "2026-12-14T18:01:00+08:00",
                                      Json::array({portJson(443, 10)}))}))
          .dump();
  ASSERT_TRUE(center::RenderReportPage(body, "/x", center::RenderBudget::For(5000)));
  auto late = center::RenderReportPage(body, "/x", center::RenderBudget::For(-1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsTimeout(late.error()));
  std::atomic<bool> stop{true};
  auto stopped = center::RenderReportPage(body, "/x", center::RenderBudget::For(5000, &stop));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsTimeout(stopped.error()));
}

// The chart's layout, which the window and the center's page both draw: the
// first round at the left edge, the rate axis' top at the top of the area,
// one colour per series and the "bad" colour on a singled-out point.
TEST(Watch, ChartLayoutPlacesAndColoursEveryMark) {
  std::vector<Round> rounds = {round(0, "ok"), round(1, "port_shaping"), missed(2), round(3, "ok")};
  const view::WatchChart c = view::ChartOf(rounds);
  const view::WatchPlot p = view::PlotOf(c);
  using P = view::WatchPlot;
  ASSERT_EQ(p.Series.size(), 2u);
  EXPECT_NE(p.Series[0].Colour, p.Series[1].Colour);
  const auto& first = p.Series[0].Marks;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_DOUBLE_EQ(first[0].X, P::X0);
  EXPECT_GT(first[2].X, first[1].X);
  EXPECT_LE(first[2].X, P::X1);
  for (const auto& s : p.Series) {
    for (const auto& m : s.Marks) {
      EXPECT_GE(m.Y, P::Y0);
      EXPECT_LE(m.Y, P::Y1);
      EXPECT_EQ(m.Fill, m.Singled ? std::string(view::tokens::kBad) : s.Colour);
    }
  }
  EXPECT_TRUE(first[1].Singled);
  // Gridlines at 0, half and the top (a round figure above every point).
  ASSERT_EQ(p.Lines.size(), 3u);
  EXPECT_DOUBLE_EQ(p.Lines[0].Y, P::Y1);
  EXPECT_DOUBLE_EQ(p.Lines[2].Y, P::Y0);
  EXPECT_EQ(p.Lines[2].Text, Format("%.0f", c.TopMbps));
  EXPECT_EQ(p.Missed.size(), 1u);
  ASSERT_EQ(p.Spans.size(), 1u);
  EXPECT_GE(p.Spans[0].W, 4);
  EXPECT_EQ(p.Ticks.size(), c.Ticks.size());
  // The polyline runs through the marks.
  EXPECT_EQ(p.Series[0].Points.rfind(Format("%.1f,%.1f", first[0].X, first[0].Y), 0), 0u);
}

// What the chart draws: the level a shaped port held (its mean as a faint
// mark and in the tip), two ports at one rate as two distinguishable lines,
// every time label inside the drawing, and the zone named.
TEST(Watch, ChartDrawsTheHeldRateInOneNamedZone) {
  // 8443 shaped in round 1: a mean of 20 over a steady 9.6.
  std::vector<Round> rounds = {round(0, "ok"), round(1, "port_shaping", 20), round(2, "ok")};
  rounds[0].Ports[1].MeanMbps = rounds[0].Ports[1].SteadyMbps = 180;  // both ports at 180
  const view::WatchChart c = view::ChartOf(rounds);
  ASSERT_EQ(c.Series.size(), 2u);
  const auto& shaped = c.Series[0].Points[1];
  EXPECT_DOUBLE_EQ(shaped.Mbps, 9.6);
  EXPECT_DOUBLE_EQ(shaped.MeanMbps, 20);
  EXPECT_NE(shaped.Tip.find("稳定 9.60 Mbps（平均 20.00）"), std::string::npos) << shaped.Tip;
  EXPECT_EQ(c.Zone, "UTC+08:00");
  EXPECT_NE(c.Drawn.find("稳定速率"), std::string::npos);
  EXPECT_NE(c.Drawn.find("UTC+08:00"), std::string::npos);

  const view::WatchPlot p = view::PlotOf(c);
  using P = view::WatchPlot;
  EXPECT_LT(p.Series[0].Marks[1].Y, P::Y1);
  EXPECT_LT(p.Series[0].Marks[1].MeanY, p.Series[0].Marks[1].Y)
      << "the mean sits above the held rate";
  EXPECT_DOUBLE_EQ(p.Series[0].Marks[0].Y, p.Series[1].Marks[0].Y) << "the same rate";
  EXPECT_TRUE(p.Series[0].Dash != p.Series[1].Dash || p.Series[0].Width != p.Series[1].Width);
  EXPECT_GT(p.Series[0].Width, p.Series[1].Width) << "the later line leaves the earlier showing";
  ASSERT_FALSE(p.Ticks.empty());
  for (const auto& t : p.Ticks) {
    EXPECT_GE(t.X, P::X0);
    EXPECT_LE(t.X, P::X1);
    // A label's far edge (about 26 units from its anchor) stays in the drawing.
    const double left = t.Anchor == "start" ? t.X : t.Anchor == "end" ? t.X - 52 : t.X - 26;
    EXPECT_GE(left, 0) << t.Text;
    EXPECT_LE(left + 52, P::Width) << t.Text;
  }
  EXPECT_EQ(view::ZoneName(0), "UTC");
  EXPECT_EQ(view::ZoneName(-210), "UTC-03:30");
}

// Ticks are spaced from the span drawn and never more than eight, from a
// few minutes to centuries; two rounds dated 1678 and 2261 (a few hundred
// bytes) give a small page that is taken at publish.
TEST(Watch, TicksFollowTheSpanAndStayFew) {
  auto two = [](const char* a, const char* b) {
    Round r0 = round(0, "ok"), r1 = round(1, "ok");
    r0.Start = at(a);
    r0.End = r0.Start + minutes(1);
    r1.Start = at(b);
    r1.End = r1.Start + minutes(1);
    r0.OffsetMin = r1.OffsetMin = 480;
    return std::vector<Round>{r0, r1};
  };
  struct Case {
    const char *from, *to, *firstTick;
  } cases[] = {
      {"2026-12-14T18:00:00+08:00", "2026-12-14T18:20:00+08:00", "18:05"},
      {"2026-12-14T18:00:00+08:00", "2026-12-15T06:00:00+08:00", "20:00"},
      {"2026-12-14T18:00:00+08:00", "2027-01-20T18:00:00+08:00", "12-21"},
      {"2026-12-14T18:00:00+08:00", "2029-06-01T00:00:00+08:00", "2027-01"},
      {"1678-01-01T00:00:00Z", "2261-12-31T00:00:00Z", "1700"},
  };
  for (const auto& c : cases) {
    const view::WatchChart chart = view::ChartOf(two(c.from, c.to));
    EXPECT_GE(chart.Ticks.size(), 2u) << c.from << " " << c.to;
    EXPECT_LE(chart.Ticks.size(), view::kMaxChartTicks) << c.from << " " << c.to;
    ASSERT_FALSE(chart.Ticks.empty());
    EXPECT_EQ(chart.Ticks[0].Text, c.firstTick) << c.from << " " << c.to;
    for (size_t i = 1; i < chart.Ticks.size(); ++i) {
      EXPECT_GT(chart.Ticks[i].TMs, chart.Ticks[i - 1].TMs);
      EXPECT_LT(chart.Ticks[i].TMs, chart.ToMs);
    }
  }
  const std::string body =
      watchDoc(Json::array({roundJson("1678-01-01T00:00:00Z", "1678-01-01T00:01:00Z",
                                      Json::array({portJson(443, 10)})),
                            roundJson("2261-12-31T00:00:00Z", "2261-12-31T00:01:00Z",
                                      Json::array({portJson(443, 12)}))}))
          .dump();
  ASSERT_TRUE(center::CheckReport(body));
  auto page = center::RenderReportPage(body, "/x", center::RenderBudget::For(5000));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_LT(page->size(), 1'000'000u);
  EXPECT_LE(count(*page, "text-anchor=\"middle\""), view::kMaxChartTicks);
}

}  // namespace
}  // namespace velmora
