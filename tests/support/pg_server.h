// A PostgreSQL server of its own for tests, in a temporary folder (initdb,
// pg_ctl; as an unprivileged user when the test runs as root, since
// PostgreSQL refuses to run as root), listening on a free loopback port;
// stopped and removed on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace velmora::testing {

// The first of the names that is an executable file, or "".
std::string FindProgram(const std::vector<std::string>& names);
// A loopback TCP port free at the time of asking.
int FreeLoopbackPort();

class PgServer {
 public:
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // False, with the reason in why(), when no server could be started here.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The URI of its database, made empty.
  std::string uri() const;
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of
  // it: a frozen database, whose kernel still takes connections and bytes.
  // Answers how many processes were signalled.
  int Signal(int sig);
  // Restarts the server (a fast shutdown, which ends every session); true
  // when it is up again.
  bool Restart();

 private:
  ProcessResult run(std::vector<std::string> argv);

  std::vector<std::string> runAs_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string dir_, why_;
  int port_ = 0;
  bool ok_ = false, running_ = false;
};

}  // namespace velmora::testing
