// velmora-center: parse the command line, start the center, serve until
// SIGINT or SIGTERM, then finish the requests in progress and exit 0.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "center/center.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<velmora::center::Config> cfg(std::in_place);
  if (auto code = velmora::center::ParseFlags(args, &*cfg, std::cout, std::cerr)) return *code;
  // Everything the center writes (database, mail files) is for its own user.
  ::umask(077);
  for (const std::string* dir : {&cfg->dataDir, &cfg->mailDir}) {
    if (!dir->empty()) ::mkdir(dir->c_str(), 0700);
  }

  velmora::platform::BlockStopSignals();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto center = velmora::center::Center::Start(*cfg);
  if (!center.ok()) {
    std::fprintf(stderr, "velmora-center: %s\n", center.error().text().c_str());
    return 1;
  }
  const bool tls = !cfg->tlsCert.empty();
  std::string host = cfg->listenHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::printf("velmora-center listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(),
              (*center)->port());
  std::fflush(stdout);

  velmora::platform::WaitForStop();
  (*center)->Stop();
  curl_global_cleanup();
  return 0;
}
