// The real velmora-center for tests: started as a process on a free loopback
// port with its own temporary data, mail and download folders (and, on
// request, node keys and a test CA's certificate), waited for until it
// answers, and stopped on destruction.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace velmora::testing {

struct CenterOptions {
  bool tls = false;                    // HTTPS with a certificate of a fresh test CA
  std::vector<std::string> nodeKeys;   // written to the --node-keys file when not empty
  std::vector<std::string> extraArgs;  // e.g. {"--code-ttl", "2"}
  // Replaces "--mail-dir <mailDir()>" when set, e.g. {"--smtp", url, ...}.
  std::vector<std::string> mailArgs{};
};

// A simple HTTP exchange for tests (libcurl; certificate checks stay on).
struct HttpResult {
  long status = 0;  // 0: no answer (transport failure in `error`)
  std::string body;
  std::string headers;  // the raw header block of the final answer
  std::string error;
};
HttpResult HttpDo(const std::string& method, const std::string& url, const std::string& body = "",
                  const std::vector<std::string>& headers = {}, const std::string& caFile = "");

class CenterProc {
 public:
  // Starts the center; ok() tells whether it answers. With the code gap of
  // one mailed code per address a minute in force, tests that sign in twice
  // with one address pass {"--code-gap", "0"}.
  // binary: another velmora-center than this build's, when not empty.
  explicit CenterProc(CenterOptions opt = {}, std::string binary = "");
  ~CenterProc();  // SIGTERM, then SIGKILL if it lingers; removes the folders
  CenterProc(const CenterProc&) = delete;
  CenterProc& operator=(const CenterProc&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  // "http://127.0.0.1:PORT" (or https://); changes after Restart().
  const std::string& baseUrl() const { return base_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }
  std::string dataDir() const { return root_ + "/data"; }
  std::string mailDir() const { return root_ + "/mail"; }
  std::string dlDir() const { return root_ + "/dl"; }
  // The CA file that signs the center's certificate (TLS only).
  const std::string& caFile() const { return pki_.caFile; }
  const TestPki& pki() const { return pki_; }
  // What the center wrote to stderr so far (its request log).
  std::string Log() const;

  // The 6-digit code of the newest mail (to `email` when given), "" when none.
  std::string LatestCode(const std::string& email = "") const;
  // Number of mails written so far.
  int MailCount() const;

  // Stops the process: SIGKILL when hard, else SIGTERM. Returns its exit
  // status as waitpid reports it (or -1).
  int Stop(bool hard = false);
  // Starts again on the same folders (a new port); returns ok().
  bool Restart();

  // HTTP against this center (the path starts with "/").
  HttpResult Get(const std::string& path, const std::vector<std::string>& headers = {}) const;
  HttpResult Post(const std::string& path, const std::string& body,
                  const std::vector<std::string>& headers = {}) const;

 private:
  bool start();

  CenterOptions opt_;
  std::string binary_;
  TestPki pki_;
  std::string root_, base_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Reports posted to a center's POST /api/reports from several threads at
// once, each new one as soon as the last was answered, until Stop(): the
// burst a kill -9 lands in.
class ReportBurst {
 public:
  // body(thread, i) is the i-th document of a thread.
  ReportBurst(std::string baseUrl, std::function<std::string(int, int)> body, int threads = 4);
  ~ReportBurst();
  ReportBurst(const ReportBurst&) = delete;
  ReportBurst& operator=(const ReportBurst&) = delete;

  // How many posts were acknowledged so far.
  size_t acked();
  // Stops posting; every acknowledged post as (share link, document).
  std::vector<std::pair<std::string, std::string>> Stop();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> acked_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::vector<std::thread> posters_;
};

}  // namespace velmora::testing
