// The command line of velmora-center.
#include "base/flags.h"

#include <cstdio>
#include <ostream>

#include "base/format.h"
#include "center/center.h"
#include "center/http/limits.h"
#include "center/store/store.h"

namespace velmora::center {

namespace {

// "host:port", "[v6]:port" or ":port" (every address).
bool splitListen(const std::string& v, Config* cfg) {
  // The last colon splits, so the colons of an IPv6 host stay in it: "[::1]:443" gives "[::1]" and
  // "443", and ":8090" an empty host.
  size_t colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = v.substr(0, colon);
  // The size test keeps front() and back() off an empty host. The brackets only set the address
  // apart from the port: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = v.substr(colon + 1);
  // With one to five digits and nothing else, stoi can neither throw nor overflow. The largest
  // value left is 99999, hence the range test below; port 0 passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int p = std::stoi(port);
  if (p > 65535) return false;
  // cfg is written only after the tests have passed, so a refused value leaves the listen address
  // as it was.
  cfg->listenHost = host.empty() ? "::" : host;
  cfg->listenPort = p;
  return true;
}

// The flags that do not go straight into Config.
struct Extra {
  std::string listen, smtpAuthFile, proxies;
  bool quiet = false;
  // Whole MiB; ParseFlags fills it from cfg->anonBytesPerDay and converts it back.
  int anonMiB = 0;
};

// Ties each flag to the variable it fills, in cfg or x. Both must outlive p.Parse(), which runs
// after this returns.
void declareFlags(flags::Parser& p, Config* cfg, Extra* x) {
  p.Text("listen", &x->listen, "ADDR:PORT",
         "address and port to serve on ([::]:443, 127.0.0.1:8090)")
      .Required();
  p.Text("data", &cfg->dataDir, "DIR", "folder of the database center.db (SQLite)");
  p.Text("db", &cfg->dbUri, "URI",
         "PostgreSQL instead of --data: postgres://USER@HOST:PORT/NAME; several centers may "
         "share one (password from ~/.pgpass or PGPASSFILE, never in the URI)");
  p.Int("db-connect-timeout", &cfg->dbConnectTimeoutSec, 1, 300, "SEC",
        "PostgreSQL: time to connect; a database that takes longer counts as away");
  p.Int("db-timeout", &cfg->dbTimeoutSec, 1, 3600, "SEC",
        "PostgreSQL: time one statement may take; the server ends it, and a server that does not "
        "answer at all is given up on");
  p.Text("trusted-proxy", &x->proxies, "ADDRS",
         "comma-separated addresses of load balancers whose X-Forwarded-For names the client");
  p.Text("mail-dir", &cfg->mailDir, "DIR", "write each mail as an .eml file here (development)");
  p.Text("smtp", &cfg->smtp.url, "URL",
         "send mail over SMTP: smtp://host:587 (STARTTLS required) or smtps://host:465");
  p.Text("mail-from", &cfg->smtp.from, "ADDR", "sender address of the mail");
  p.Text("smtp-auth-file", &x->smtpAuthFile, "FILE",
         "SMTP login as user:password on its first line");
  p.Text("smtp-ca", &cfg->smtp.caFile, "FILE", "extra CA certificate for the SMTP server (PEM)");
  p.Text("tls-cert", &cfg->tlsCert, "FILE", "certificate chain (PEM); serves HTTPS");
  p.Text("tls-key", &cfg->tlsKey, "FILE", "private key of --tls-cert (PEM)");
  p.Text("node-keys", &cfg->nodeKeysFile, "FILE",
         "node keys, one per line (# comments); without it no node can announce");
  p.Text("dl-dir", &cfg->dlDir, "DIR", "files served under /dl/ (update.json, archives)");
  p.Text("public-url", &cfg->publicUrl, "URL", "how users reach this center (https://...)");
  p.Int("threads", &cfg->threads, 1u, 64u, "N", "event threads, each serving many connections");
  p.Int("handler-threads", &cfg->handlerThreads, 1u, 256u, "N",
        "threads for requests that wait on the store or a file");
  p.Int("max-conns", &cfg->maxConns, 1u, 100000u, "N", "open connections at once");
  p.Int("max-conns-per-ip", &cfg->maxConnsPerIp, 0u, 100000u, "N",
        "open connections from one client address (0: no cap, e.g. behind a proxy)");
  p.Int("head-timeout", &cfg->headTimeoutSec, 1u, 300u, "SEC",
        "time a client has to send the request line and headers");
  p.Int("code-ttl", &cfg->codeTtlSec, 1, 86400, "SEC", "how long a mailed code works");
  p.Int("code-gap", &cfg->codeGapSec, 0, 3600, "SEC",
        "least time between two codes for one address");
  p.Int("codes-per-hour", &cfg->codesPerHour, 1, 1000000, "N",
        "codes mailed an hour, all addresses together");
  p.Int("anon-reports", &cfg->anonReportsPerHour, 1, 1000000, "N",
        "reports without an account an hour from one network (IPv4 address, IPv6 /64)");
  p.Int("anon-mib", &x->anonMiB, 1, 1 << 20, "MIB",
        "MiB of reports without an account a day, in all");
  p.Int("anon-keep-days", &cfg->anonKeepDays, 0, 100000, "DAYS",
        "days reports without an account are kept (0: for ever)");
  p.Int("ids-per-key", &cfg->idsPerKey, 1, 1000000, "N", "node ids one node key may hold");
  p.Switch("quiet", &x->quiet, "no request log on stderr");
  p.Epilog("Exactly one of --mail-dir and --smtp is required, and one of --data and --db.");
}

// Each check below gives the usage error, or "" when the value is fine.

std::string checkDb(const Config& cfg) {
  if (cfg.dataDir.empty() && cfg.dbUri.empty()) return "give --data or --db";
  if (cfg.dbUri.empty()) return "";
  if (cfg.dbUri.rfind("postgres://", 0) != 0 && cfg.dbUri.rfind("postgresql://", 0) != 0) {
    return "--db wants a postgres:// URI";
  }
  // A password on the command line is readable by every user of the machine.
  const std::string rest = cfg.dbUri.substr(cfg.dbUri.find("://") + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?"));
  const size_t at = authority.rfind('@');
  // A lower-case copy for the search alone: a password can also come as a query parameter, in
  // whatever case; cfg.dbUri keeps its own.
  std::string lowered = cfg.dbUri;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) ||
      lowered.find("password=") != std::string::npos) {
    return "--db must not carry a password: put it in ~/.pgpass or PGPASSFILE";
  }
  return "";
}

// Appends to cfg->trustedProxies entry by entry; those before a bad one stay there, but ParseFlags
// then ends with a usage error. An empty list adds nothing.
std::string readProxies(const std::string& proxies, Config* cfg) {
  for (size_t pos = 0; pos < proxies.size();) {
    size_t end = proxies.find(',', pos);
    if (end == std::string::npos) end = proxies.size();
    std::string one = proxies.substr(pos, end - pos);
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    // AddressKey serves only as the validity test here; the list keeps the address as typed,
    // without the spaces around it.
    if (AddressKey(one).empty()) return "--trusted-proxy wants IP addresses, not " + Quote(one);
    cfg->trustedProxies.push_back(one);
    pos = end + 1;
  }
  return "";
}

std::string checkMail(const Config& cfg) {
  if (cfg.mailDir.empty() == cfg.smtp.url.empty()) {
    return "give exactly one of --mail-dir and --smtp";
  }
  if (!cfg.smtp.url.empty()) {
    if (cfg.smtp.url.rfind("smtp://", 0) != 0 && cfg.smtp.url.rfind("smtps://", 0) != 0) {
      return "--smtp wants an smtp:// or smtps:// URL";
    }
    // Only SMTP needs a sender given: for --mail-dir, makeMailer in center.cpp falls back to a
    // default one.
    if (cfg.smtp.from.empty()) return "--smtp needs --mail-from";
  }
  // Checked for both kinds of mail: a line break in the sender would end its header line and turn
  // the rest into another header.
  if (cfg.smtp.from.find_first_of("\r\n\"") != std::string::npos) {
    return "--mail-from wants a plain address";
  }
  return "";
}

// The SMTP login, kept out of the command line, where every user of the
// machine could read it.
std::string readSmtpAuth(const std::string& file, Config* cfg) {
  if (file.empty()) return "";
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return "cannot read --smtp-auth-file " + file;
  char buf[1024] = {0};
  bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  // An empty file gives "", which has no colon and is refused below.
  std::string line = got ? buf : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The first colon splits, so a password may hold colons itself: "bot:a:b" gives "bot" and "a:b".
  size_t colon = line.find(':');
  if (colon == std::string::npos) return "--smtp-auth-file wants user:password";
  cfg->smtp.user = line.substr(0, colon);
  cfg->smtp.password = line.substr(colon + 1);
  return "";
}

}  // namespace

// Parses first, then checks. problem keeps the first message, and each later step runs only while
// it is empty, so one error is reported at a time. Some steps also fill cfg, which is complete
// only when nullopt is returned.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Config* cfg, std::ostream& out,
                              std::ostream& err) {
  Extra x;
  // Seeded from cfg, so a run without --anon-mib writes the same limit back: 268,435,456 >> 20 is
  // 256. A part of a MiB is dropped.
  x.anonMiB = static_cast<int>(cfg->anonBytesPerDay >> 20);
  flags::Parser p("velmora-center",
                  "The reference center: lists nodes, stores and shows published reports, signs "
                  "users in with a mailed code and hosts releases.");
  declareFlags(p, cfg, &x);
  // --help and malformed flags end here, before the checks below could complain of missing
  // options.
  if (auto code = p.Parse(args, out, err)) return code;
  cfg->log = !x.quiet;
  // Widened before the shift: 4096 MiB is 2^32 bytes, more than a 32-bit int holds.
  cfg->anonBytesPerDay = static_cast<int64_t>(x.anonMiB) << 20;
  std::string problem;
  if (!splitListen(x.listen, cfg)) problem = "--listen wants ADDR:PORT, not " + Quote(x.listen);
  if (problem.empty()) problem = checkDb(*cfg);
  if (problem.empty()) problem = readProxies(x.proxies, cfg);
  if (problem.empty()) problem = checkMail(*cfg);
  if (problem.empty()) problem = readSmtpAuth(x.smtpAuthFile, cfg);
  // Unequal means one was given without the other. With neither, httpConfig in center.cpp loads no
  // certificate and the center serves plain HTTP.
  if (problem.empty() && cfg->tlsCert.empty() != cfg->tlsKey.empty()) {
    problem = "--tls-cert and --tls-key go together";
  }
  if (!problem.empty()) {
    err << "velmora-center: " << problem << "\n" << p.Usage() << "\n";
    return flags::kExitUsage;
  }
  while (cfg->publicUrl.size() > 1 && cfg->publicUrl.back() == '/') cfg->publicUrl.pop_back();
  return std::nullopt;
}

}  // namespace velmora::center
