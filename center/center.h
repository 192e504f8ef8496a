// velmora-center: the node registry, the report store and its pages, e-mail
// code accounts and release hosting, behind one routing table.
//
// Limits, stated once: request bodies 1 MiB (a report), other JSON bodies
// 64 KiB; codes live 10 minutes and allow 5 tries per requester network and
// 20 in all, and one address takes 10 tries an hour and 20 a day over all
// its codes; hand-off links live 60 s and work once; browser sessions 12
// hours, bearer tokens 90 days past their last use. Code requests: from one
// network 30 an hour, for one address 5 an hour (one a minute) from one
// network and 20 from all, 2,000 an hour in all. Reports without an account:
// 20 an hour per network, 256 MiB a day in all, kept 180 days. Networks are
// IPv4 addresses and IPv6 /64s. A node key holds at most 64 ids; nodes silent
// for 7 days are forgotten.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "center/http/http.h"
#include "center/mail.h"

namespace velmora::center {

struct Config {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8090;
  std::string dataDir;                      // holds center.db
  std::string dbUri;                        // PostgreSQL instead: postgres://USER@HOST:PORT/NAME
  int dbConnectTimeoutSec = 5;              // PostgreSQL: to connect
  int dbTimeoutSec = 10;                    // PostgreSQL: for one statement's answer
  std::vector<std::string> trustedProxies;  // peers whose X-Forwarded-For we believe
  std::string mailDir;                      // mail as files, or
  SmtpConfig smtp;                          // mail over SMTP (url set)
  std::string tlsCert, tlsKey;
  std::string nodeKeysFile;      // one node key per line; none: announcing is closed
  std::string dlDir;             // served under /dl/
  std::string publicUrl;         // how the world reaches us; for links in mail and logs
  unsigned threads = 4;          // event threads, serving every connection
  unsigned handlerThreads = 16;  // threads for requests that wait on the store
  unsigned maxConns = 1024;
  unsigned maxConnsPerIp = 32;            // 0: no cap (behind a proxy that is the only client)
  unsigned headTimeoutSec = 10;           // request line and headers must be in within this
  int codeTtlSec = 600;                   // how long a mailed code works
  int codeGapSec = 60;                    // least time between two codes for one address
  int codesPerHour = 2000;                // codes mailed an hour, all addresses together
  int anonReportsPerHour = 20;            // reports without an account, per network
  int64_t anonBytesPerDay = 256LL << 20;  // all reports without an account, a day
  int anonKeepDays = 180;                 // reports without an account are kept; 0: for ever
  int idsPerKey = 64;                     // node ids one node key may hold
  std::chrono::milliseconds nodeRefresh{1000};  // shared store: registry reread this often
  bool log = true;
};

// Reads the command line (without argv[0]) into *cfg. Returns the exit status
// when the program should stop at once: 0 after --help or --version, 2 on a
// usage error (printed to err).
std::optional<int> ParseFlags(const std::vector<std::string>& args, Config* cfg, std::ostream& out,
                              std::ostream& err);

// An address in its account form (trimmed, lower case), or "" when it is not
// one we mail to: only plain dot-atom addresses, nothing that could bend a
// mail header.
std::string NormalEmail(std::string s);
// A file name fit for /dl/: not empty, no "/" or "\\", not starting with ".".
bool PlainName(const std::string& n);

class Center {
 public:
  // Opens the store, loads the node keys and the registry, starts serving.
  static Expected<std::unique_ptr<Center>> Start(const Config& cfg);
  ~Center();
  int port() const;
  // Finishes requests in progress, then stops.
  void Stop();

  struct Impl;

 private:
  explicit Center(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::center
