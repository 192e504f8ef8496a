// The page's view of things, through velmora-gui --stdio, against the real
// velmora-center and reference nodes on loopback: node list, the three runs
// with their phases and rows, publishing, and the account shared with
// velmora-cli.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "measure/measure.h"
#include "support/center_proc.h"
#include "support/gui_driver.h"
#include "support/page_rows.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace velmora {
namespace {

using nlohmann::json;
using testing::CenterProc;
using testing::GuiDriver;

// Shared by both sides of the listing: World gives it to the center as a node key, and Announce
// sends it as the Bearer token. The two must match for the 200 that Announce expects.
const std::string kKey = "app-test-node-key-0123456789";

// A center, a configuration folder and a way to list nodes on the center.
class World {
 public:
  // The center starts in the initializer list, before the body makes the folder. extraArgs lets
  // one test change the center's command line while the rest start it with none.
  explicit World(std::vector<std::string> centerArgs = {})
      : center_({.nodeKeys = {kKey}, .extraArgs = std::move(centerArgs)}) {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-world-XXXXXX";
    config_ = mkdtemp(tmpl);
  }
  // Takes everything a test left in the folder with it: the sign-in file, saved results and
  // report.json. The body runs before the members are destroyed, so the center object still exists
  // at this point.
  ~World() { std::filesystem::remove_all(config_); }

  // A constructor cannot use ASSERT_*, so a failed start is kept in the center object, and each
  // test asserts ok() before it relies on the base address.
  bool ok() const { return center_.ok(); }
  CenterProc& center() { return center_; }
  std::string base() const { return center_.baseUrl(); }
  std::string config() const { return config_; }
  // Points a child process at this World's folder. The app gets it through GuiDriver and
  // velmora-cli through `env`, and that common folder is what lets the two share a sign-in and
  // settings.
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + config_}; }

  // Lists a node on the center (as the node itself would announce it).
  void Announce(json node) {
    // Fills in just the fields the caller left out, on a by-value copy, so a test names only what
    // matters to it. There is no default for id: the caller has to give one.
    for (auto [k, v] : {std::pair{"name", "测试节点"},
                        {"region", "HK"},
                        {"mode", "full"},
                        {"ports", "test"},
                        {"version", "0.1.0"}}) {
      if (!node.contains(k)) node[k] = v;
    }
    if (!node.contains("host")) node["host"] = "127.0.0.1";
    auto r = center_.Post("/api/nodes/announce", node.dump(), {"Authorization: Bearer " + kKey});
    // ASSERT_* returns from Announce alone. A refused listing marks the test as failed, but the
    // test body carries on after the call.
    ASSERT_EQ(r.status, 200) << r.body;
  }

 private:
  CenterProc center_;
  std::string config_;
};

// Flattens one field of the report rows for comparison with a literal list. Strings come out bare
// and other values as JSON text, so port 443 becomes "443". The rows are const, so each one must
// already hold the key: operator[] cannot add it here.
std::vector<std::string> column(const json& rows, const char* key) {
  std::vector<std::string> out;
  // A refused run has null rows. Returning an empty list makes the comparison fail with a readable
  // difference.
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
  }
  return out;
}

// A port free for both TCP and UDP on loopback.
int freeTcpUdpPort() {
  // The kernel picks a TCP port (port 0), then the same number is tried for UDP while the listener
  // is still open. The two protocols have separate port spaces, so the listener itself does not
  // block the bind. A failed listen also uses up one of the 50 tries.
  for (int tries = 0; tries < 50; ++tries) {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    if (!l.ok()) continue;
    int port = l->port();
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The probe socket has to go before the port is returned, or the node could not bind the
    // number itself.
    close(u);
    if (free) return port;
  }
  // 0 is never a usable port here, so callers test for a value above 0.
  return 0;
}

// One run is followed through every place it shows up: the answer to the call, the phase and
// sample events, the published document, the report page, the saved files and a second publish by
// velmora-cli. Later steps compare against `v` and `doc` from the earlier ones, so their order
// matters.
TEST(AppStdio, CustomRunPhasesRowsAndPublish) {
  World w;
  ASSERT_TRUE(w.ok());
  node::Config cfg;
  cfg.id = "app-1";
  // Port 0 leaves the choice to the system; the real number is read back from the running node
  // below.
  cfg.udpPorts = {0};
  auto node = testing::StartNode(2, cfg);
  const int p1 = node->tcpPorts()[0], p2 = node->tcpPorts()[1], u1 = node->udpPorts()[0];
  // The node's ports come in no promised order, while rows and phases are expected in ascending
  // order. The run is given p1;p2 as they are, and the expectations use lo and hi.
  const int lo = std::min(p1, p2), hi = std::max(p1, p2);
  w.Announce({{"id", "app-1"}, {"reserved", "9"}});

  GuiDriver gui({}, w.env());
  ASSERT_TRUE(gui.ok());
  // The node list as the page sees it; a base typed with slashes lists the same.
  json list = gui.Call("ListNodes", {w.base() + "//"});
  ASSERT_TRUE(list.contains("result")) << list.dump();
  ASSERT_EQ(list["result"].size(), 1u);
  std::set<std::string> keys;
  for (auto& [k, v] : list["result"][0].items()) keys.insert(k);
  // The node record's every key (the directory's form, optional ones
  // included) and whether it is online.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "region", "host", "mode", "ports", "version",
                                         "reserved", "control", "online", "web_host", "web_port",
                                         "web_ready", "max_mbps", "busy", "waiting", "last_seen"}));
  EXPECT_EQ(list["result"][0]["online"], true);
  EXPECT_EQ(list["result"][0]["reserved"], "9");

  // The id is typed in capitals though the node is listed as app-1: the lookup ignores case, and
  // the typed form is what the title and file name carry later. Port 9 is asked for although the
  // node reserves it. The first number, 1, is the length in seconds and returns as duration_ms
  // 1000.
  json ans = gui.Call("RunCustom", {w.base(), "APP-1", Format("%d;%d;9", p1, p2),
                                    std::to_string(u1), "up,down", "", 1, 2, 20, false});
  ASSERT_TRUE(ans.contains("result")) << ans.dump();
  const json& v = ans["result"];
  EXPECT_EQ(v["error"], "");
  // Custom runs leave these keys out altogether; a null value would fail the check.
  EXPECT_FALSE(v.contains("grid"));
  EXPECT_FALSE(v.contains("hops"));
  const std::string T = std::to_string(lo), H = std::to_string(hi), U = std::to_string(u1);
  // Eight rows: one ICMP, one reserved, two TCP ports in two directions (4) and one UDP port in
  // two directions (2). TCP goes by direction first, so both ports go down before either goes up,
  // while the UDP port does down and then up.
  EXPECT_EQ(column(v["rows"], "label"), (std::vector<std::string>{"ICMP", "保留", "被测", "被测",
                                                                  "被测", "被测", "被测", "被测"}));
  EXPECT_EQ(column(v["rows"], "port"), (std::vector<std::string>{"0", "9", T, H, T, H, U, U}));
  EXPECT_EQ(column(v["rows"], "dir"), (std::vector<std::string>{"往返", "探测", "下行", "下行",
                                                                "上行", "上行", "下行", "上行"}));
  // The reserved port keeps its row but is not measured, so it has no good or bad state.
  EXPECT_EQ(v["rows"][1]["state"], "none");
  // Starts at 2 to pass over the ICMP and reserved rows, which carry no throughput.
  for (size_t i = 2; i < v["rows"].size(); ++i) {
    EXPECT_NE(v["rows"][i]["state"], "bad") << v["rows"][i].dump();
    EXPECT_GT(v["rows"][i]["mbps"].get<double>(), 0);
    EXPECT_TRUE(v["rows"][i]["samples"].is_array());
  }
  EXPECT_FALSE(v["kind"].get<std::string>().empty());
  // Either form is accepted, since a verdict may come without evidence.
  EXPECT_TRUE(v["evidence"].is_array() || v["evidence"].is_null());

  // The time left counts the current test too: at one second each, test 3 of 6 has 6 - 2 = 4
  // seconds to go. The ping and the verdict stay outside the count, and the closing empty phase
  // clears the page's status line.
  EXPECT_EQ(gui.Phases(), (std::vector<std::string>{
                              // One count over the whole run; the reserved port is no test.
                              "ICMP ping", "测量 TCP/" + T + " 下行 （1/6 · 约剩 6 秒）",
                              "测量 TCP/" + H + " 下行 （2/6 · 约剩 5 秒）",
                              "测量 TCP/" + T + " 上行 （3/6 · 约剩 4 秒）",
                              "测量 TCP/" + H + " 上行 （4/6 · 约剩 3 秒）",
                              "测量 UDP/" + U + " 下行 （5/6 · 约剩 2 秒）",
                              "测量 UDP/" + U + " 上行 （6/6 · 约剩 1 秒）", "出判定", ""}));
  int samples = 0;
  for (const auto& e : gui.Events()) {
    if (e["event"] != "sample") continue;
    ++samples;
    ASSERT_EQ(e["args"].size(), 1u);
    // Comparing the whole key set catches a field that was added as well as one that was lost.
    std::set<std::string> k;
    for (auto& [key, val] : e["args"][0].items()) k.insert(key);
    EXPECT_EQ(k, (std::set<std::string>{"t_ms", "mbps", "total_mb"}));
  }
  EXPECT_GT(samples, 5);

  // A stopped run leaves the last report; publishing sends it.
  json stop = gui.Call("RunCustom", {w.base(), "app-1", "1-9", "", "down", "", 1, 2, 20, false});
  // 1-9 expands to nine ports, one over the limit of eight. The refusal comes back inside the
  // result, as the page shows it, and not as a failed call.
  EXPECT_EQ(stop["result"]["error"], "一次最多测 8 个端口（当前 9 个）—— 每个端口都是一次完整传输");
  json pub = gui.Call("Publish", json::array());
  ASSERT_TRUE(pub.contains("result")) << pub.dump();
  std::string url = pub["result"];
  // rfind with position 0 tests for a prefix: it can match at the start or not at all. The same
  // idiom is used throughout these tests.
  ASSERT_EQ(url.rfind(w.base() + "/r/", 0), 0u) << url;
  std::string id = url.substr(url.rfind('/') + 1);
  // With exceptions turned off, a body that is not JSON gives a discarded value, and the is_object
  // check below reports it.
  auto doc = json::parse(w.center().Get("/api/reports/" + id).body, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["schema"], "velmora/v1");
  EXPECT_EQ(doc["title"], "桌面端检测 · APP-1");
  EXPECT_EQ(doc["public"], true);
  EXPECT_EQ(doc["node"]["host"], "127.0.0.1");
  // Seven, not eight: the reserved port counts as a test, but the ICMP row is stored apart under
  // "ping".
  EXPECT_EQ(doc["tests"].size(), 7u);
  EXPECT_EQ(doc["method"]["duration_ms"], 1000);
  EXPECT_TRUE(doc.contains("ping"));
  auto page = testing::HttpDo("GET", url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("APP-1"), std::string::npos);
  // The report page shows the run's rows as the app showed them (labels aside:
  // the report does not say what each port was for).
  auto pageRows = testing::PageRows(page.body);
  // Has to be an ASSERT, as the loop below indexes both lists with the same i.
  ASSERT_EQ(pageRows.size(), v["rows"].size()) << page.body;
  for (size_t i = 0; i < pageRows.size(); ++i) {
    const json& r = v["rows"][i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(pageRows[i].state, r["state"]);
    EXPECT_EQ(pageRows[i].note, r["note"]);
    EXPECT_EQ(pageRows[i].proto, r["proto"]);
    // ICMP has no port: the app sends 0 and the page prints a dash.
    EXPECT_EQ(pageRows[i].port, r["port"] == 0 ? "—" : r["port"].dump());
    EXPECT_EQ(pageRows[i].dir, r["dir"]);
  }

  // 保存结果 keeps the same run on disk: a document velmora-cli publishes,
  // and a CSV of its tests, in the results folder the settings name.
  json saved = gui.Call("SaveResult", json::array());
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  const std::string savedJson = saved["result"]["json"], savedCsv = saved["result"]["csv"];
  json settings = gui.Call("Settings", json::array())["result"];
  EXPECT_EQ(settings["config_folder"], w.config() + "/velmora");
  EXPECT_EQ(savedJson.rfind(settings["results_folder"].get<std::string>() + "/velmora-APP-1-", 0),
            0u)
      << savedJson;
  // Binary mode keeps the bytes as written, so the byte order mark and the line ends can be
  // checked exactly.
  auto readAll = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string csv = readAll(savedCsv);
  // The file opens with the UTF-8 byte order mark, directly followed by the header line.
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBFproto,port,dir,", 0), 0u) << csv;
  // Counting line feeds also requires the last line to end with one and no field to contain one.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 8) << csv;  // the header, 7 tests
  // `env` sets the folder for this child alone, so the test's own environment stays as it was.
  auto published = testing::RunProcess({"env", "XDG_CONFIG_HOME=" + w.config(), VELMORA_CLI_BIN,
                                        "publish", savedJson, "--center", w.base()});
  ASSERT_EQ(published.code, 0) << published.err;
  // The command prints the report's address on its first line; anything after it is ignored.
  std::string fromFile = published.out.substr(0, published.out.find('\n'));
  auto doc3 =
      json::parse(w.center().Get("/api/reports/" + fromFile.substr(fromFile.rfind('/') + 1)).body);
  EXPECT_EQ(doc3["tests"], doc["tests"]);
  EXPECT_EQ(doc3["verdict"], doc["verdict"]);

  // The same document published again from a file by velmora-cli.
  const std::string file = w.config() + "/report.json";
  // Changed on purpose: the copy read back below must be public again, which shows that publishing
  // sets the flag whatever the file says.
  doc["public"] = false;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command opens it.
  std::ofstream(file) << doc.dump();
  auto cli = testing::RunProcess({"env", "XDG_CONFIG_HOME=" + w.config(), VELMORA_CLI_BIN,
                                  "publish", file, "--center", w.base() + "/"});
  ASSERT_EQ(cli.code, 0) << cli.err;
  std::string again = cli.out.substr(0, cli.out.find('\n'));
  ASSERT_EQ(again.rfind(w.base() + "/r/", 0), 0u) << cli.out;
  // Publishing the same content twice makes two reports with separate ids.
  EXPECT_NE(again, url);
  auto doc2 =
      json::parse(w.center().Get("/api/reports/" + again.substr(again.rfind('/') + 1)).body);
  EXPECT_EQ(doc2["public"], true);
  EXPECT_EQ(doc2["title"], "桌面端检测 · APP-1");
  // Valid JSON of the wrong shape: an array is not a report, and the command must exit with 1.
  std::ofstream(file) << "[1,2]";
  cli = testing::RunProcess({"env", "XDG_CONFIG_HOME=" + w.config(), VELMORA_CLI_BIN, "publish",
                             file, "--center", w.base()});
  EXPECT_EQ(cli.code, 1);

  EXPECT_TRUE(gui.BadLines().empty());
  EXPECT_EQ(gui.Finish(), 0);
}

// Covers the refusals that come before any traffic. A run that is turned down still answers with a
// result, holding the error text and null rows, while a malformed call answers with an error at
// the top level.
TEST(AppStdio, StopsBeforeMeasuring) {
  World w;
  ASSERT_TRUE(w.ok());
  // Listed without web_ready, which is what the TLS case needs. No node server runs in this test,
  // as none of the cases gets as far as measuring.
  w.Announce({{"id", "plain"}});
  GuiDriver gui({}, w.env());
  ASSERT_TRUE(gui.ok());
  // Nothing to save before a run has finished.
  EXPECT_EQ(gui.Call("SaveResult", json::array())["error"], "还没有可保存的结果：先完成一次检测");
  // Each case breaks one rule, and the texts are exact because the page shows them unchanged. " ,;
  // " holds separators only and so names no port. 1-5 for TCP and 1-4 for UDP make 5 + 4 = 9, so
  // the limit covers both lists together.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{w.base(), "plain", "", " ,; ", "down", "", 0, 0, 0, false},
       "请至少填一个端口，多个用分号或空格分隔，例如 8080;3389"},
      {{w.base(), "plain", "80", "", "sideways", "", 0, 0, 0, false},
       "请至少勾选「下行」或「上行」其中一个"},
      // The certificate check comes before the port limit.
      {{w.base(), "plain", "1-9", "", "down", "rdp", 0, 0, 0, false},
       "节点 plain 还没有 HTTPS 证书，暂不支持 TLS 封装"},
      {{w.base(), "plain", "1-5", "1-4", "down", "", 0, 0, 0, false},
       "一次最多测 8 个端口（当前 9 个）—— 每个端口都是一次完整传输"},
      {{w.base(), "nope", "80", "", "down", "", 0, 0, 0, false}, "中心里没有节点 \"nope\""},
  };
  for (const auto& c : cases) {
    json a = gui.Call("RunCustom", c.args);
    ASSERT_TRUE(a.contains("result")) << a.dump();
    EXPECT_EQ(a["result"]["error"], c.error);
    EXPECT_TRUE(a["result"]["rows"].is_null());
  }
  json q = gui.Call("RunQuick", {"http://127.0.0.1:1", "plain", 1, 1, 1});
  // Only the start is compared, since the system's own reason follows the colon.
  EXPECT_EQ(q["result"]["error"].get<std::string>().rfind("连不上中心 http://127.0.0.1:1：", 0),
            0u);
  // Nothing was measured: no phase at all, and nothing to publish.
  EXPECT_TRUE(gui.Phases().empty());
  // Refused runs leave no report behind, so there is nothing to send.
  EXPECT_EQ(gui.Call("Publish", json::array())["error"], "还没有可发布的结果");

  // Bad lines and bad calls get answers and the server goes on.
  gui.SendRaw("{not json");
  // The id of an unreadable line cannot be known, so its answer carries a null id.
  EXPECT_EQ(gui.AwaitNullId()["error"].is_string(), true);
  gui.SendRaw(R"({"id": 77, "args": []})");
  // Here the id was readable though the method is missing, so the answer must come back under 77.
  EXPECT_TRUE(gui.Await(77, 10)["error"].is_string());
  EXPECT_TRUE(gui.Call("RunProto", {w.base(), 5})["error"].is_string());
  // An ordinary call after the bad ones shows that the server is still answering.
  EXPECT_EQ(gui.Call("DefaultCenter", json::array())["result"].is_string(), true);
  EXPECT_TRUE(gui.BadLines().empty());
  EXPECT_EQ(gui.Finish(), 0);
}

// A quick check probes a list of ports and then measures on the node's control port. The first
// node has such a port, the second does not, and the publishes in between show which check is the
// current one.
TEST(AppStdio, QuickCheckRowsAndNoBaseline) {
  World w;
  ASSERT_TRUE(w.ok());
  // One number has to serve both protocols, because the three baseline rows are all expected on
  // the same port.
  const int port = freeTcpUdpPort();
  ASSERT_GT(port, 0);
  node::Config cfg;
  cfg.id = "quick";
  cfg.listen = "127.0.0.1";
  cfg.tcpPorts = {port};
  cfg.udpPorts = {port};
  auto node = node::Server::Start(cfg);
  ASSERT_TRUE(node.ok()) << node.error().text();
  w.Announce({{"id", "quick"}, {"reserved", "3389"}, {"control", port}});
  w.Announce({{"id", "nobase"}});

  GuiDriver gui({}, w.env());
  json a = gui.Call("RunQuick", {w.base(), "quick", 1, 2, 20});
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const json& v = a["result"];
  EXPECT_EQ(v["error"], "");
  // Nine rows: six probed ports in ascending order, then three baselines. The reserved 3389 keeps
  // its place between 443 and 8080.
  EXPECT_EQ(column(v["rows"], "label"),
            (std::vector<std::string>{"探测", "探测", "探测", "保留", "探测", "探测", "基线下行",
                                      "基线上行", "基线 UDP"}));
  EXPECT_EQ(
      column(v["rows"], "port"),
      (std::vector<std::string>{"22", "80", "443", "3389", "8080", "8443", std::to_string(port),
                                std::to_string(port), std::to_string(port)}));
  EXPECT_EQ(v["rows"][3]["state"], "none");
  for (int i = 6; i < 9; ++i) EXPECT_EQ(v["rows"][i]["state"], "ok") << v["rows"][i].dump();
  // With a first baseline there is nothing earlier to compare against, so the verdict says that
  // one was made and blames no port.
  EXPECT_EQ(v["kind"], "inconclusive");
  EXPECT_EQ(v["confidence"], "低");
  EXPECT_EQ(v["verdict"], "已建立 quick 的基线");
  const std::string P = std::to_string(port);
  auto phases = gui.Phases();
  // The row for the reserved port exists, yet no phase is announced for it, since it is not
  // probed.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "探测 TCP/3389"), 0);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "基线 UDP UDP/" + P), phases.end());
  EXPECT_EQ(phases.back(), "");

  // The first check published says what it measured on.
  std::string url = gui.Call("Publish", json::array())["result"];
  auto doc = json::parse(w.center().Get("/api/reports/" + url.substr(url.rfind('/') + 1)).body);
  EXPECT_EQ(doc["title"], "桌面端检测 · quick");
  EXPECT_EQ(doc["method"]["control_ports"], P);
  // Nothing is stored apart this time, as there is no ICMP row: all nine rows become tests.
  EXPECT_EQ(doc["tests"].size(), 9u);

  // A node that lists no port for a baseline, and nothing listens where it
  // should be: the probed rows stay, with a verdict that says the node is not
  // there (no port is blamed); that check is the one a publish would send, as
  // it is the one shown.
  json none = gui.Call("RunQuick", {w.base(), "nobase", 1, 2, 20});
  EXPECT_EQ(none["result"]["error"], "");
  // The six probes without the three baselines.
  EXPECT_EQ(none["result"]["rows"].size(), 6u);
  EXPECT_EQ(none["result"]["kind"], "inconclusive");
  const std::string said = none["result"]["verdict"];
  // Both verdicts are accepted because the outcome depends on the machine: a local service on one
  // of the probed ports changes what the check finds.
  EXPECT_TRUE(said == "节点没有可用的基线端口" ||
              said.rfind("节点不在线或没有在提供服务", 0) == 0)  // nothing on 22 ... 8443 here
      << said;
  url = gui.Call("Publish", json::array())["result"];
  doc = json::parse(w.center().Get("/api/reports/" + url.substr(url.rfind('/') + 1)).body);
  EXPECT_EQ(doc["title"], "桌面端检测 · nobase");
  EXPECT_EQ(doc["tests"].size(), 6u);
  EXPECT_EQ(gui.Finish(), 0);
}

TEST(AppStdio, TlsWrapAndBusyNodeQueue) {
  World w;
  ASSERT_TRUE(w.ok());
  auto pki = testing::MakeTestPki({"node.test"}, {});
  node::Config cfg;
  cfg.id = "tls";
  cfg.certFile = pki.certFile;
  cfg.keyFile = pki.keyFile;
  cfg.grace = milliseconds(500);
  auto node = testing::StartNode(1, cfg);
  const int port = node->tcpPorts()[0];
  w.Announce({{"id", "tls"}, {"web_host", "node.test"}, {"web_ready", true}, {"waiting", 3}});

  // Another test group holds the node for a while.
  std::thread other([port] {
    measure::Options o;
    o.Host = "127.0.0.1";
    o.Port = port;
    o.Dur = seconds(5);
    o.TestID = 12345;
    o.RateKbps = 2000;
    measure::Throughput(Context::Background(), o);
  });
  // Gives the other group time to take the node first; otherwise the app's run might start without
  // queueing.
  std::this_thread::sleep_for(milliseconds(500));

  GuiDriver gui({"--ca", pki.caFile}, w.env());
  json a = gui.Call("RunCustom",
                    {w.base(), "tls", std::to_string(port), "", "down", "tls", 1, 1, 20, false});
  // Joined before the first ASSERT that follows. Returning from the test with the thread still
  // joinable would end the whole process.
  other.join();
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const json& v = a["result"];
  EXPECT_EQ(v["error"], "");
  ASSERT_EQ(v["rows"].size(), 2u);
  EXPECT_EQ(v["rows"][1]["label"], "被测 · TLS");
  EXPECT_NE(v["rows"][1]["state"], "bad") << v["rows"][1].dump();
  bool queued = false;
  // The seconds waited differ from run to run, so they are matched as digits. regex_match has to
  // cover the entire phase text, not just a part of it.
  std::regex queueText("节点正在服务另一组测试，排队中（含你共 3 组在等）… \\d+s");
  for (const auto& p : gui.Phases()) queued |= std::regex_match(p, queueText);
  EXPECT_TRUE(queued);

  // Without the CA the node's certificate is not trusted: the test fails, the run goes on.
  GuiDriver strict({}, w.env());
  json b = strict.Call("RunCustom",
                       {w.base(), "tls", std::to_string(port), "", "down", "tls", 1, 1, 20, false});
  ASSERT_TRUE(b.contains("result")) << b.dump();
  // Row 0 is the ping; row 1 is the TLS test. The failure stays in that row, and the run's own
  // error remains empty.
  EXPECT_EQ(b["result"]["rows"][1]["state"], "bad");
  EXPECT_EQ(b["result"]["error"], "");
}

TEST(AppStdio, AccountSharedWithTheCliAndReportsUnderIt) {
  World w({"--code-gap", "0"});
  ASSERT_TRUE(w.ok());
  node::Config cfg;
  cfg.id = "acct";
  auto node = testing::StartNode(1, cfg);
  w.Announce({{"id", "acct"}});
  GuiDriver gui({}, w.env());
  const std::string email = "ann@example.com";

  // Signed out, the answer still has all three fields, with an empty email and the center that was
  // asked about.
  EXPECT_EQ(gui.Call("Account", {w.base()})["result"],
            json({{"logged_in", false}, {"email", ""}, {"center", w.base()}}));
  json start = gui.Call("LoginStart", {w.base(), email});
  ASSERT_TRUE(start.contains("result")) << start.dump();
  std::string code = w.center().LatestCode(email);
  ASSERT_EQ(code.size(), 6u);
  // The wrong code must differ from the real one, so 111111 stands in if the center happened to
  // issue 000000.
  json wrong = gui.Call("LoginVerify", {w.base(), email, code == "000000" ? "111111" : "000000"});
  EXPECT_TRUE(wrong["error"].is_string() && !wrong["error"].get<std::string>().empty());
  // The address is given with a trailing slash and must come back without it, so that both
  // spellings mean the same account.
  json ok = gui.Call("LoginVerify", {w.base() + "/", email, code});
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(ok["result"]["logged_in"], true);
  EXPECT_EQ(ok["result"]["center"], w.base());
  struct stat st {};
  ASSERT_EQ(stat((w.config() + "/velmora/auth.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write,
  // nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The command-line tool sees the same sign-in.
  std::vector<std::string> envArgs = {"env", "XDG_CONFIG_HOME=" + w.config(), VELMORA_CLI_BIN};
  // The lambda builds the argument list on a copy and is called on the spot, so envArgs can be
  // reused for the later commands.
  auto who = testing::RunProcess([&] {
    auto a = envArgs;
    a.insert(a.end(), {"whoami", "--center", w.base()});
    return a;
  }());
  EXPECT_EQ(who.code, 0);
  EXPECT_NE(who.out.find(email), std::string::npos) << who.out;

  // A run published while signed in lands in the user's list.
  json run = gui.Call("RunCustom", {w.base(), "acct", std::to_string(node->tcpPorts()[0]), "",
                                    "down", "", 1, 1, 10, false});
  ASSERT_EQ(run["result"]["error"], "");
  ASSERT_TRUE(gui.Call("Publish", json::array()).contains("result"));
  json open = gui.Call("OpenMyReports", {w.base()});
  ASSERT_TRUE(open.contains("result")) << open.dump();
  std::string handoff;
  for (const auto& e : gui.Events()) {
    // The address arrives as an "open" event, not in the call's result. If there were several, the
    // last would be kept.
    if (e["event"] == "open") handoff = e["args"][0];
  }
  ASSERT_EQ(handoff.rfind(w.base() + "/", 0), 0u) << handoff;
  auto landing = testing::HttpDo("GET", handoff);
  std::smatch m;
  // Captures the name=value part up to the first semicolon, because attributes such as Path do not
  // belong in the Cookie header sent back below.
  std::regex cookie("[Ss]et-[Cc]ookie:\\s*([^;\\r\\n]+)");
  ASSERT_TRUE(std::regex_search(landing.headers, m, cookie)) << landing.headers;
  auto mine = testing::HttpDo("GET", w.base() + "/me", "", {"Cookie: " + m[1].str()});
  EXPECT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("acct"), std::string::npos);

  // Signing out in the CLI signs the app out too.
  auto out = testing::RunProcess([&] {
    auto a = envArgs;
    a.insert(a.end(), {"logout"});
    return a;
  }());
  EXPECT_EQ(out.code, 0) << out.err;
  // The app has been running since before the sign-out, so it must look the state up again and not
  // answer from what it remembers.
  EXPECT_EQ(gui.Call("Account", {w.base()})["result"]["logged_in"], false);
  who = testing::RunProcess([&] {
    auto a = envArgs;
    a.insert(a.end(), {"whoami", "--center", w.base()});
    return a;
  }());
  EXPECT_EQ(who.code, 1) << who.out;
  EXPECT_NE(who.out.find("已退出"), std::string::npos) << who.out;
  EXPECT_FALSE(std::filesystem::exists(w.config() + "/velmora/auth.json"));
  // Signing out twice is not an error.
  EXPECT_TRUE(gui.Call("Logout", {w.base()}).contains("result"));
  EXPECT_EQ(gui.Call("OpenMyReports", {w.base()})["error"], "未登录");
}

// Runs the grid of protocols by ports in three ways: with a certificate, without one, and in both
// directions with an extra server name. Each variant has its own app process, so phases and the
// last report do not mix.
TEST(AppStdio, ProtoRunGridAndReport) {
  node::Config cfg;
  cfg.id = "proto";
  cfg.listen = "127.0.0.1";
  cfg.tcpPorts = {443, 80};
  auto pki = testing::MakeTestPki({"node.test"}, {});
  cfg.certFile = pki.certFile;
  cfg.keyFile = pki.keyFile;
  cfg.grace = milliseconds(200);
  auto node = node::Server::Start(cfg);
  // Ports below 1024 may need extra rights or be in use already. That says nothing about the app,
  // so the test is skipped and not failed.
  if (!node.ok()) GTEST_SKIP() << "ports 443 and 80 are not free here: " << node.error().text();
  World w;
  ASSERT_TRUE(w.ok());
  w.Announce({{"id", "proto"}, {"web_host", "node.test"}, {"web_ready", true}});
  // Has the same default host, so the running node also answers for this entry. What differs is
  // the missing web_ready, which rules out HTTPS alone.
  w.Announce({{"id", "nocert"}});

  GuiDriver gui({"--ca", pki.caFile}, w.env());
  json a = gui.Call("RunProto", {w.base(), "proto", 1});
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const json& v = a["result"];
  EXPECT_EQ(v["error"], "");
  EXPECT_FALSE(v.contains("hops"));
  // Four protocols on two ports make eight rows, grouped by protocol, with the ports in the order
  // 443, 80.
  EXPECT_EQ(
      column(v["rows"], "label"),
      (std::vector<std::string>{"HTTPS", "HTTPS", "明文 HTTP", "明文 HTTP", "明文 HTTP·工具头",
                                "明文 HTTP·工具头", "自有协议", "自有协议"}));
  EXPECT_EQ(column(v["rows"], "port"),
            (std::vector<std::string>{"443", "80", "443", "80", "443", "80", "443", "80"}));
  for (const auto& r : v["rows"]) EXPECT_EQ(r["dir"], "上行");
  ASSERT_TRUE(v["grid"].is_object());
  EXPECT_EQ(v["grid"]["ports"], json({443, 80}));
  ASSERT_EQ(v["grid"]["rows"].size(), 4u);
  for (const auto& row : v["grid"]["rows"]) {
    ASSERT_EQ(row["cells"].size(), 2u);
    for (const auto& c : row["cells"]) EXPECT_NE(c["text"], "—") << row.dump();
  }
  auto phases = gui.Phases();
  // Eight cells and the closing empty phase.
  ASSERT_EQ(phases.size(), 9u);
  EXPECT_EQ(phases[0], "1/8  HTTPS · TCP/443 上行");
  EXPECT_EQ(phases[7], "8/8  自有协议 · TCP/80 上行");
  EXPECT_EQ(phases[8], "");
  std::string url = gui.Call("Publish", json::array())["result"];
  auto doc = json::parse(w.center().Get("/api/reports/" + url.substr(url.rfind('/') + 1)).body);
  EXPECT_EQ(doc["title"], "协议 × 端口 上行识别 · proto");
  EXPECT_EQ(doc["method"]["control_ports"], "");
  EXPECT_EQ(doc["method"]["rate_limit"], "上行不限速（进节点的流量不计费）");
  EXPECT_EQ(doc["method"]["duration_ms"], 1000);
  EXPECT_EQ(doc["method"]["streams"], 1);

  // Without a certificate the two HTTPS cells stay unmeasured and unannounced.
  GuiDriver plain({}, w.env());
  json b = plain.Call("RunProto", {w.base(), "nocert", 1});
  ASSERT_TRUE(b.contains("result")) << b.dump();
  EXPECT_EQ(b["result"]["rows"][0]["state"], "none");
  EXPECT_EQ(b["result"]["grid"]["rows"][0]["cells"],
            json::parse(R"([{"text":"—","state":"none"},{"text":"—","state":"none"}])"));
  // The numbering keeps the places of the skipped cells: HTTPS would have been 1/8 and 2/8, so the
  // first phase shown is 3/8.
  EXPECT_EQ(plain.Phases().front(), "3/8  明文 HTTP · TCP/443 上行");

  // Both directions and a server name: the page's five arguments.
  GuiDriver both({"--ca", pki.caFile}, w.env());
  json c = both.Call("RunProto", {w.base(), "proto", 1, "up,down", "Video.Example"});
  ASSERT_TRUE(c.contains("result")) << c.dump();
  const json& bv = c["result"];
  EXPECT_EQ(bv["error"], "");
  // Each direction has 4 protocols × 2 ports plus one cell for the server name, 9 in all, so two
  // directions give 18. Uploads fill rows 0 to 8 and downloads 9 to 17, with the name's cell last
  // in each half. The name typed as Video.Example is shown in lower case.
  ASSERT_EQ(bv["rows"].size(), 18u);
  EXPECT_EQ(bv["rows"][8]["label"], "HTTPS（服务器名 video.example） · 上行");
  EXPECT_EQ(bv["rows"][17]["label"], "HTTPS（服务器名 video.example） · 下行");
  for (size_t i = 9; i < 18; ++i) EXPECT_EQ(bv["rows"][i]["dir"], "下行") << i;
  // The name went in the ClientHello while the node's own name was checked.
  EXPECT_NE(bv["rows"][17]["rate"], "—") << bv["rows"][17].dump();
  // Five grid rows per direction: the four protocols and the server name.
  EXPECT_EQ(bv["grid"]["rows"].size(), 10u);
  // The cells' phases (a queue note may come between them: the node still
  // holds the previous run's group for its grace period).
  std::vector<std::string> bothPhases;
  for (const auto& p : both.Phases()) {
    // A queue note lacks the "/18" counter, so this keeps the cells' phases alone.
    if (p.find("/18  ") != std::string::npos) bothPhases.push_back(p);
  }
  ASSERT_EQ(bothPhases.size(), 18u) << json(bothPhases).dump();
  EXPECT_EQ(bothPhases[8], "9/18  HTTPS（服务器名 video.example） · TCP/443 上行");
  EXPECT_EQ(bothPhases[9], "10/18  HTTPS · TCP/443 下行");
  std::string url2 = both.Call("Publish", json::array())["result"];
  auto doc2 = json::parse(w.center().Get("/api/reports/" + url2.substr(url2.rfind('/') + 1)).body);
  EXPECT_EQ(doc2["title"], "协议 × 端口 上下行识别 · proto");
  // Tests follow the order of the rows, so index 8 is the upload with the server name.
  EXPECT_EQ(doc2["tests"][8]["sni"], "video.example");

  // Names that cannot stand in a ClientHello, and no direction at all.
  for (const auto& [dirs, names] :
       {std::pair<const char*, const char*>{"up", "bad name!"}, {"", "video.example"}}) {
    json e = both.Call("RunProto", {w.base(), "proto", 1, dirs, names});
    ASSERT_TRUE(e.contains("result")) << e.dump();
    // The wording is left open; what counts is that there is an error and that nothing was
    // measured.
    EXPECT_NE(e["result"]["error"], "") << dirs << " " << names;
    EXPECT_TRUE(e["result"]["rows"].is_null()) << e.dump();
  }
}

}  // namespace
}  // namespace velmora
