// One desktop run end to end through real kernel shaping: the center and the
// client in the client namespace, the node behind a router that throttles one
// port with a token bucket. The run (velmora-cli run, on the same App code)
// must single that port out, and the published report must be on the center.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lab/topology.h"

namespace velmora::lab {
namespace {

using nlohmann::json;

const std::string kKey = "lab-node-key-0123456789abcdef";
const std::string kCenter = "http://127.0.0.1:18090";

// An HTTP exchange from inside a namespace (the host has no route there).
// Returns "<status>\n<body>".
std::string httpIn(const Topology& t, const std::string& method, const std::string& url,
                   const std::string& body = "", const std::string& auth = "") {
  std::string script =
      "import sys,urllib.request,urllib.error\n"
      "r=urllib.request.Request(sys.argv[2],method=sys.argv[1],data=(sys.argv[3].encode() if "
      "sys.argv[1]=='POST' else None))\n"
      "r.add_header('Content-Type','application/json')\n"
      "if sys.argv[4]: r.add_header('Authorization','Bearer '+sys.argv[4])\n"
      "try:\n  x=urllib.request.urlopen(r,timeout=5); print(x.status); print(x.read().decode())\n"
      "except urllib.error.HTTPError as e: print(e.code); print(e.read().decode())\n"
      "except Exception as e: print(0); print(e)\n";
  auto q = [](const std::string& s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
  };
  std::string out;
  t.In("client",
       "python3 -c " + q(script) + " " + q(method) + " " + q(url) + " " + q(body) + " " + q(auth),
       &out);
  return out;
}

TEST(AppLab, ShapedPortIsNamedAndThePublishedReportIsOnTheCenter) {
  const std::string why = Unavailable();
  if (!why.empty()) GTEST_SKIP() << "lab skipped: " << why;
  if (Sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "lab skipped: no python3";

  Topology t(1, "9001,9002");
  char tmpl[] = "/tmp/velmora-applab-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/keys") << kKey << "\n";
  t.Spawn("client", {VELMORA_CENTER_BIN, "--listen", "127.0.0.1:18090", "--data", dir + "/data",
                     "--mail-dir", dir + "/mail", "--node-keys", dir + "/keys", "--quiet"});
  std::string answer;
  for (int i = 0; i < 50; ++i) {
    answer = httpIn(t, "GET", kCenter + "/api/nodes");
    if (answer.rfind("200", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(answer.rfind("200", 0), 0u) << answer;
  json node = {{"id", "lab-1"},  {"name", "实验节点"},   {"region", "LAB"}, {"host", t.nodeIp()},
               {"mode", "full"}, {"ports", "9001,9002"}, {"version", "lab"}};
  answer = httpIn(t, "POST", kCenter + "/api/nodes/announce", node.dump(), kKey);
  ASSERT_EQ(answer.rfind("200", 0), 0u) << answer;

  // 100 Mbit/s line; downloads from port 9001 drop to 20 Mbit/s after a 12 MB burst.
  t.ShapePort(t.r1ToClient(), 9001, true, 100, 20, 12000);
  std::string out =
      t.Cli("run --center " + kCenter +
            " --node LAB-1 --tcp 9001,9002 --dirs down --dur 8 --rate 1000 --json --publish");
  json v = json::parse(out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << out;
  EXPECT_EQ(v["error"], "");
  EXPECT_EQ(v["kind"], "port_shaping") << v.dump();
  EXPECT_NE(v["verdict"].get<std::string>().find("9001"), std::string::npos) << v["verdict"];
  EXPECT_EQ(v["verdict"].get<std::string>().find("9002"), std::string::npos) << v["verdict"];
  ASSERT_EQ(v["rows"].size(), 3u);
  EXPECT_EQ(v["rows"][1]["port"], 9001);
  EXPECT_EQ(v["rows"][1]["state"], "warn") << v["rows"][1].dump();
  EXPECT_EQ(v["rows"][1]["note"].get<std::string>().rfind("掉档 @", 0), 0u);
  EXPECT_EQ(v["rows"][2]["state"], "ok") << v["rows"][2].dump();

  ASSERT_TRUE(v["url"].is_string()) << v.dump();
  std::string url = v["url"];
  ASSERT_EQ(url.rfind(kCenter + "/r/", 0), 0u) << url;
  std::string page = httpIn(t, "GET", url);
  EXPECT_EQ(page.rfind("200", 0), 0u) << page.substr(0, 300);
  EXPECT_NE(page.find("LAB-1"), std::string::npos);
  std::string id = url.substr(url.rfind('/') + 1);
  std::string raw = httpIn(t, "GET", kCenter + "/api/reports/" + id);
  json doc = json::parse(raw.substr(raw.find('\n') + 1), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << raw.substr(0, 300);
  EXPECT_EQ(doc["verdict"]["kind"], "port_shaping");
  EXPECT_EQ(doc["public"], true);
  EXPECT_EQ(doc["node"]["host"], t.nodeIp());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::lab
