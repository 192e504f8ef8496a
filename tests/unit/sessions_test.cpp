// Pure pieces of the UDP and HTTP sessions, and the matrix decision.
#include "measure/sessions.h"

#include <gtest/gtest.h>

#include "analysis/matrix.h"
#include "analysis/udp_beside_tcp.h"
#include "measure/http.h"

namespace velmora {
namespace {

using measure::detail::UdpDownStats;

// Runs (sequence number, transit) pairs through fresh stats in arrival order, calling Add and then
// Remember for each, and returns what Fill derives. endSeq can only raise highest, so packets
// missing after the last arrival still count as expected.
measure::Result statsOf(std::initializer_list<std::pair<uint64_t, double>> arrivals,
                        uint64_t endSeq) {
  UdpDownStats st;
  for (auto [seq, transit] : arrivals) {
    st.Add(seq, transit);
    st.Remember(seq, transit);
  }
  st.highest = std::max(st.highest, endSeq);
  measure::Result r;
  st.Fill(r);
  return r;
}

TEST(UdpDownload, LossReorderAndJitter) {
  // 0..99 with ten missing, end numbered 99.
  UdpDownStats st;
  for (uint64_t s = 0; s < 100; ++s) {
    // Leaves out 3, 13, ... 93. Numbering starts at 0, so an end of 99 means 100 expected packets,
    // and 90 arrivals give 10 % loss. The rest still arrive in ascending order, so gaps alone must
    // not count as reordering.
    if (s % 10 == 3) continue;
    st.Add(s, 5);
    st.Remember(s, 5);
  }
  st.highest = std::max<uint64_t>(st.highest, 99);
  measure::Result r;
  st.Fill(r);
  EXPECT_DOUBLE_EQ(r.LossPct, 10);
  EXPECT_DOUBLE_EQ(r.ReorderPct, 0);
  EXPECT_DOUBLE_EQ(r.JitterMs, 0);  // constant transit

  // Packet 2 comes after 3, so one arrival of five is late: 1/5 = 20 %. All of 0..4 arrived, so
  // nothing is lost.
  r = statsOf({{0, 1}, {1, 1}, {3, 1}, {2, 1}, {4, 1}}, 4);
  EXPECT_DOUBLE_EQ(r.ReorderPct, 20);
  EXPECT_DOUBLE_EQ(r.LossPct, 0);

  // Four arrivals against three expected numbers: a plain 1 - 4/3 would be a negative loss. The
  // second 2 equals the highest instead of falling below it, so it is not reordered either.
  r = statsOf({{0, 1}, {1, 1}, {2, 1}, {2, 1}}, 2);  // a duplicate of the highest
  EXPECT_DOUBLE_EQ(r.ReorderPct, 0);
  EXPECT_DOUBLE_EQ(r.LossPct, 0);  // never below zero

  UdpDownStats alt;
  for (uint64_t s = 0; s < 400; ++s) {
    // Successive transits always differ by 10, so jitter must settle there; the tolerance below
    // leaves room for an estimate that closes in on 10 over the 400 packets.
    double t = s % 2 ? 20 : 10;
    alt.Add(s, t);
    alt.Remember(s, t);
  }
  measure::Result j;
  alt.Fill(j);
  EXPECT_NEAR(j.JitterMs, 10, 0.01);

  measure::Result none;
  // With no packets at all the loss must be a plain 0; a NaN from 0/0 would fail the comparison.
  UdpDownStats{}.Fill(none);
  EXPECT_DOUBLE_EQ(none.LossPct, 0);
}

// A paced download's read buffer holds what its rate brings in a round trip
// (25 ms at least: more than the node's 20 ms round), within 16 KiB and
// 384 KiB; unpaced it is 128 KiB.
TEST(TcpDownload, ReadBufferByRateAndRoundTrip) {
  struct Case {
    uint32_t kbps, rttUs;
    size_t want;
  } cases[] = {
      {0, 0, 128 * 1024},      {0, 200000, 128 * 1024},     // unpaced
      {50000, 100, 156250},    {50000, 40000, 250000},      // 25 ms, then the round trip
      {1000, 0, 16 * 1024},    {1000000, 100, 384 * 1024},  // the floor and the ceiling
      {100000, 20000, 312500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measure::detail::readBufferSize(c.kbps, c.rttUs), c.want) << c.kbps << " " << c.rttUs;
  }
}

TEST(Http, AuthorityAndHeaderSets) {
  using measure::detail::webAuthority;
  EXPECT_EQ(webAuthority("http", "node.example", 80), "node.example");
  EXPECT_EQ(webAuthority("http", "node.example", 8080), "node.example:8080");
  EXPECT_EQ(webAuthority("https", "node.example", 443), "node.example");
  // The port is dropped only when it is the default of the given scheme, so 80 stays visible under
  // https.
  EXPECT_EQ(webAuthority("https", "node.example", 80), "node.example:80");
  // An IPv6 literal needs brackets even without a port, since its own colons would otherwise read
  // as a port separator.
  EXPECT_EQ(webAuthority("http", "2001:db8::1", 80), "[2001:db8::1]");
  EXPECT_EQ(webAuthority("http", "2001:db8::1", 81), "[2001:db8::1]:81");

  auto tool = measure::detail::headerSet(true, "http://h", false);
  EXPECT_EQ(tool, std::vector<std::string>{"X-Velmora-Client: velmora"});
  auto toolUp = measure::detail::headerSet(true, "http://h", true);
  // back() pins the position too: on an upload the tool set ends with the content type, while the
  // download set above is exactly one header.
  EXPECT_EQ(toolUp.back(), "Content-Type: application/octet-stream");
  auto browser = measure::detail::headerSet(false, "https://n.example", true);
  EXPECT_NE(std::find(browser.begin(), browser.end(), "Origin: https://n.example"), browser.end());
  EXPECT_NE(std::find(browser.begin(), browser.end(), "Referer: https://n.example/pb/t80"),
            browser.end());
  // rfind with position 0 matches only at the start of the string, so this is a "does not start
  // with" test. The browser set carries no content type even for an upload.
  for (const auto& h : browser) EXPECT_NE(h.rfind("Content-Type:", 0), 0u);
}

TEST(Http, SpreadAndChunks) {
  measure::Buckets b(seconds(1));
  // The bytes are shared out by overlap with 100 ms slots. The span 50..250 ms lasts 200 ms and
  // covers 50, 100 and 50 ms of slots 0, 1 and 2, hence 25, 50 and 25 % of 1000000.
  measure::detail::spread(b, milliseconds(50), milliseconds(250), 1000000);
  EXPECT_EQ(b.slot(0), 250000);
  EXPECT_EQ(b.slot(1), 500000);
  EXPECT_EQ(b.slot(2), 250000);

  using measure::detail::chunkStart;
  using measure::detail::nextChunk;
  EXPECT_EQ(chunkStart(8000).chunk, 250000u);
  EXPECT_EQ(chunkStart(8000).ceiling, 250000u);
  // At the scale of the 8000 case (31.25 bytes per unit) 100 would give 3125, so the 16384 floor
  // applies. A rate of 0 gets a fixed starting size instead of the floor.
  EXPECT_EQ(chunkStart(100).chunk, 16384u);
  EXPECT_EQ(chunkStart(0).chunk, 262144u);
  // The time the last chunk took steers the next size: 120 ms doubles it, 500 ms keeps it and 1500
  // ms halves it, within the ceiling passed in and the 16384 floor.
  EXPECT_EQ(nextChunk(262144, 8 << 20, milliseconds(120)), 524288u);
  EXPECT_EQ(nextChunk(250000, 250000, milliseconds(120)), 250000u);  // at the ceiling
  EXPECT_EQ(nextChunk(16384, 8 << 20, milliseconds(1500)), 16384u);  // at the floor
  EXPECT_EQ(nextChunk(65536, 8 << 20, milliseconds(1500)), 32768u);
  EXPECT_EQ(nextChunk(65536, 8 << 20, milliseconds(500)), 65536u);
}

// Cells in matrix order from eight rates (negative: not measured).
std::vector<analysis::MatrixCell> cells(std::vector<double> mbps) {
  std::vector<analysis::MatrixCell> out;
  size_t k = 0;
  // Ports vary fastest, so the index is wrap * 2 + port: index 5 is http-tool on 80. The caller
  // must pass a rate for every pair, because k is not checked against the size.
  for (const auto& w : analysis::kMatrixWraps) {
    for (int p : analysis::kMatrixPorts) {
      auto r = std::make_shared<measure::Result>();
      r->Port = p;
      r->Wrap = w;
      double m = mbps[k++];
      // An unmeasured cell still gets a result, with a failed reach and 0 Mbps instead of the
      // negative marker, so it can be listed as evidence.
      r->Reach = m < 0 ? measure::Reach::kReserved : measure::Reach::kOk;
      r->Mbps = std::max(m, 0.0);
      out.push_back({w, p, r});
    }
  }
  return out;
}

TEST(Matrix, Decisions) {
  //                 https      http       http-tool   native
  //                 443  80    443  80    443  80     443  80
  struct Case {
    std::vector<double> mbps;
    const char* kind;
    const char* confidence;
    const char* title;
    analysis::Reason why = analysis::Reason::kMatrixEven;
  } cases[] = {
      {{50, 50, 50, 50, 50, 50, 50, 50},
       "ok",
       "medium",
       "上行未见按协议或端口的区别对待（50.0 – 50.0 Mbps）"},
      {{50, 5, 50, 5, 50, 5, 50, 5},
       "port_shaping",
       "high",
       "上行按端口限速：TCP/80 上的流量被压到约 5.0 Mbps，TCP/443 约 50.0 Mbps",
       analysis::Reason::kMatrixPort},
      {{50, 15, 50, 15, 50, 15, 50, 15},
       "port_shaping",
       "medium",
       nullptr,
       analysis::Reason::kMatrixPort},
      {{50, 50, 50, 50, 50, 50, 5, 5},
       "protocol_shaping",
       "high",
       "上行按协议限速：自有协议 被压到约 5.0 Mbps，HTTPS 约 50.0 Mbps",
       analysis::Reason::kMatrixProtocol},
      {{50, 50, 50, 50, 5, 5, 50, 50},
       "protocol_shaping",
       "high",
       "上行按请求内容识别限速：同一个 TCP/443 上的明文 HTTP 上行，带浏览器请求头 50.0 "
       "Mbps，只把请求头换成普通客户端的默认值就掉到 5.0 Mbps",
       analysis::Reason::kMatrixHeaders},
      {{50, 5, 5, 50, 5, 5, 5, 5},
       "protocol_shaping",
       "high",
       "上行按请求内容识别限速：同一个 TCP/80 上的明文 HTTP 上行，带浏览器请求头 50.0 Mbps，"
       "只把请求头换成普通客户端的默认值就掉到 5.0 Mbps",
       analysis::Reason::kMatrixHeaders},
      {{50, 5, 5, 50, 5, -1, 5, 5},
       "protocol_shaping",
       "high",
       "上行按「协议是否符合端口」识别限速：只有 443 上的 HTTPS 和 80 上的明文 HTTP 放行（约 50.0 "
       "Mbps），其余组合被压到约 5.0 Mbps",
       analysis::Reason::kMatrixMismatch},
      // A throttle that reads the protocol, not the headers, as the lab
      // recorded it: any plain HTTP on 80 passes, the tool's headers too.
      // The pattern above wants that cell slow; this one is the same throttle.
      {{188.1, 9.6, 8.7, 188.1, 9.6, 187.3, 9.6, 9.6},
       "protocol_shaping",
       "high",
       "上行按「协议是否符合端口」识别限速：只有 443 上的 HTTPS 和 80 上的明文 HTTP 放行（约 188.1 "
       "Mbps），其余组合被压到约 9.6 Mbps",
       analysis::Reason::kMatrixMismatchAnyHeaders},
      {{50, 50, 50, 50, 50, 50, 5, 50},
       "degraded",
       "low",
       "部分组合上行明显变慢（约 5.0 对 50.0 Mbps），但不成按端口或按协议的规律",
       analysis::Reason::kMatrixNoPattern},
      {{50, 50, 50, -1, -1, -1, -1, -1},
       "inconclusive",
       "low",
       "测得的组合太少，无法判断限速规律",
       analysis::Reason::kMatrixTooFew},
      // Loopback: the machine's pace, HTTPS slower for its encryption.
      {{9328, 11658, 37166, 30438, 30256, 27195, 22208, 32955},
       "ok",
       "medium",
       "上行未见按协议或端口的区别对待（9328.0 – 37166.0 Mbps，本机速度）",
       analysis::Reason::kMatrixBeyondLine},
      // Gigabits on a real line are still compared.
      {{900, 950, 3000, 3100, 3000, 3050, 2900, 3000},
       "protocol_shaping",
       "medium",
       nullptr,
       analysis::Reason::kMatrixProtocol},
  };
  for (const auto& c : cases) {
    auto v = analysis::DecideMatrix(cells(c.mbps));
    EXPECT_EQ(analysis::Name(v.Kind), c.kind) << v.Title;
    EXPECT_EQ(analysis::Name(v.Confidence), c.confidence) << v.Title;
    EXPECT_EQ(v.Why, c.why) << v.Title;
    if (c.title) {
      EXPECT_EQ(v.Title, c.title);
    }
  }
  auto scattered = analysis::DecideMatrix(cells({50, 50, 50, 50, 50, 50, 5, 50}));
  EXPECT_EQ(scattered.Detail,
            "变慢的组合：自有协议 · TCP/443。可能是线路本身在波动，建议隔几分钟再测一次比比看。");
  auto few = analysis::DecideMatrix(cells({50, 50, 50, -1, -1, -1, -1, -1}));
  ASSERT_TRUE(few.Evidence);
  EXPECT_EQ(few.Evidence->size(), 8u);  // every cell with a result is listed
  EXPECT_EQ((*few.Evidence)[3],
            "明文 HTTP · TCP/80 未测得（" + measure::Explain(measure::Reach::kReserved) + "）");
  EXPECT_EQ((*few.Evidence)[0], "HTTPS · TCP/443 上行 50.0 Mbps");
}

// A run in both directions: uploads from up, downloads from down, then one
// server-name cell per direction when named is given.
std::vector<analysis::MatrixCell> bothWays(std::vector<double> up, std::vector<double> down,
                                           const std::string& name = "",
                                           std::vector<double> named = {}) {
  auto out = cells(std::move(up));
  for (auto& c : cells(std::move(down))) {
    c.Result->Dir = "down";
    out.push_back(c);
  }
  for (size_t i = 0; i < named.size(); ++i) {
    auto r = std::make_shared<measure::Result>();
    r->Port = 443;
    r->Wrap = "https";
    r->Sni = name;
    r->Dir = i == 0 ? "up" : "down";
    r->Reach = measure::Reach::kOk;
    r->Mbps = named[i];
    out.push_back({"https", 443, r});
  }
  return out;
}

TEST(Matrix, DirectionsAndServerNames) {
  const std::vector<double> even{50, 50, 50, 50, 50, 50, 50, 50};
  const std::vector<double> tool{200, 200, 200, 200, 20, 20, 200, 200};
  struct Case {
    const char* what;
    std::vector<analysis::MatrixCell> cells;
    const char* kind;
    const char* confidence;
    const char* title;  // the whole title, or its start when it ends with "…"
  } cases[] = {
      {"even both ways", bothWays(even, {200, 200, 200, 200, 200, 200, 200, 200}), "ok", "medium",
       "上行未见按协议或端口的区别对待（50.0 – 50.0 Mbps）；下行未见按协议或端口的区别对待（200.0 "
       "– "
       "200.0 Mbps）"},
      // Download rates four times the upload's are no throttle: each
      // direction is judged against its own best.
      {"download keyed on the tool headers", bothWays(even, tool), "protocol_shaping", "high",
       "下行按请求内容识别限速：同一个 TCP/443 上的明文 HTTP 下行，带浏览器请求头 200.0 "
       "Mbps，只把请求头换成普通客户端的默认值就掉到 20.0 Mbps"},
      {"upload by port, download even", bothWays({50, 5, 50, 5, 50, 5, 50, 5}, even),
       "port_shaping", "high",
       "上行按端口限速：TCP/80 上的流量被压到约 5.0 Mbps，TCP/443 约 50.0 Mbps"},
      {"server name slowed both ways", bothWays(even, even, "video.example", {0.14, 0.15}),
       "protocol_shaping", "high",
       "按服务器名识别限速：TLS 里写着 video.example 的连接被压到约 0.1 Mbps，同一端口同一协议换成"
       "节点自己的名字约 50.0 Mbps"},
      {"server name as fast as the node's", bothWays(even, even, "video.example", {48, 49}), "ok",
       "medium", "上行未见按协议或端口的区别对待…"},
  };
  for (const auto& c : cases) {
    auto v = analysis::DecideMatrix(c.cells);
    EXPECT_EQ(analysis::Name(v.Kind), c.kind) << c.what << ": " << v.Title;
    EXPECT_EQ(analysis::Name(v.Confidence), c.confidence) << c.what;
    std::string want = c.title;
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      EXPECT_EQ(v.Title.rfind(want.substr(0, want.size() - 3), 0), 0u) << c.what << ": " << v.Title;
    } else {
      EXPECT_EQ(v.Title, want) << c.what;
    }
    ASSERT_TRUE(v.Evidence) << c.what;
    EXPECT_EQ(v.Evidence->size(), c.cells.size()) << c.what;
  }
  // Both directions even: the detail speaks of both.
  auto even2 = analysis::DecideMatrix(bothWays(even, {200, 200, 200, 200, 200, 200, 200, 200}));
  EXPECT_NE(even2.Detail.find("上的上行速度"), std::string::npos) << even2.Detail;
  EXPECT_NE(even2.Detail.find("上的下行速度"), std::string::npos) << even2.Detail;
  auto named = analysis::DecideMatrix(bothWays(even, even, "video.example", {0.14, 0.15}));
  EXPECT_NE(named.Detail.find("上行和下行"), std::string::npos) << named.Detail;
  EXPECT_EQ(named.Evidence->back(), "HTTPS（服务器名 video.example） · TCP/443 下行 0.1 Mbps");
  // The other direction's finding stays in the detail of the one that decides.
  auto port = analysis::DecideMatrix(bothWays({50, 5, 50, 5, 50, 5, 50, 5}, even));
  EXPECT_NE(port.Detail.find("（下行：下行未见"), std::string::npos) << port.Detail;

  // Slow flags compare each direction with its own best.
  auto flags = bothWays(even, tool);
  std::vector<measure::Result> rs;
  for (const auto& c : flags) rs.push_back(*c.Result);
  auto slow = analysis::SlowCells(rs);
  ASSERT_TRUE(slow);
  std::vector<bool> want(16, false);
  want[12] = want[13] = true;  // the tool-header downloads; no upload at 50 of 200
  EXPECT_EQ(*slow, want);
}

// The cell a run measures again: one far below the fastest of its
// direction, and only one (the lossy path's unlucky download read 30.5
// against 124.6 beside seven cells of 122-137).
TEST(Matrix, LoneSlowCell) {
  struct Case {
    const char* what;
    std::vector<double> mbps;
    std::optional<size_t> lone;
  } cases[] = {
      {"one unlucky cell", {124.2, 30.5, 137.4, 124.6, 122.6, 132.2, 123.5, 128.8}, 1},
      {"every cell alike", {124.2, 120.5, 137.4, 124.6, 122.6, 132.2, 123.5, 128.8}, {}},
      {"a throttled port (four cells)", {10, 200, 10, 200, 10, 200, 10, 200}, {}},
      {"tool headers (two cells)", {200, 200, 200, 200, 20, 20, 200, 200}, {}},
      {"the slow one not measured", {-1, -1, 137.4, 124.6, 122.6, 132.2, 123.5, 28}, 7},
      {"two cells: which is the odd one?", {-1, -1, -1, -1, -1, -1, 123.5, 28}, {}},
      {"loopback, every cell the CPU's pace",
       {9000, 1200, 30000, 30000, 28000, 29000, 31000, 30000},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysis::LoneSlowCell(cells(c.mbps)), c.lone) << c.what;
  }
  // A cell under a server name of its own is no part of the grid: the name
  // is what a throttle may key on.
  auto named = bothWays({100, 100, 100, 100, 100, 100, 100, 100},
                        {100, 100, 100, 100, 100, 100, 100, 100}, "video.example", {1});
  EXPECT_EQ(analysis::LoneSlowCell(std::span(named).subspan(8)), std::nullopt);
}

TEST(UdpBesideTcp, TheProtocolOrTheQuicPort) {
  auto r = [](const char* proto, int port, const char* dir, double mbps) {
    measure::Result x;
    x.Proto = proto;
    x.Port = port;
    x.Dir = dir;
    x.Reach = measure::Reach::kOk;
    x.Mbps = mbps;
    return x;
  };
  struct Case {
    const char* what;
    std::vector<measure::Result> results;
    size_t minUdp;
    const char* title;  // null: no finding
  } cases[] = {
      {"all UDP alike at 10 beside free TCP",
       {r("tcp", 8080, "down", 95), r("tcp", 8081, "down", 96), r("udp", 9000, "down", 9.6),
        r("udp", 443, "down", 9.8), r("udp", 5000, "down", 9.5)},
       2,
       "UDP 整体被限速：下行所有 UDP 端口都只有约 9.6 Mbps，同一次测的 TCP 约 96.0 Mbps"},
      {"UDP/443 slow, another UDP port free",
       {r("tcp", 8080, "up", 95), r("udp", 443, "up", 2), r("udp", 9000, "up", 49)},
       2,
       "UDP/443 被单独限速：上行约 2.0 Mbps，同一次测的 UDP/9000 约 49.0 Mbps"},
      // UDP at the rate it was sent at is no throttle, however fast TCP ran.
      {"UDP at its sending rate",
       {r("tcp", 8080, "down", 300), r("udp", 9000, "down", 48), r("udp", 9001, "down", 49)},
       2,
       nullptr},
      {"one UDP port where two are needed",
       {r("tcp", 8080, "down", 95), r("udp", 9000, "down", 9)},
       2,
       nullptr},
      {"one UDP port on the TCP baseline's port",
       {r("tcp", 9000, "down", 95), r("udp", 9000, "down", 9)},
       1,
       "UDP 整体被限速：下行所有 UDP 端口都只有约 9.0 Mbps，同一次测的 TCP 约 95.0 Mbps"},
      {"UDP ports slow but unlike each other",
       {r("tcp", 8080, "down", 95), r("udp", 9000, "down", 5), r("udp", 9001, "down", 20)},
       2,
       nullptr},
      {"no TCP to compare with",
       {r("udp", 9000, "down", 5), r("udp", 9001, "down", 5)},
       2,
       nullptr},
  };
  for (const auto& c : cases) {
    auto v = analysis::JudgeUdpBesideTcp(c.results, 50, c.minUdp);
    if (!c.title) {
      EXPECT_FALSE(v) << c.what << ": " << (v ? v->Title : "");
      continue;
    }
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(v->Title, c.title) << c.what;
    EXPECT_EQ(analysis::Name(v->Confidence), "high") << c.what;
    ASSERT_TRUE(v->Evidence);
    EXPECT_NE(v->Evidence->back().find("50.0 Mbps 发送"), std::string::npos) << v->Evidence->back();
  }
}

TEST(Matrix, SlowCellsLabelsAndPorts) {
  std::vector<measure::Result> rs(3);
  rs[0].Reach = measure::Reach::kOk;
  rs[0].Mbps = 100;
  rs[1].Reach = measure::Reach::kOk;
  rs[1].Mbps = 10;
  rs[2].Reach = measure::Reach::kOk;
  rs[2].Mbps = 0;
  EXPECT_FALSE(analysis::SlowCells(rs));  // no native result
  rs[0].Wrap = "native";
  auto slow = analysis::SlowCells(rs);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, (std::vector<bool>{false, true, false}));
  // Rates no line carries mark no cell slow.
  rs[0].Mbps = 37000;
  rs[1].Mbps = 9300;
  EXPECT_EQ(*analysis::SlowCells(rs), (std::vector<bool>{false, false, false}));

  EXPECT_EQ(analysis::WrapLabel("http-tool"), "明文 HTTP·工具头");
  EXPECT_EQ(analysis::WrapLabel(""), "自有协议");
  EXPECT_EQ(analysis::WrapLabel("quic"), "quic");
  EXPECT_EQ(analysis::otherPort(443), 80);
  EXPECT_EQ(analysis::otherPort(80), 443);
  EXPECT_EQ(analysis::otherPort(8080), 443);
}

}  // namespace
}  // namespace velmora
