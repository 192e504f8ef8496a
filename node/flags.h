// The command line of velmora-node: the server's settings and, with --center,
// what the node announces and where.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "node/announce.h"
#include "node/node.h"
#include "report/node_record.h"

namespace velmora::node {

struct Flags {
  Config server;
  // Empty: the node announces nowhere.
  std::string center;
  std::string centerKey;  // read from --center-key-file
  std::string centerCa;
  // The fields of the node record the command line sets; id, mode, ports
  // and version are the program's to fill in.
  report::Node record;
};

// Reads args (without the program name) into *f. An exit status when the
// program should end at once: after --help or --version (printed to out) or
// a usage mistake (printed to err).
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f, std::ostream& out,
                              std::ostream& err);

// The node record announced for a server of these flags whose bound ports are
// tcp and udp, running program version `version`.
report::Node AnnouncedRecord(const Flags& f, const std::vector<int>& tcp,
                             const std::vector<int>& udp, const std::string& version);

}  // namespace velmora::node
