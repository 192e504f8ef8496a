/*
 * Runs a center as a child process and talks to it over HTTP with libcurl. Construction makes a
 * temporary root, prepares keys and certificates, and spawns the program; the port it picked is
 * read from its first output line, and requests are then repeated until one succeeds. Stop and
 * Restart act on the same folders, so data, mails and the log carry over from one run to the next.
 * Mailed codes are read straight from the files in the mail folder. ReportBurst posts from several
 * threads and keeps, under its mutex, only what the center acknowledged.
 */
#include "support/center_proc.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

// Serves both the body and the headers. libcurl aborts the transfer unless the count returned
// equals the bytes it passed in.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

HttpResult HttpDo(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, const std::string& caFile) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which matters because ReportBurst makes these
  // calls from several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // Bypasses a proxy named in the environment, so loopback requests go straight to the center.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so body has to outlive the transfer. The explicit size
    // below lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "HEAD") {
    // Tells libcurl to expect no body; with just the verb changed it would wait for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // Changes only the verb: body is sent for POST alone.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  // An HTTP error such as 404 also counts as CURLE_OK here and shows in status; error is filled
  // only when the transfer itself failed, and status then stays 0.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

// The result of start() is not passed on: callers learn of a failure through ok(), since pid_ and
// port_ then do not both hold positive values.
CenterProc::CenterProc(CenterOptions opt, std::string binary)
    : opt_(std::move(opt)), binary_(std::move(binary)) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/velmora-center-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  root_ = tmpl;
  for (const char* d : {"/data", "/mail", "/dl"}) fs::create_directories(root_ + d);
  if (!opt_.nodeKeys.empty()) {
    std::ofstream keys(root_ + "/node-keys");
    keys << "# node keys for this test\n";
    for (const auto& k : opt_.nodeKeys) keys << k << "\n";
  }
  if (opt_.tls) pki_ = MakeTestPki({"localhost"}, {"127.0.0.1"});
  start();
}

// The process is stopped first so that it no longer writes into the folders being removed. The
// error_code overloads keep a failed removal from throwing out of the destructor.
CenterProc::~CenterProc() {
  Stop(false);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  if (!pki_.dir.empty()) fs::remove_all(pki_.dir, ec);
}

// Spawns the program and returns true only once it has answered a request. Port 0 lets the system
// choose a free port, so tests can run side by side, and the real number has to be read back from
// the output.
bool CenterProc::start() {
  std::vector<std::string> args = {binary_.empty() ? VELMORA_CENTER_BIN : binary_,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--data",
                                   dataDir(),
                                   "--dl-dir",
                                   dlDir()};
  if (opt_.mailArgs.empty()) {
    args.push_back("--mail-dir");
    args.push_back(mailDir());
  } else {
    args.insert(args.end(), opt_.mailArgs.begin(), opt_.mailArgs.end());
  }
  if (!opt_.nodeKeys.empty()) {
    args.push_back("--node-keys");
    args.push_back(root_ + "/node-keys");
  }
  if (opt_.tls) {
    for (const std::string& a :
         {std::string("--tls-cert"), pki_.certFile, std::string("--tls-key"), pki_.keyFile}) {
      args.push_back(a);
    }
  }
  for (const auto& a : opt_.extraArgs) args.push_back(a);
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy made on descriptor 1 stays
  // open there.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string log = root_ + "/stderr.log";
  // Appending keeps the log of earlier runs, so after Restart() Log() returns the output of all of
  // them.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return false;
  }
  pid_ = pid;
  port_ = 0;
  // The first line names the address: "velmora-center listening on http://127.0.0.1:PORT".
  std::string line;
  // One deadline covers both waits: the time spent on the address line is taken from the time left
  // for the first answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The short poll lets the loop look at the deadline again even when the child prints nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means the child closed its output, usually because it exited. This can be seen only
    // because the parent closed its own write end after the spawn.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  auto colon = line.rfind(':');
  if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
    Stop(true);
    return false;
  }
  port_ = std::atoi(line.c_str() + colon + 1);
  // Has to be set before the loop below, because Get() builds its URL from it.
  base_ = std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  // Wait until it answers a request.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Get("/api/nodes").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop(true);
  return false;
}

// Polls every 50 ms, up to 300 times, which makes 15 s; the last round sends SIGKILL and waits
// without limit. Returns the raw wait status, to be read with WIFEXITED and the like. Clearing
// pid_ turns a second call, such as the destructor's, into a no-op that returns -1.
int CenterProc::Stop(bool hard) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, hard ? SIGKILL : SIGTERM);
  int status = -1;
  for (int i = 0; i < 300; ++i) {  // 15 s for a clean stop
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (i == 299) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
  port_ = 0;
  return status;
}

bool CenterProc::Restart() {
  if (pid_ > 0) Stop(false);
  return start();
}

std::string CenterProc::Log() const { return readAll(root_ + "/stderr.log"); }

// A folder that cannot be opened counts as zero mails, since the error goes to ec and the
// iteration is empty.
int CenterProc::MailCount() const {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mailDir(), ec)) {
    if (e.path().extension() == ".eml") ++n;
  }
  return n;
}

std::string CenterProc::LatestCode(const std::string& email) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mailDir(), ec)) {
    if (e.path().extension() == ".eml") names.push_back(e.path().string());
  }
  // Sorting through reverse iterators puts the highest name first, so the newest mail is looked at
  // first.
  std::sort(names.rbegin(), names.rend());  // names sort by time of sending
  static const std::regex code(R"(验证码是：(\d{6}))");
  for (const auto& n : names) {
    std::string text = readAll(n);
    if (!email.empty()) {
      std::string lower = email;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // Compares the whole header line in lower case, so "b@x" does not match a mail to "ab@x". A
      // mail to the right address but without a code is passed over for an older one.
      if (text.find("\r\nTo: " + lower + "\r\n") == std::string::npos) continue;
    }
    std::smatch m;
    if (std::regex_search(text, m, code)) return m[1];
  }
  return "";
}

HttpResult CenterProc::Get(const std::string& path, const std::vector<std::string>& headers) const {
  return HttpDo("GET", base_ + path, "", headers, pki_.caFile);
}

HttpResult CenterProc::Post(const std::string& path, const std::string& body,
                            const std::vector<std::string>& headers) const {
  std::vector<std::string> h = headers;
  h.push_back("Content-Type: application/json");
  return HttpDo("POST", base_ + path, body, h, pki_.caFile);
}

// The threads share body and call it at the same time, so it must stand concurrent calls. They
// also hold this, which is why they are joined before the object goes away.
ReportBurst::ReportBurst(std::string baseUrl, std::function<std::string(int, int)> body,
                         int threads) {
  for (int t = 0; t < threads; ++t) {
    posters_.emplace_back([this, t, baseUrl, body] {
      for (int i = 0; !stop_; ++i) {
        std::string doc = body(t, i);
        auto r = HttpDo("POST", baseUrl + "/api/reports", doc, {"Content-Type: application/json"});
        // A post that fails is dropped and the thread goes on with its next index, so gaps in i
        // are normal.
        if (r.status != 200) continue;
        // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test
        // below.
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        acked_.emplace_back(j["url"].get<std::string>(), std::move(doc));
      }
    });
  }
}

ReportBurst::~ReportBurst() { Stop(); }

size_t ReportBurst::acked() {
  std::lock_guard<std::mutex> lock(mu_);
  return acked_.size();
}

// A thread finishes its current request before it sees stop_, so this can take as long as one
// request. The lock is taken after the joins because the threads need it to record their last
// answer. A second call joins nothing and returns the same list.
std::vector<std::pair<std::string, std::string>> ReportBurst::Stop() {
  stop_ = true;
  for (auto& t : posters_) t.join();
  posters_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  return acked_;
}

}  // namespace velmora::testing
