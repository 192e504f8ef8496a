// velmora-center: the node registry, the report store and its pages, e-mail
// code accounts and release hosting, behind one routing table.
//
// Limits, stated once: request bodies 1 MiB (a report), other JSON bodies
// 64 KiB; codes live 10 minutes and allow 5 wrong tries; hand-off links live
// 60 s and work once; code requests per address at most one a minute and 5 an
// hour, per client address 30 an hour.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "center/http.h"
#include "center/mail.h"

namespace velmora::center {

struct Config {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8090;
  std::string dataDir;       // holds center.db
  std::string mailDir;       // mail as files, or
  SmtpConfig smtp;           // mail over SMTP (url set)
  std::string tlsCert, tlsKey;
  std::string nodeKeysFile;  // one node key per line; none: announcing is closed
  std::string dlDir;         // served under /dl/
  std::string publicUrl;     // how the world reaches us; for links in mail and logs
  unsigned threads = 4;
  unsigned maxConns = 1024;
  int codeTtlSec = 600;      // how long a mailed code works
  int codeGapSec = 60;       // least time between two codes for one address
  bool log = true;
};

// Reads the command line (without argv[0]) into *cfg. Returns the exit status
// when the program should stop at once: 0 after --help or --version, 2 on a
// usage error (printed to err).
std::optional<int> ParseFlags(const std::vector<std::string>& args, Config* cfg,
                              std::ostream& out, std::ostream& err);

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
