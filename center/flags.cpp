// The command line of velmora-center.
#include <cstdlib>

#include "base/format.h"
#include "center/center.h"

namespace velmora::center {

const char* Usage() {
  return "usage: velmora-center --listen ADDR:PORT --data DIR\n"
         "                     (--mail-dir DIR | --smtp URL --mail-from ADDR [--smtp-auth-file F]"
         " [--smtp-ca F])\n"
         "                     [--tls-cert F --tls-key F] [--node-keys FILE] [--dl-dir DIR]\n"
         "                     [--public-url URL] [--threads N] [--max-conns N]\n"
         "                     [--code-ttl SEC] [--code-gap SEC] [--quiet]\n";
}

namespace {

Expected<int> number(const std::string& flag, const std::string& v, int lo, int hi) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
    return Error::New(Format("%s wants a whole number from %d to %d, not %s", flag.c_str(), lo, hi,
                             Quote(v).c_str()));
  }
  return static_cast<int>(n);
}

// "host:port", "[v6]:port" or ":port" (all addresses).
Status splitListen(const std::string& v, Config* cfg) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return Error::New("--listen wants ADDR:PORT, not " + Quote(v));
  std::string host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = number("--listen port", v.substr(colon + 1), 0, 65535);
  if (!port.ok()) return port.error();
  cfg->listenHost = host.empty() ? "::" : host;
  cfg->listenPort = *port;
  return Status::Ok();
}

}  // namespace

Expected<Config> ParseFlags(const std::vector<std::string>& args) {
  Config cfg;
  bool listenSet = false;
  std::string smtpAuthFile;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--quiet") {
      cfg.log = false;
      continue;
    }
    if (a.rfind("--", 0) != 0) return Error::New("unexpected argument " + Quote(a));
    if (i + 1 >= args.size()) return Error::New(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--listen") {
      if (auto st = splitListen(v, &cfg); !st) return st.error();
      listenSet = true;
    } else if (a == "--data") {
      cfg.dataDir = v;
    } else if (a == "--mail-dir") {
      cfg.mailDir = v;
    } else if (a == "--smtp") {
      cfg.smtp.url = v;
    } else if (a == "--mail-from") {
      cfg.smtp.from = v;
    } else if (a == "--smtp-auth-file") {
      smtpAuthFile = v;
    } else if (a == "--smtp-ca") {
      cfg.smtp.caFile = v;
    } else if (a == "--tls-cert") {
      cfg.tlsCert = v;
    } else if (a == "--tls-key") {
      cfg.tlsKey = v;
    } else if (a == "--node-keys") {
      cfg.nodeKeysFile = v;
    } else if (a == "--dl-dir") {
      cfg.dlDir = v;
    } else if (a == "--public-url") {
      cfg.publicUrl = v;
    } else if (a == "--threads") {
      auto n = number(a, v, 1, 64);
      if (!n.ok()) return n.error();
      cfg.threads = static_cast<unsigned>(*n);
    } else if (a == "--max-conns") {
      auto n = number(a, v, 1, 100000);
      if (!n.ok()) return n.error();
      cfg.maxConns = static_cast<unsigned>(*n);
    } else if (a == "--code-ttl") {
      auto n = number(a, v, 1, 86400);
      if (!n.ok()) return n.error();
      cfg.codeTtlSec = *n;
    } else if (a == "--code-gap") {
      auto n = number(a, v, 0, 3600);
      if (!n.ok()) return n.error();
      cfg.codeGapSec = *n;
    } else {
      return Error::New("unknown option " + a);
    }
  }
  if (!listenSet) return Error::New("--listen is required");
  if (cfg.dataDir.empty()) return Error::New("--data is required");
  if (cfg.mailDir.empty() == cfg.smtp.url.empty()) {
    return Error::New("give exactly one of --mail-dir and --smtp");
  }
  if (!cfg.smtp.url.empty()) {
    if (cfg.smtp.url.rfind("smtp://", 0) != 0 && cfg.smtp.url.rfind("smtps://", 0) != 0) {
      return Error::New("--smtp wants an smtp:// or smtps:// URL");
    }
    if (cfg.smtp.from.empty()) return Error::New("--smtp needs --mail-from");
  }
  if (!cfg.smtp.from.empty() &&
      cfg.smtp.from.find_first_of("\r\n<>\" ") != std::string::npos) {
    return Error::New("--mail-from wants a plain address");
  }
  if (!smtpAuthFile.empty()) {
    // "user:password" on the first line; kept out of the command line and logs.
    FILE* f = std::fopen(smtpAuthFile.c_str(), "r");
    if (!f) return Error::FromErrno("--smtp-auth-file " + smtpAuthFile, errno);
    char buf[1024] = {0};
    bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string line = got ? buf : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Error::New("--smtp-auth-file wants user:password");
    cfg.smtp.user = line.substr(0, colon);
    cfg.smtp.password = line.substr(colon + 1);
  }
  if (cfg.tlsCert.empty() != cfg.tlsKey.empty()) {
    return Error::New("--tls-cert and --tls-key go together");
  }
  while (cfg.publicUrl.size() > 1 && cfg.publicUrl.back() == '/') cfg.publicUrl.pop_back();
  return cfg;
}

}  // namespace velmora::center
