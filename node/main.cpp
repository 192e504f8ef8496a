// velmora-node: parse options, start the server, serve until SIGINT/SIGTERM.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/portlist.h"
#include "node/node.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: velmora-node --id NAME [--tcp LIST] [--udp LIST] [--listen ADDR] "
               "[--tls-cert FILE --tls-key FILE] [--grace-ms N] [--max-conns N] [--max-udp-mbps N]\n"
               "  LIST: ports and ranges, e.g. 8080,8081;9000-9004\n");
}

}  // namespace

int main(int argc, char** argv) {
  velmora::node::Config cfg;
  std::string tcpList, udpList;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "velmora-node: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--id") {
      cfg.id = next();
    } else if (a == "--listen") {
      cfg.listen = next();
    } else if (a == "--tcp") {
      tcpList = next();
    } else if (a == "--udp") {
      udpList = next();
    } else if (a == "--tls-cert") {
      cfg.certFile = next();
    } else if (a == "--tls-key") {
      cfg.keyFile = next();
    } else if (a == "--grace-ms") {
      cfg.grace = velmora::milliseconds(std::atoi(next()));
    } else if (a == "--max-udp-mbps") {
      cfg.maxUdpKbps = static_cast<uint32_t>(std::max(1, std::atoi(next()))) * 1000;
    } else if (a == "--max-conns") {
      cfg.maxConns = std::max(1, std::atoi(next()));
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "velmora-node: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  cfg.tcpPorts = velmora::ParsePorts(tcpList);
  cfg.udpPorts = velmora::ParsePorts(udpList);
  if (cfg.tcpPorts.empty() && cfg.udpPorts.empty()) {
    std::fprintf(stderr, "velmora-node: --tcp and --udp name no usable port\n");
    usage();
    return 2;
  }
  if (cfg.certFile.empty() != cfg.keyFile.empty()) {
    std::fprintf(stderr, "velmora-node: --tls-cert and --tls-key go together\n");
    return 2;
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
  (*srv)->Stop();
  return 0;
}
