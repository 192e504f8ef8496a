// App pieces that need no peer: result rows and hop rows, the report
// document, preferences and credentials on disk, center addresses, and the
// method table's argument checks.
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "app/prefs.h"
#include "app/views.h"
#include "base/fold.h"
#include "centerclient/account.h"
#include "centerclient/client.h"
#include "history/store.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "report/report.h"
#include "support/app_probe.h"
#include "view/watch_chart.h"

namespace velmora {
namespace {

using nlohmann::json;

// A fresh configuration folder for the test, removed afterwards.
class ConfigDir : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME changes for the whole process, so it is set before the test body saves or
  // loads anything and unset again in TearDown. The suites named by an alias of this class get the
  // same treatment.
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-app-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array.
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  // Puts a file where the app looks for it without going through the app's own saving, so that
  // damaged or old content can be tried. The temporary stream closes at the end of its statement,
  // before the caller loads the file.
  void write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir_ + "/velmora");
    std::ofstream(dir_ + "/velmora/" + name) << content;
  }
  std::string read(const std::string& name) {
    auto r = platform::ReadFile(dir_ + "/velmora/" + name);
    // A missing file gives a marker text, so a comparison fails with a readable message.
    return r ? *r : "<missing>";
  }
  std::string dir_;
};

// A successful download. `observed` is the port the node says it received: the same as `port`
// confirms it, another one voids the measurement, and 0 means the node confirmed nothing.
measure::Result okResult(int port, int observed, const std::string& proto = "tcp") {
  measure::Result r;
  r.Port = port;
  r.Proto = proto;
  r.Dir = "down";
  r.Reach = measure::Reach::kOk;
  r.ObservedPort = observed;
  r.Mbps = 40;
  return r;
}

TEST(Views, RowOfStatesAndNotes) {
  measure::Result reserved;
  reserved.Port = 22;
  reserved.Proto = "tcp";
  reserved.Dir = "probe";
  reserved.Reach = measure::Reach::kReserved;
  // A reserved port gives the state none, not bad, and its note is the explanation of the reach
  // value itself.
  auto row = app::rowOf(reserved, "保留");
  EXPECT_EQ(row.State, "none");
  EXPECT_EQ(row.Dir, "探测");
  EXPECT_EQ(row.Mbps, 0);
  EXPECT_EQ(row.Note, measure::Explain(measure::Reach::kReserved));

  // A test that arrived on another port: void, no shaping analysis.
  row = app::rowOf(okResult(8080, 8081), "被测");
  EXPECT_EQ(row.State, "bad");
  EXPECT_EQ(row.Note, "节点实际收到端口 8081 —— 本次数据不描述目标端口");
  EXPECT_EQ(row.Proto, "TCP");

  // A missing confirmation is only remarked on: the state stays ok, unlike the mismatch above.
  row = app::rowOf(okResult(8080, 0), "被测");
  EXPECT_EQ(row.State, "ok");
  EXPECT_EQ(row.Note, "端口号未经节点回证");

  // UDP rows use the note for loss and jitter, both with two decimals, so 1.5 is written 1.50.
  auto udp = okResult(53, 53, "udp");
  udp.LossPct = 1.5;
  udp.JitterMs = 2.25;
  row = app::rowOf(udp, "被测");
  EXPECT_EQ(row.State, "ok");
  EXPECT_EQ(row.Note, "丢包 1.50% · 抖动 2.25 ms");

  // A token bucket: 100 Mbps for 3 s, then 10 Mbps.
  auto knee = okResult(8080, 8080);
  // Samples are 100 ms apart, so i = 30 is the first one at 10 Mbps and lies at 3000 ms, the 3.00s
  // of the note. Only the start of the note is compared; the bucket size after it is left open.
  for (int i = 0; i < 100; ++i) knee.Samples.push_back({i * 100, i < 30 ? 100.0 : 10.0});
  row = app::rowOf(knee, "被测");
  EXPECT_EQ(row.State, "warn");
  EXPECT_EQ(row.Note.rfind("掉档 @3.00s · 桶 ≈ ", 0), 0u) << row.Note;

  measure::Result timeout;
  timeout.Port = 9;
  timeout.Proto = "tcp";
  timeout.Dir = "up";
  timeout.Reach = measure::Reach::kTimeout;
  row = app::rowOf(timeout, "被测");
  EXPECT_EQ(row.State, "bad");
  EXPECT_EQ(row.Dir, "上行");
  EXPECT_EQ(row.Note, measure::Explain(measure::Reach::kTimeout));
}

TEST(Views, PingRowAndWords) {
  measure::PingResult p;
  // Unsupported outranks the counts: 4 of 4 came back, and the state is still none.
  p.Unsupported = true;
  p.Sent = p.Recv = 4;
  EXPECT_EQ(app::pingRow(p).State, "none");
  p.Unsupported = false;
  EXPECT_EQ(app::pingRow(p).State, "ok");
  p.Recv = 3;
  p.LossPct = 25;
  EXPECT_EQ(app::pingRow(p).State, "warn");
  // LossPct still says 25 here, so it is Recv = 0 that turns warn into none.
  p.Recv = 0;
  EXPECT_EQ(app::pingRow(p).State, "none");
  auto row = app::pingRow(p);
  EXPECT_EQ(row.Label, "ICMP");
  EXPECT_EQ(row.Dir, "往返");
  EXPECT_EQ(app::confCN(analysis::ParseConfidence("medium")), "中");
  // An unknown confidence becomes a dash, while an unknown direction, below, is passed through
  // unchanged.
  EXPECT_EQ(app::confCN(analysis::ParseConfidence("")), "—");
  EXPECT_EQ(app::dirCN("sideways"), "sideways");
}

TEST(Views, HopRowsMarkTheCostliestHop) {
  measure::TraceResult t;
  // The rise is counted from the last hop that answered: hop 2 is silent, so hop 3's 12.5 ms is
  // set against hop 1's 2.0 ms and gives 10.5. Hop 4 adds only 0.5 ms and is noted as the target.
  t.Hops = {{1, "10.0.0.1", 2.0, 0, false},
            {2, "", 0, 100, false},
            {3, "10.0.0.3", 12.5, 0, false},
            {4, "198.18.0.2", 13.0, 0, true}};
  auto rows = app::hopRows(t);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].IP, "*");
  EXPECT_EQ(rows[1].RTT, "—");
  EXPECT_EQ(rows[1].Loss, "100");
  EXPECT_TRUE(rows[2].Bad);
  EXPECT_EQ(rows[2].Note, "这一段 +10.5 ms，路径上最贵的一跳");
  EXPECT_EQ(rows[2].RTT, "12.5");
  EXPECT_EQ(rows[3].Note, "目标");
  EXPECT_FALSE(rows[0].Bad || rows[3].Bad);

  // The time falls from 9.0 to 5.0 ms, so the second hop adds nothing; the first must not be
  // marked for its own 9.0 ms either.
  t.Hops = {{1, "10.0.0.1", 9.0, 0, false}, {2, "10.0.0.2", 5.0, 0, false}};
  for (const auto& h : app::hopRows(t)) EXPECT_FALSE(h.Bad);
}

TEST(Views, StoppedRunViewShape) {
  app::RunView v;
  v.Error = "x";
  // Fixes the shape of a run without results: rows and evidence are present but null, grid and
  // hops are left out, and the text fields are strings even when nothing filled them.
  json j = app::ToJson(v);
  EXPECT_TRUE(j["rows"].is_null());
  EXPECT_TRUE(j["evidence"].is_null());
  EXPECT_FALSE(j.contains("grid"));
  EXPECT_FALSE(j.contains("hops"));
  for (const char* k : {"verdict", "detail", "kind", "confidence", "error"})
    EXPECT_TRUE(j[k].is_string()) << k;
}

TEST(Report, DocumentFields) {
  report::StashInput in;
  in.nodeId = "hk-1";
  in.nodeHost = "198.18.0.2";
  in.durSec = 5;
  in.streams = 4;
  in.rateMbps = 20;
  in.clientVersion = "v0.12.0-dev";
  in.tests.push_back(okResult(8080, 8080));
  in.verdict.Kind = analysis::Kind::kOk;
  // velmora-cli run names itself, not the window.
  in.client = "cli";
  // `client` decides the source and the title, and is added in brackets to the version.
  auto cli = report::ToJson(report::Stash(in));
  EXPECT_EQ(cli["source"], "cli");
  EXPECT_EQ(cli["title"], "命令行检测 · hk-1");
  EXPECT_EQ(cli["client"]["version"], "v0.12.0-dev (cli)");
  in.client = "gui";
  auto doc = report::Stash(in);
  // auto keeps the type that ToJson returns. A plain nlohmann::json sorts its keys, so converting
  // to it here would break the check of the key order below.
  auto j = report::ToJson(doc);
  EXPECT_EQ(j["schema"], "velmora/v1");
  EXPECT_EQ(j["source"], "gui");
  EXPECT_EQ(j["title"], "桌面端检测 · hk-1");
  EXPECT_EQ(j["client"]["version"], "v0.12.0-dev (gui)");
  EXPECT_EQ(j["client"]["os"], "linux");
  // egress is kept as an empty object, while the optional parts listed next disappear when they
  // were not given.
  EXPECT_TRUE(j["egress"].is_object() && j["egress"].empty());
  for (const char* k : {"mtu", "owner", "untested", "ping", "trace"})
    EXPECT_FALSE(j.contains(k)) << k;
  // durSec 5 becomes 5000 ms, and the 20 Mbps are described as one total shared by the 4 streams,
  // not as 20 for each.
  EXPECT_EQ(j["method"]["duration_ms"], 5000);
  EXPECT_EQ(j["method"]["rate_limit"], "客户端按总量 20 Mbps 分摊到 4 条流；节点侧另有上限");
  EXPECT_EQ(j["method"]["control_ports"], "不另测参照端口：同一次测到的各端口互相比较");
  EXPECT_EQ(j["public"], false);
  // Keys in the document's order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "id", "created_at", "source", "title", "client",
                                      "node", "egress", "tests", "verdict", "method", "public"}));
  // created_at carries a zone offset.
  std::string t = j["created_at"];
  // An offset such as +08:00 has six characters, so its sign is the sixth from the end; UTC ends
  // in Z.
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;

  // With a control port set, the field holds its number as text; without one, as above, it holds a
  // sentence.
  in.controlPort = 5201;
  EXPECT_EQ(report::ToJson(report::Stash(in))["method"]["control_ports"], "5201");

  // A number JSON cannot carry fails the encoding instead of turning into null.
  doc.Tests[0].Mbps = std::numeric_limits<double>::quiet_NaN();
  auto enc = report::Encode(doc);
  ASSERT_FALSE(enc.ok());
  EXPECT_NE(enc.error().text().find("NaN"), std::string::npos);
}

TEST(Center, BaseFormAndSameCenter) {
  // BaseForm trims spaces and trailing slashes but keeps the letter case; ignoring case is left to
  // SameCenter. CutSlashes trims no spaces, so in the next check the final space shields the slash
  // before it.
  EXPECT_EQ(centerclient::BaseForm("  https://C.example//  "), "https://C.example");
  EXPECT_EQ(centerclient::CutSlashes(" https://c/ "), " https://c/ ");  // only trailing slashes
  EXPECT_TRUE(centerclient::SameCenter(" HTTPS://Center.Example/ ", "https://center.example"));
  // Folding has to go beyond ASCII: lowering only A to Z would leave Ä and ä different.
  EXPECT_TRUE(centerclient::SameCenter("https://ÄRGER.example", "https://ärger.example"));
  EXPECT_FALSE(centerclient::SameCenter("https://a.example", "https://b.example"));
  EXPECT_EQ(FoldCase("HK-Ωμέγα"), "hk-ωμέγα");
}

TEST(App, EstimateMB) {
  // 50 Mbps for 5 s is 250 Mbit, or 31.25 MB; two ports make 62.5. The 2 streams do not multiply
  // it, as the rate is a total, and an empty port list, next, counts once.
  EXPECT_DOUBLE_EQ(app::App::EstimateMB("8080;3389", 5, 2, 50, false), 62.5);
  EXPECT_DOUBLE_EQ(app::App::EstimateMB("", 5, 2, 50, false), 31.25);
  // Zeros do not make the estimate zero: they are taken as not chosen, and the result is still
  // 62.5.
  EXPECT_DOUBLE_EQ(app::App::EstimateMB("", 0, 0, 0, true), 62.5);
}

TEST(App, BadArgumentsAreAnswersNotCrashes) {
  app::App a;
  // The cases cover missing and surplus arguments, a number sent as text, a fraction, an object in
  // place of the argument array, a wrongly typed field and an unknown method. Each must come back
  // as an error with a text, not as an exception.
  struct Case {
    const char* method;
    json args;
  } cases[] = {
      {"RunCustom", json::array({"c", "n"})},
      {"RunCustom", json::array({"c", "n", "80", "", "down", "", "5", 2, 50, false})},
      {"RunQuick", json::array({"c", "n", 5.5, 2, 50})},
      {"RunProto", json::array({1, "n", 5})},
      {"ListNodes", json::object()},
      {"EstimateMB", json::array({"80", 5, 2, 50, "yes"})},
      {"SavePrefs", json::array({"not an object"})},
      {"SavePrefs", json::array({{{"dur_sec", "five"}}})},
      {"Version", json::array({1})},
      {"Nope", json::array()},
  };
  for (const auto& c : cases) {
    auto r = a.Call(c.method, c.args);
    EXPECT_FALSE(r.ok()) << c.method << " " << c.args.dump();
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  // Every listed method is in the table.
  for (const auto& m : app::App::Methods()) {
    // Eleven arguments have to be refused by each listed method, so none of them really runs here.
    // What counts is the reason: "no method" would mean that the name is listed but cannot be
    // dispatched.
    auto r = a.Call(m, json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find("no method"), std::string::npos) << m;
  }
}

// The method table against the page: every App.<Method> the page's scripts
// call is in the table, and every table method is called by the page or
// says who else calls it.
TEST(App, MethodTableMatchesThePage) {
  std::set<std::string> called;
  // Group 1 is the method name. It must start with a capital and hold letters only, so a method
  // with a digit or underscore in its name would not be seen here. The leading \b keeps a longer
  // word ending in App from matching.
  const std::regex call(R"(\bApp\.([A-Z][A-Za-z]*)\b)");
  for (const auto& e : std::filesystem::directory_iterator(VELMORA_PAGE_DIR)) {
    if (e.path().extension() != ".js") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string js = text.str();
    // The iterator points into js, which is why the text is held in a named string that outlives
    // the loop.
    for (std::sregex_iterator m(js.begin(), js.end(), call), end; m != end; ++m)
      called.insert((*m)[1]);
  }
  ASSERT_GE(called.size(), 20u);  // the scripts were found and read
  const auto& methods = app::App::Methods();
  const std::set<std::string> table(methods.begin(), methods.end());
  EXPECT_EQ(table.size(), methods.size()) << "a method is listed twice";
  for (const auto& m : called) EXPECT_TRUE(table.count(m)) << "the page calls " << m;
  for (const auto& m : methods) {
    // "page" is checked against the calls found in the scripts. Any other text must belong to a
    // method the page does not call, and an empty one fails: it is also the answer for an unknown
    // name, as the last check shows.
    const std::string use = app::MethodUse(m);
    if (use == "page") {
      EXPECT_TRUE(called.count(m)) << m << " is marked as the page's, but the page never calls it";
    } else {
      EXPECT_FALSE(called.count(m)) << m << " is the page's: mark it so";
      EXPECT_FALSE(use.empty()) << m << " says nothing of who calls it";
    }
  }
  EXPECT_EQ(app::MethodUse("Nope"), "");
}

TEST(App, EventsAndOpenBeforeStartupAreDropped) {
  app::App a;
  int events = 0, opened = 0;
  app::AppProbe::emit(a, "phase", json::array({"x"}));
  // Answers ok although nothing is there to open it, so ok alone does not prove that an address
  // was opened.
  EXPECT_TRUE(a.OpenURL("https://example.com").ok());
  // From here on the callbacks count. The file: address and the option-like text are refused
  // before they reach the opener, so each counter ends at 1.
  a.Startup({[&](const std::string&, const json&) { ++events; },
             [&](const std::string&) { ++opened; }, nullptr});
  app::AppProbe::emit(a, "phase", json::array({"x"}));
  EXPECT_TRUE(a.OpenURL("https://example.com/r/1").ok());
  EXPECT_FALSE(a.OpenURL("file:///etc/passwd").ok());
  EXPECT_FALSE(a.OpenURL("--help").ok());
  EXPECT_EQ(events, 1);
  EXPECT_EQ(opened, 1);
  // The sample event carries one Progress object.
  json got;
  // A second Startup replaces the callbacks. The event arguments are an array with one object,
  // whose three fields take the numbers passed to progress in the same order.
  a.Startup({[&](const std::string& name, const json& args) {
               if (name == "sample") got = args;
             },
             nullptr, nullptr});
  app::AppProbe::progress(a)({1200, 93.5, 12.25});
  EXPECT_EQ(got, json::parse(R"([{"t_ms":1200,"mbps":93.5,"total_mb":12.25}])"));
}

// The window's watch view says what its chart left out, as the center's page
// does: a round of more ports than the chart draws lines for.
using WatchView = ConfigDir;
TEST_F(WatchView, TheChartSaysWhatItLeftOut) {
  history::Round r;
  r.Start = r.End = SysNow();
  r.Node = "hk-1";
  r.Kind = "ok";
  // Four ports more than the chart has lines for, so some must be left out. Each gets its own port
  // number and speed: 10 Mbps for 8001, 20 for 8002 and so on.
  for (int p = 1; p <= static_cast<int>(view::kMaxChartSeries) + 4; ++p) {
    history::PortRound pr;
    pr.Proto = "tcp";
    pr.Port = 8000 + p;
    pr.Dir = "down";
    pr.MeanMbps = pr.SteadyMbps = 10.0 * p;
    pr.Reach = "ok";
    pr.Kind = "ok";
    r.Ports.push_back(pr);
  }
  auto folder = history::DefaultFolder();
  ASSERT_TRUE(folder);
  // The round is stored under the same name that WatchOpen is given below.
  ASSERT_TRUE(history::Store(*folder).Append("many", r));
  app::App a;
  auto w = a.WatchOpen("many");
  ASSERT_TRUE(w.ok()) << w.error().text();
  const json& notes = (*w)["chart"]["notes"];
  ASSERT_TRUE(notes.is_array()) << (*w)["chart"].dump().substr(0, 300);
  EXPECT_FALSE(notes.empty());
  EXPECT_LE((*w)["chart"]["series"].size(), view::kMaxChartSeries);
}

using Prefs = ConfigDir;

TEST_F(Prefs, LoadForgivesAndSaveReplaces) {
  const std::string def = "https://center.example";
  // One file content, one key to look at and the value expected for it. A missing or unparsable
  // file gives the defaults, and so does one field of the wrong type: the valid tcp_ports "1"
  // beside dur_sec "seven" is dropped with it. A readable file that merely lacks tcp_ports gives
  // an empty list instead.
  struct Case {
    const char* file;  // nullptr: no file
    const char* key;
    json want;
  } cases[] = {
      {nullptr, "tcp_ports", "8080;3389"},
      {"{not json", "tcp_ports", "8080;3389"},
      {R"({"wrap":"rdp"})", "wrap", ""},
      {R"({"wrap":"rdp"})", "tcp_ports", ""},
      {R"({"wrap":"rdp"})", "center", def},
      // Streams: automatic (0) unless a count was chosen. A file from before
      // the choice always held a count; its 2 was the page's default.
      {nullptr, "streams_mode", "auto"},
      {R"({"dur_sec":0,"streams":-1,"rate_mbps":0})", "streams", 0},
      {R"({"streams":2})", "streams", 0},
      {R"({"streams":2})", "streams_mode", "auto"},
      {R"({"streams":3})", "streams", 3},
      {R"({"streams":3})", "streams_mode", "fixed"},
      {R"({"streams":2,"streams_mode":"fixed"})", "streams", 2},
      {R"({"streams":4,"streams_mode":"auto"})", "streams", 0},
      {R"({"dur_sec":0,"streams":-1,"rate_mbps":0})", "rate_mbps", 50},
      {R"({"dirs":"sideways"})", "dirs", "down,up"},
      {R"({"dirs":"UP"})", "dirs", "UP"},
      {R"({"tls":true})", "wrap", "tls"},
      {R"({"wrap":"http","tls":true})", "wrap", "http"},
      {R"({"dur_sec":"seven","tcp_ports":"1"})", "tcp_ports", "8080;3389"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, so a case with no file really has none; write creates
    // the folders again.
    std::filesystem::remove_all(dir_);
    if (c.file) write("gui.json", c.file);
    auto j = app::ToJson(app::LoadPrefs(def));
    // LoadPrefs' JSON keeps its keys in order, so `want` is converted to that type before the
    // comparison.
    EXPECT_EQ(j[c.key], nlohmann::ordered_json(c.want))
        << (c.file ? c.file : "(none)") << " " << c.key;
    // The old tls switch is read, as the wrap cases show, but must not appear in the output.
    EXPECT_FALSE(j.contains("tls"));
  }

  app::Prefs p = app::defaultPrefs(def);
  p.Node = "hk-1";
  ASSERT_TRUE(app::SavePrefs(p).ok());
  // The second save meets an existing file and has to replace it whole.
  p.Node = "tokyo";
  ASSERT_TRUE(app::SavePrefs(p).ok());
  std::string saved = read("gui.json");
  EXPECT_EQ(json::parse(saved)["node"], "tokyo");
  EXPECT_EQ(saved.find("\"tls\""), std::string::npos);
  EXPECT_NE(saved.back(), '\n');
  // These 14 characters fix the layout: an indent of two spaces and center as the first key.
  EXPECT_EQ(saved.substr(0, 14), "{\n  \"center\": ");
  EXPECT_EQ(app::PrefsPath(), dir_ + "/velmora/gui.json");

  // A folder in the file's place: the save fails and says why.
  std::filesystem::remove_all(dir_ + "/velmora");
  std::filesystem::create_directories(dir_ + "/velmora/gui.json");
  EXPECT_FALSE(app::SavePrefs(p).ok());
}

using Creds = ConfigDir;

TEST_F(Creds, ConfigFolderIsPrivateWhoeverMakesItFirst) {
  // Gives 0 when the folder does not exist, so a save that made no folder cannot pass the checks.
  auto mode = [&] {
    struct stat sb {};
    return ::stat((dir_ + "/velmora").c_str(), &sb) == 0 ? sb.st_mode & 0777 : 0u;
  };
  // Preferences saved before any sign-in make the folder the token goes in.
  ::umask(022);
  // Under umask 022 an ordinary new folder would get 0755, so 0700 shows that the mode is set on
  // purpose.
  ASSERT_TRUE(app::SavePrefs(app::defaultPrefs("https://c.example")).ok());
  EXPECT_EQ(mode(), 0700u);
  // A folder an older version left open is closed by the next sign-in.
  ::chmod((dir_ + "/velmora").c_str(), 0755);
  ASSERT_TRUE(centerclient::Account::Save({"https://c.example", "a@b.c", "tok", SysNow()}).ok());
  EXPECT_EQ(mode(), 0700u);
}

TEST_F(Creds, SameCenterRulesAndDamagedFiles) {
  centerclient::Creds c{"https://Center.Example", "a@b.example", "tok", SysNow()};
  ASSERT_TRUE(centerclient::Account::Save(c).ok());
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/velmora/auth.json").c_str(), &st), 0);
  // Only the owner may read or write the file, as it holds the sign-in token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read("auth.json");
  EXPECT_EQ(text.substr(0, 16), "{\n  \"center\": \"h");
  EXPECT_NE(text.back(), '\n');

  // Spaces, letter case and a final slash do not matter when the stored center is compared with
  // the one asked for.
  EXPECT_TRUE(centerclient::Account::Load("  https://center.example/ "));
  EXPECT_FALSE(centerclient::Account::Load("https://other.example"));
  std::vector<std::string> headers;
  // For another center no header may be added: the token belongs only to the center that issued
  // it.
  EXPECT_FALSE(centerclient::Account::Authorize(headers, "https://other.example"));
  EXPECT_TRUE(headers.empty());
  EXPECT_TRUE(centerclient::Account::Authorize(headers, "https://center.example"));
  EXPECT_EQ(headers, std::vector<std::string>{"Authorization: Bearer tok"});

  // Account for another center: signed out, and the file is left alone.
  app::App a;
  auto v = a.Account("https://other.example");
  EXPECT_FALSE(v.LoggedIn);
  EXPECT_EQ(v.Center, "https://other.example");
  // Compared byte for byte, so asking about another center may neither delete nor rewrite the
  // stored sign-in.
  EXPECT_EQ(read("auth.json"), text);
  v = a.Account("https://CENTER.example/");
  EXPECT_TRUE(v.LoggedIn);
  EXPECT_EQ(v.Email, "a@b.example");

  // Broken JSON, an array, an empty token and a token that is a number all have to count as signed
  // out rather than throw.
  for (const char* bad : {"{", "[]", R"({"center":"https://center.example","token":""})",
                          R"({"center":"https://center.example","token":5})"}) {
    write("auth.json", bad);
    EXPECT_FALSE(centerclient::Account::Load("https://center.example")) << bad;
  }
  ASSERT_TRUE(centerclient::Account::Clear().ok());
  // Clearing twice succeeds, so signing out needs no check for the file first.
  ASSERT_TRUE(centerclient::Account::Clear().ok());  // already gone
}

}  // namespace
}  // namespace velmora
