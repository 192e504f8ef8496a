// The node record: JSON both ways, the online rule, announce checks, and the
// RFC 3339 text its last_seen travels in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report/node.h"

namespace velmora::report {
namespace {

using namespace std::chrono;

// Checks how a node record travels as JSON and what is read out of it: its time as RFC 3339 text,
// whether the node counts as online, which ports it serves and whether an announced record is
// accepted. The tests get their times from At, which marks the test failed on text that does not
// parse but returns a default time, so the remaining checks still run.
SysTime At(std::string_view text) {
  auto t = ParseRfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : SysTime{};
}

TEST(Rfc3339, FormatsAndReadsBack) {
  // The offset is in minutes and affects the output alone: 480 moves 20:00Z to 04:00 the next day,
  // and -90 moves 01:00Z on 1 January back into the previous year. Trailing zeros of the fraction
  // are dropped, so .250000000 comes back as .25.
  struct Case {
    const char* in;
    int offset;
    const char* out;
  } cases[] = {
      {"2026-12-14T08:30:05Z", 0, "2026-12-14T08:30:05Z"},
      {"2026-12-14T08:30:05.250000000Z", 0, "2026-12-14T08:30:05.25Z"},
      {"2026-12-14T08:30:05.123456789Z", 0, "2026-12-14T08:30:05.123456789Z"},
      {"2026-12-14T16:30:05+08:00", 0, "2026-12-14T08:30:05Z"},
      {"2026-12-14T20:00:00Z", 480, "2026-12-15T04:00:00+08:00"},
      {"2026-01-01T01:00:00Z", -90, "2025-12-31T23:30:00-01:30"},
      {"2024-02-29T00:00:00.1z", 0, "2024-02-29T00:00:00.1Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339(At(c.in), c.offset), c.out) << c.in;
  }
  // More than nine fractional digits are cut, not rounded.
  EXPECT_EQ(FormatRfc3339(At("2026-12-14T08:30:05.9999999999Z")), "2026-12-14T08:30:05.999999999Z");
}

// The last two texts are well formed and are refused for their years, so callers must expect
// failure on a valid date that lies too far away.
TEST(Rfc3339, RefusesMalformedText) {
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14T08:30:05", "2026-12-14 08:30:05Z", "2026-02-30T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-12-14T24:00:00Z", "2026-12-14T08:60:00Z",
        "2026-12-14T08:30:05.Z", "2026-12-14T08:30:05+0800", "2026-12-14T08:30:05+08:00x",
        "2026-12-14T08:30:05+24:00", "20261214T083005Z", "1013-12-14T08:00:00Z",
        "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad).ok()) << bad;
  }
}

TEST(NodeRecord, WritesKeysInOrderLeavingOutEmptyOptionals) {
  Node n;
  n.ID = "hk-1";
  n.Host = "198.18.0.2";
  n.LastSeen = At("2026-12-14T08:30:05.5Z");
  // Comparing the dumped text pins the key order too, so Json has to keep insertion order; a plain
  // nlohmann::json would sort the keys. The empty name, region, mode, ports and version are still
  // written, while unset optionals are left out.
  EXPECT_EQ(
      ToJson(n).dump(),
      R"({"id":"hk-1","name":"","region":"","host":"198.18.0.2","mode":"","ports":"","version":"",)"
      R"("busy":false,"last_seen":"2026-12-14T08:30:05.5Z"})");

  n.Reserved = "22";
  n.Control = 9000;
  n.WebHost = "n1.example.net";
  n.WebPort = 443;
  n.WebReady = true;
  n.MaxMbps = 200.5;
  n.Busy = true;
  n.Waiting = 3;
  n.LastSeen.reset();
  Json j = ToJson(n);
  for (const char* key :
       {"reserved", "control", "web_host", "web_port", "web_ready", "max_mbps", "waiting"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_FALSE(j.contains("last_seen"));
}

TEST(NodeRecord, RoundTripsEveryField) {
  // The values are matched to fields by position, so a field added to or moved within Node shifts
  // those after it.
  Node n{"tokyo", "东京 1",
         "JP",    "n.example.net",
         "full",  "8080;9000-9004",
         "0.3.1", "22,3389",
         9000,    "n.example.net",
         8443,    true,
         950.25,  true,
         2,       At("2026-12-14T08:30:05.123Z")};
  auto back = NodeFromJson(ToJson(n));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, n);
}

// Leniency covers absent values; one that is present with the wrong type is refused, as the next
// test shows.
TEST(NodeRecord, DecodesLeniently) {
  // Missing and null keys leave zero values; unknown keys are ignored.
  auto n = NodeFromJson(Json::parse(R"({"id":"a","busy":null,"extra":[1,2],"control":null})"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->ID, "a");
  EXPECT_FALSE(n->Busy);
  EXPECT_EQ(n->Control, 0);
  EXPECT_FALSE(n->LastSeen.has_value());
}

TEST(NodeRecord, RefusesWrongTypes) {
  // Numbers are not bent to fit: 1.5 is not cut to 1, and 4294967296 is 2^32, which would become 0
  // if cut to 32 bits.
  for (const char* bad :
       {R"({"id":5})", R"({"control":"9000"})", R"({"control":1.5})", R"({"waiting":4294967296})",
        R"({"busy":"yes"})", R"({"max_mbps":"fast"})", R"({"last_seen":"yesterday"})",
        R"({"last_seen":12})", R"([1])"}) {
    EXPECT_FALSE(NodeFromJson(Json::parse(bad)).ok()) << bad;
  }
}

TEST(NodeList, ReadsFirstValueSkippingNulls) {
  auto list = ParseNodeList(R"([{"id":"a"},null,{"id":"b","busy":true}] trailing junk)");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_TRUE((*list)[1].Busy);

  // Skipping applies to null entries alone. One bad record fails the whole list, as does a list
  // that is not closed.
  EXPECT_FALSE(ParseNodeList("").ok());
  EXPECT_FALSE(ParseNodeList(R"({"id":"a"})").ok());
  EXPECT_FALSE(ParseNodeList(R"([{"id":"a"},{"control":"x"}])").ok());
  EXPECT_FALSE(ParseNodeList(R"([{"id":"a"})").ok());
}

TEST(NodeRecord, OnlineWithinNinetySeconds) {
  SysTime now = At("2026-12-14T08:30:00Z");
  Node n;
  EXPECT_FALSE(Online(n, now));
  // The limit is exclusive: 89 seconds is online, 90 is not. A time 30 seconds ahead of now still
  // counts as online, which tolerates a node whose clock runs fast.
  struct Case {
    seconds ago;
    bool online;
  } cases[] = {{seconds(0), true},
               {seconds(89), true},
               {seconds(90), false},
               {seconds(-30), true},
               {seconds(3600), false}};
  for (const auto& c : cases) {
    n.LastSeen = now - c.ago;
    EXPECT_EQ(Online(n, now), c.online) << c.ago.count();
  }
}

// The ports a record says its node serves, as the reference node writes them.
TEST(NodeRecord, ServedPorts) {
  Node n;
  n.Ports = "TCP 18080-18081,22 · UDP 18082-18083";
  auto s = ReadServedPorts(n);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tcp, (std::set<int>{22, 18080, 18081}));
  EXPECT_EQ(s->udp, (std::set<int>{18082, 18083}));
  // First in the text, not the smallest: 22 comes after the range and is not chosen.
  EXPECT_EQ(s->own, 18080);  // the first it names
  EXPECT_EQ(s->firstUdp, 18082);
  n.Control = 9000;  // a control port is served, and is the node's own
  s = ReadServedPorts(n);
  EXPECT_TRUE(s->tcp.count(9000));
  EXPECT_EQ(s->own, 9000);

  n = Node{};
  n.Ports = "UDP 5000";
  s = ReadServedPorts(n);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->tcp.empty());
  EXPECT_EQ(s->own, 0);
  // Another node software's words restrict nothing.
  for (const char* other : {"", "443,8443", "tcp+udp: 1-100", "TCP x"}) {
    n.Ports = other;
    EXPECT_FALSE(ReadServedPorts(n)) << other;
  }
}

TEST(NodeRecord, AnnounceChecks) {
  Node good;
  good.ID = "hk-1";
  good.Host = "198.18.0.2";
  good.Control = 9000;
  EXPECT_TRUE(ValidateAnnounced(good).ok());

  // Each row spoils one field of a record that was just accepted, so the refusal can be traced to
  // that field. NaN has its own row because it compares false with everything, so a test for below
  // zero lets it through. The C1 control is two bytes in UTF-8, both above 0x7F, so a search for
  // low bytes misses it.
  struct Case {
    const char* what;
    void (*spoil)(Node&);
  } cases[] = {
      {"empty id", [](Node& n) { n.ID = ""; }},
      {"long id", [](Node& n) { n.ID = std::string(65, 'a'); }},
      {"id with blank", [](Node& n) { n.ID = "a b"; }},
      {"id with slash", [](Node& n) { n.ID = "a/b"; }},
      {"empty host", [](Node& n) { n.Host = ""; }},
      {"host with markup", [](Node& n) { n.Host = "<b>x</b>"; }},
      {"bad web host", [](Node& n) { n.WebHost = "a b"; }},
      {"control too high", [](Node& n) { n.Control = 65536; }},
      {"negative web port", [](Node& n) { n.WebPort = -1; }},
      {"name with newline", [](Node& n) { n.Name = "a\nb"; }},
      {"name with C1 control", [](Node& n) { n.Name = "a\xC2\x85"; }},
      {"huge ports text", [](Node& n) { n.Ports = std::string(2000, '1'); }},
      {"nan rate", [](Node& n) { n.MaxMbps = std::nan(""); }},
      {"negative rate", [](Node& n) { n.MaxMbps = -1; }},
      {"negative waiting", [](Node& n) { n.Waiting = -2; }},
  };
  for (const auto& c : cases) {
    Node n = good;
    c.spoil(n);
    EXPECT_FALSE(ValidateAnnounced(n).ok()) << c.what;
  }
  // The middle dot in this name starts with the same byte, C2, as the refused C1 control, so names
  // have to be judged by character, not by byte.
  Node ipv6 = good;
  ipv6.Host = "2001:db8::1";
  ipv6.Name = "香港 · 一号";
  EXPECT_TRUE(ValidateAnnounced(ipv6).ok());
}

}  // namespace
}  // namespace velmora::report
