// The command line of velmora-node.
#include "node/flags.h"

#include "base/flags.h"
#include "base/portlist.h"

namespace velmora::node {

// Turns the command line into the node's settings and the record it announces. The parser writes
// plain options straight into the caller's Flags, while port lists, the key file path and values
// in other units pass through locals and are converted after parsing. Checks on options that
// depend on each other follow, and an announcing node's record is then built by AnnouncedRecord
// and validated before anything starts. An empty result means carry on. After a usage mistake the
// Flags may already be partly filled, so the caller must not use them.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f, std::ostream& out,
                              std::ostream& err) {
  Config& cfg = f->server;
  report::Node& rec = f->record;
  std::string tcpList, udpList, centerKeyFile;
  // These three start from the Config defaults, so an option left out converts back to the same
  // setting: a grace of 2 s becomes 2000, 100000 kbit/s becomes 100, and 1200 s stays 1200. A
  // default that isn't a whole number of the option's unit would be rounded down on the way.
  int graceMs = static_cast<int>(WholeMs(cfg.grace));
  int maxUdpMbps = static_cast<int>(cfg.maxUdpKbps / 1000);
  int maxGroupSec = static_cast<int>(WholeMs(cfg.maxGroupDur) / 1000);
  flags::Parser p("velmora-node",
                  "A reference measurement node: serves timed TCP, UDP and HTTP tests "
                  "on the listed ports, one test group at a time.");
  p.Text("id", &cfg.id, "NAME", "node identifier, sent to clients");
  p.Text("tcp", &tcpList, "LIST", "TCP ports, e.g. 8080,8081;9000-9004");
  p.Text("udp", &udpList, "LIST", "UDP ports");
  p.Text("listen", &cfg.listen, "ADDR", "address to bind");
  p.Text("tls-cert", &cfg.certFile, "FILE", "certificate chain (PEM); offers TLS on every port");
  p.Text("tls-key", &cfg.keyFile, "FILE", "private key of --tls-cert (PEM)");
  p.Int("grace-ms", &graceMs, 0, 600000, "N",
        "how long a finished test group keeps the node before another may start");
  p.Int("max-conns", &cfg.maxConns, 1, 1000000, "N", "connections served at once");
  p.Int("max-udp-mbps", &maxUdpMbps, 1, 100000, "MBIT/S", "cap of every UDP download stream");
  p.Int("max-group-sec", &maxGroupSec, 60, 86400, "SEC",
        "while others wait, the longest one test group may keep the node");
  // Announcing to a center.
  p.Text("center", &f->center, "URL", "announce this node to the center at URL");
  p.Text("center-key-file", &centerKeyFile, "FILE", "file holding this node's key for --center");
  p.Text("center-ca", &f->centerCa, "FILE", "extra CA certificate for the center (PEM)");
  p.Text("name", &rec.Name, "TEXT", "display name in the node list");
  p.Text("region", &rec.Region, "TEXT", "region label in the node list");
  p.Text("public-host", &rec.Host, "HOST",
         "name or address clients connect to; needed with --center");
  p.Int("control", &rec.Control, 0, 65535, "PORT", "baseline port clients compare against; 0 none");
  p.Text("reserved", &rec.Reserved, "LIST", "ports this node does not test");
  p.Text("web-host", &rec.WebHost, "HOST", "DNS name of this node's certificate");
  p.Int("web-port", &rec.WebPort, 0, 65535, "PORT", "HTTPS port for --web-host");
  p.Number("max-mbps", &rec.MaxMbps, 0, 1e6, "MBIT/S", "rate ceiling shown to clients; 0 none");
  p.Switch("udp-allow-plain", &cfg.udpAllowPlain,
           "also serve UDP clients that cannot prove their address (a forged hello could then "
           "aim a stream at someone else)");
  p.Epilog("LIST: ports and ranges, e.g. 8080,8081;9000-9004. At least one port is needed.");
  if (auto code = p.Parse(args, out, err)) return code;
  cfg.grace = milliseconds(graceMs);
  cfg.maxGroupDur = seconds(maxGroupSec);
  // The option's range tops out at 100000, which gives 100000000 kbit/s and still fits 32 bits.
  cfg.maxUdpKbps = static_cast<uint32_t>(maxUdpMbps) * 1000;
  cfg.tcpPorts = ParsePorts(tcpList);
  cfg.udpPorts = ParsePorts(udpList);
  if (cfg.tcpPorts.empty() && cfg.udpPorts.empty()) {
    return p.Fail("--tcp and --udp name no usable port");
  }
  // True when exactly one of the two is set; neither means no TLS.
  if (cfg.certFile.empty() != cfg.keyFile.empty()) {
    return p.Fail("--tls-cert and --tls-key go together");
  }
  // Without --center the key file is never opened, even if named. The key goes into the Flags and
  // not into the record, which is what gets announced.
  if (!f->center.empty()) {
    if (centerKeyFile.empty()) return p.Fail("--center needs --center-key-file");
    if (rec.Host.empty()) return p.Fail("--center needs --public-host");
    auto key = ReadNodeKey(centerKeyFile);
    if (!key.ok()) return p.Fail(key.error().text());
    f->centerKey = *key;
  }
  // Port 0 counts as not given, so --web-host with --web-port 0 is refused.
  if (rec.WebHost.empty() != (rec.WebPort == 0)) {
    return p.Fail("--web-host and --web-port go together");
  }
  // Runs last because the record draws on the id, certificate and port lists settled above.
  if (!f->center.empty()) {
    // The record as it will go out, with the ports asked for (the bound ones
    // differ only where port 0 let the system choose).
    auto want = AnnouncedRecord(*f, cfg.tcpPorts, cfg.udpPorts, "");
    if (auto st = report::ValidateAnnounced(want); !st) {
      return p.Fail("the record for --center is not valid: " + st.error().text());
    }
  }
  return std::nullopt;
}

// Fills in a copy, leaving the flags untouched, so it can be called once for the check and again
// with the bound ports.
report::Node AnnouncedRecord(const Flags& f, const std::vector<int>& tcp,
                             const std::vector<int>& udp, const std::string& version) {
  report::Node rec = f.record;
  rec.ID = f.server.id;
  if (rec.Name.empty()) rec.Name = f.server.id;
  // A web host without a certificate is accepted but announced as not ready.
  rec.WebReady = !rec.WebHost.empty() && !f.server.certFile.empty();
  rec.Version = version;
  rec.Mode = ModeText(!tcp.empty(), !udp.empty(), !f.server.certFile.empty());
  rec.Ports = PortsText(tcp, udp);
  return rec;
}

}  // namespace velmora::node
