// The node record of the node directory: what the center lists under
// /api/nodes and what a node announces about itself, and the checks the
// center applies to an announced record. Its JSON form is in report/node.h,
// kept apart so the many files that only hold records do not parse the JSON
// library.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/rfc3339.h"

namespace velmora::report {

struct Node {
  std::string ID;                   // id: chosen on the page, matched ignoring case
  std::string Name;                 // name: display name
  std::string Region;               // region: region label
  std::string Host;                 // host: where the tests connect (name or IP)
  std::string Mode;                 // mode: shown as is
  std::string Ports;                // ports: the test ports, shown as is
  std::string Version;              // version: the node software's version
  std::string Reserved;             // reserved (left out when empty): port-list text
  int Control = 0;                  // control (left out when 0): baseline port, 0 = none
  std::string WebHost;              // web_host (left out when empty): DNS name of its certificate
  int WebPort = 0;                  // web_port (left out when 0)
  bool WebReady = false;            // web_ready (left out when false)
  double MaxMbps = 0;               // max_mbps (left out when 0): rate ceiling
  bool Busy = false;                // busy: serving a test group now
  int Waiting = 0;                  // waiting (left out when 0): test groups queued
  std::optional<SysTime> LastSeen;  // last_seen: when the center last heard from it

  bool operator==(const Node&) const = default;
};

// A node counts as online when less than 90 s passed between LastSeen and
// now (strictly less; a LastSeen in the future counts; none is offline).
bool Online(const Node& n, SysTime now);

// The ports a node serves, as its record lists them.
struct ServedPorts {
  std::set<int> tcp, udp;
  // Its control port, else its first TCP port: where a handshake tells
  // whether the node is there. 0 when it serves no TCP port.
  int own = 0;
  // Its first UDP port; 0 when none.
  int firstUdp = 0;
};
// Reads the record's ports text as the reference node writes it
// ("TCP 8080-8081,9000 · UDP 5000"); nullopt for a text of another form,
// which then restricts nothing. The control port counts as served.
std::optional<ServedPorts> ReadServedPorts(const Node& n);

// Checks a record a node announced, before the center stores it: a usable id
// and host, ports in range, sane sizes. The error text is Chinese and fit to
// return to the node. LastSeen is not looked at: the center sets it.
Status ValidateAnnounced(const Node& n);

}  // namespace velmora::report
