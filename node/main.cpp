// velmora-node: parse options, start the server, serve until SIGINT/SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/flags.h"
#include "base/portlist.h"
#include "node/node.h"
#include "update/buildinfo.h"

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

  int sig = 0;
  sigwait(&set, &sig);
  // Stop within 2 s of the signal; a handler that has not ended by then must
  // not hold the process (nor run on into freed state): leave at once.
  if (!(*srv)->Stop(velmora::seconds(2))) {
    std::fprintf(stderr, "velmora-node: connections did not end within 2 s; exiting anyway\n");
    std::fflush(stderr);
    _exit(0);
  }
  return 0;
}
