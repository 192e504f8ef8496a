// The node record of the node directory: what the center lists under
// /api/nodes and what a node announces about itself. JSON both ways, and the
// checks the center applies to an announced record.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

namespace velmora::report {

using Json = nlohmann::ordered_json;

struct Node {
  std::string ID;        // id: chosen on the page, matched ignoring case
  std::string Name;      // name: display name
  std::string Region;    // region: region label
  std::string Host;      // host: where the tests connect (name or IP)
  std::string Mode;      // mode: shown as is
  std::string Ports;     // ports: the test ports, shown as is
  std::string Version;   // version: the node software's version
  std::string Reserved;  // reserved (left out when empty): port-list text
  int Control = 0;       // control (left out when 0): baseline port, 0 = none
  std::string WebHost;   // web_host (left out when empty): DNS name of its certificate
  int WebPort = 0;       // web_port (left out when 0)
  bool WebReady = false;  // web_ready (left out when false)
  double MaxMbps = 0;     // max_mbps (left out when 0): rate ceiling
  bool Busy = false;      // busy: serving a test group now
  int Waiting = 0;        // waiting (left out when 0): test groups queued
  std::optional<SysTime> LastSeen;  // last_seen: when the center last heard from it

  bool operator==(const Node&) const = default;
};

// The record with the keys in table order; optional keys left out when empty,
// zero or false; last_seen written (UTC) only when set.
Json ToJson(const Node& n);

// Decodes one record. Every key may be missing (or null), leaving the field
// zero or empty; unknown keys are ignored. A key of the wrong type, an
// integer out of range or an unreadable last_seen is an error.
Expected<Node> NodeFromJson(const Json& j);

// Decodes a /api/nodes reply body: one JSON array of records, in order.
// Data after the first JSON value is ignored; null elements are skipped.
Expected<std::vector<Node>> ParseNodeList(std::string_view body);

// A node counts as online when less than 90 s passed between LastSeen and
// now (strictly less; a LastSeen in the future counts; none is offline).
bool Online(const Node& n, SysTime now);

// Checks a record a node announced, before the center stores it: a usable id
// and host, ports in range, sane sizes. The error text is Chinese and fit to
// return to the node. LastSeen is not looked at: the center sets it.
Status ValidateAnnounced(const Node& n);

}  // namespace velmora::report
