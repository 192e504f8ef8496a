// The command line of velmora-center.
#include <cstdio>
#include <ostream>

#include "base/flags.h"
#include "base/format.h"
#include "center/center.h"

namespace velmora::center {

namespace {

// "host:port", "[v6]:port" or ":port" (every address).
bool splitListen(const std::string& v, Config* cfg) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = v.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int p = std::stoi(port);
  if (p > 65535) return false;
  cfg->listenHost = host.empty() ? "::" : host;
  cfg->listenPort = p;
  return true;
}

}  // namespace

std::optional<int> ParseFlags(const std::vector<std::string>& args, Config* cfg, std::ostream& out,
                              std::ostream& err) {
  std::string listen, smtpAuthFile;
  bool quiet = false;
  flags::Parser p("velmora-center",
                  "The reference center: lists nodes, stores and shows published reports, signs "
                  "users in with a mailed code and hosts releases.");
  p.Text("listen", &listen, "ADDR:PORT", "address and port to serve on ([::]:443, 127.0.0.1:8090)")
      .Required();
  p.Text("data", &cfg->dataDir, "DIR", "folder of the database center.db").Required();
  p.Text("mail-dir", &cfg->mailDir, "DIR", "write each mail as an .eml file here (development)");
  p.Text("smtp", &cfg->smtp.url, "URL",
         "send mail over SMTP: smtp://host:587 (STARTTLS when offered) or smtps://host:465");
  p.Text("mail-from", &cfg->smtp.from, "ADDR", "sender address of the mail");
  p.Text("smtp-auth-file", &smtpAuthFile, "FILE", "SMTP login as user:password on its first line");
  p.Text("smtp-ca", &cfg->smtp.caFile, "FILE", "extra CA certificate for the SMTP server (PEM)");
  p.Text("tls-cert", &cfg->tlsCert, "FILE", "certificate chain (PEM); serves HTTPS");
  p.Text("tls-key", &cfg->tlsKey, "FILE", "private key of --tls-cert (PEM)");
  p.Text("node-keys", &cfg->nodeKeysFile, "FILE",
         "node keys, one per line (# comments); without it no node can announce");
  p.Text("dl-dir", &cfg->dlDir, "DIR", "files served under /dl/ (update.json, archives)");
  p.Text("public-url", &cfg->publicUrl, "URL", "how users reach this center (https://...)");
  p.Int("threads", &cfg->threads, 1u, 64u, "N", "worker threads");
  p.Int("max-conns", &cfg->maxConns, 1u, 100000u, "N", "open connections at once");
  p.Int("code-ttl", &cfg->codeTtlSec, 1, 86400, "SEC", "how long a mailed code works");
  p.Int("code-gap", &cfg->codeGapSec, 0, 3600, "SEC",
        "least time between two codes for one address");
  p.Switch("quiet", &quiet, "no request log on stderr");
  p.Epilog("Exactly one of --mail-dir and --smtp is required.");
  if (auto code = p.Parse(args, out, err)) return code;
  cfg->log = !quiet;
  auto fail = [&](const std::string& m) -> std::optional<int> {
    err << "velmora-center: " << m << "\n" << p.Usage() << "\n";
    return flags::kExitUsage;
  };
  if (!splitListen(listen, cfg)) return fail("--listen wants ADDR:PORT, not " + Quote(listen));
  if (cfg->mailDir.empty() == cfg->smtp.url.empty()) {
    return fail("give exactly one of --mail-dir and --smtp");
  }
  if (!cfg->smtp.url.empty()) {
    if (cfg->smtp.url.rfind("smtp://", 0) != 0 && cfg->smtp.url.rfind("smtps://", 0) != 0) {
      return fail("--smtp wants an smtp:// or smtps:// URL");
    }
    if (cfg->smtp.from.empty()) return fail("--smtp needs --mail-from");
  }
  if (cfg->smtp.from.find_first_of("\r\n\"") != std::string::npos) {
    return fail("--mail-from wants a plain address");
  }
  if (!smtpAuthFile.empty()) {
    // Kept out of the command line, where every user of the machine could read it.
    FILE* f = std::fopen(smtpAuthFile.c_str(), "r");
    if (!f) return fail("cannot read --smtp-auth-file " + smtpAuthFile);
    char buf[1024] = {0};
    bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string line = got ? buf : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) return fail("--smtp-auth-file wants user:password");
    cfg->smtp.user = line.substr(0, colon);
    cfg->smtp.password = line.substr(colon + 1);
  }
  if (cfg->tlsCert.empty() != cfg->tlsKey.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  while (cfg->publicUrl.size() > 1 && cfg->publicUrl.back() == '/') cfg->publicUrl.pop_back();
  return std::nullopt;
}

}  // namespace velmora::center
