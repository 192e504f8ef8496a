// velmora-node: parse options, start the server, serve until SIGINT/SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/flags.h"
#include "base/portlist.h"
#include "buildinfo/buildinfo.h"
#include "node/announce.h"
#include "node/node.h"

int main(int argc, char** argv) {
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  velmora::node::Config cfg;
  std::string tcpList, udpList;
  int graceMs = static_cast<int>(velmora::WholeMs(cfg.grace));
  int maxUdpMbps = static_cast<int>(cfg.maxUdpKbps / 1000);
  velmora::flags::Parser p("velmora-node",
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
  // Announcing to a center.
  std::string center, centerKeyFile, centerCa, webHost;
  velmora::report::Node rec;
  int webPort = 0;
  double maxMbps = 0;
  p.Text("center", &center, "URL", "announce this node to the center at URL");
  p.Text("center-key-file", &centerKeyFile, "FILE", "file holding this node's key for --center");
  p.Text("center-ca", &centerCa, "FILE", "extra CA certificate for the center (PEM)");
  p.Text("name", &rec.Name, "TEXT", "display name in the node list");
  p.Text("region", &rec.Region, "TEXT", "region label in the node list");
  p.Text("public-host", &rec.Host, "HOST", "name or address clients connect to; needed with --center");
  p.Int("control", &rec.Control, 0, 65535, "PORT", "baseline port clients compare against; 0 none");
  p.Text("reserved", &rec.Reserved, "LIST", "ports this node does not test");
  p.Text("web-host", &webHost, "HOST", "DNS name of this node's certificate");
  p.Int("web-port", &webPort, 0, 65535, "PORT", "HTTPS port for --web-host");
  p.Number("max-mbps", &maxMbps, 0, 1e6, "MBIT/S", "rate ceiling shown to clients; 0 none");
  p.Switch("udp-allow-plain", &cfg.udpAllowPlain,
           "also serve UDP clients that cannot prove their address (a forged hello could then "
           "aim a stream at someone else)");
  p.Epilog("LIST: ports and ranges, e.g. 8080,8081;9000-9004. At least one port is needed.");
  if (auto code = p.Parse(argc, argv)) return *code;
  cfg.grace = velmora::milliseconds(graceMs);
  cfg.maxUdpKbps = static_cast<uint32_t>(maxUdpMbps) * 1000;
  cfg.tcpPorts = velmora::ParsePorts(tcpList);
  cfg.udpPorts = velmora::ParsePorts(udpList);
  if (cfg.tcpPorts.empty() && cfg.udpPorts.empty()) {
    return p.Fail("--tcp and --udp name no usable port");
  }
  if (cfg.certFile.empty() != cfg.keyFile.empty()) {
    return p.Fail("--tls-cert and --tls-key go together");
  }
  std::string centerKey;
  if (!center.empty()) {
    if (centerKeyFile.empty()) return p.Fail("--center needs --center-key-file");
    if (rec.Host.empty()) return p.Fail("--center needs --public-host");
    auto key = velmora::node::ReadNodeKey(centerKeyFile);
    if (!key.ok()) return p.Fail(key.error().text());
    centerKey = *key;
  }
  if (webHost.empty() != (webPort == 0)) return p.Fail("--web-host and --web-port go together");

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto srv = velmora::node::Server::Start(cfg);
  if (!srv.ok()) {
    std::fprintf(stderr, "velmora-node: %s\n", srv.error().text().c_str());
    return 1;
  }
  std::printf("velmora-node %s listening on %s tcp", cfg.id.c_str(), cfg.listen.c_str());
  for (int p : (*srv)->tcpPorts()) std::printf(" %d", p);
  std::printf(" udp");
  for (int p : (*srv)->udpPorts()) std::printf(" %d", p);
  std::printf("%s\n", cfg.certFile.empty() ? "" : " (tls offered)");
  std::fflush(stdout);

  std::unique_ptr<velmora::node::Announcer> announcer;
  if (!center.empty()) {
    velmora::node::AnnounceConfig ac;
    ac.center = center;
    ac.key = centerKey;
    ac.caFile = centerCa;
    rec.ID = cfg.id;
    if (rec.Name.empty()) rec.Name = cfg.id;
    rec.WebHost = webHost;
    rec.WebPort = webPort;
    rec.WebReady = !webHost.empty() && !cfg.certFile.empty();
    rec.MaxMbps = maxMbps;
    rec.Version = velmora::buildinfo::Current().version;
    rec.Mode = velmora::node::ModeText(!(*srv)->tcpPorts().empty(), !(*srv)->udpPorts().empty(),
                                       !cfg.certFile.empty());
    rec.Ports = velmora::node::PortsText((*srv)->tcpPorts(), (*srv)->udpPorts());
    if (auto st = velmora::report::ValidateAnnounced(rec); !st) {
      (*srv)->Stop();
      return p.Fail("the record for --center is not valid: " + st.error().text());
    }
    ac.record = rec;
    velmora::node::Server* raw = srv->get();
    announcer = velmora::node::Announcer::Start(std::move(ac), [raw] { return raw->load(); });
  }

  int sig = 0;
  sigwait(&set, &sig);
  if (announcer) announcer->Stop();
  // Stop within 2 s of the signal; a handler that has not ended by then must
  // not hold the process (nor run on into freed state): leave at once.
  if (!(*srv)->Stop(velmora::seconds(2))) {
    std::fprintf(stderr, "velmora-node: connections did not end within 2 s; exiting anyway\n");
    std::fflush(stderr);
    _exit(0);
  }
  return 0;
}
