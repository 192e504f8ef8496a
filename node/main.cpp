// velmora-node: parse options, start the server, serve until SIGINT/SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "node/announce.h"
#include "node/flags.h"
#include "node/node.h"
#include "platform/signals.h"

// Runs the node from start to exit. The flags are parsed and the server started, then an announcer
// if a center was named, and the main thread waits for a stop request while background threads do
// the work. Shutdown goes in reverse: first the announcer, which reads the server's load, then the
// server.
int main(int argc, char** argv) {
  // Set before parsing, because --version is answered inside ParseFlags.
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  velmora::node::Flags f;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = velmora::node::ParseFlags(args, &f, std::cout, std::cerr)) return *code;
  const velmora::node::Config& cfg = f.server;

  // A POSIX thread inherits its creator's signal mask, so this has to come before Server::Start
  // creates its threads.
  velmora::platform::BlockStopSignals();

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
  // Output to a pipe or file is buffered in full, so without the flush the line could stay unseen
  // while the node runs.
  std::fflush(stdout);

  std::unique_ptr<velmora::node::Announcer> announcer;
  if (!f.center.empty()) {
    velmora::node::AnnounceConfig ac;
    ac.center = f.center;
    ac.key = f.centerKey;
    ac.caFile = f.centerCa;
    // Uses the bound ports, so a port requested as 0 is announced with its real number; hence the
    // second validation.
    ac.record = velmora::node::AnnouncedRecord(f, (*srv)->tcpPorts(), (*srv)->udpPorts(),
                                               velmora::buildinfo::Current().version);
    if (auto st = velmora::report::ValidateAnnounced(ac.record); !st) {
      (*srv)->Stop();
      std::fprintf(stderr, "velmora-node: the record for --center is not valid: %s\n",
                   st.error().text().c_str());
      return velmora::flags::kExitUsage;
    }
    // The callback borrows the server. The announcer is declared after srv and so destroyed before
    // it, which keeps the pointer valid on return.
    velmora::node::Server* raw = srv->get();
    announcer = velmora::node::Announcer::Start(std::move(ac), [raw] { return raw->load(); });
  }

  velmora::platform::WaitForStop();
  if (announcer) announcer->Stop();
  // Stop within 2 s of the signal; a handler that has not ended by then must
  // not hold the process (nor run on into freed state): leave at once.
  if (!(*srv)->Stop(velmora::seconds(2))) {
    std::fprintf(stderr, "velmora-node: connections did not end within 2 s; exiting anyway\n");
    std::fflush(stderr);
    // A normal return would run the server's destructor, which waits until the last handler is
    // gone.
    _exit(0);
  }
  return 0;
}
