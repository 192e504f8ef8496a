// The node program at the edge of its resources and under a pushy TLS peer:
// no thread for a connection, no descriptor for one, and a request to
// renegotiate. Each test runs the real velmora-node as a child process and
// squeezes its limits from outside with prlimit(2).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "measure/measure.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace velmora::testing {
namespace {

int freePort() {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  return l.ok() ? l->port() : 0;
}

// The node on `port` of 127.0.0.1, its stderr joined to output(); `prefix`
// runs it through another program (setpriv).
std::unique_ptr<Child> startNode(int port, std::vector<std::string> extra = {},
                                 std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = std::move(prefix);
  for (const char* a : {VELMORA_NODE_BIN, "--id", "limits", "--listen", "127.0.0.1", "--tcp"}) {
    argv.push_back(a);
  }
  argv.push_back(std::to_string(port));
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(argv, true);
}

// A field of /proc/PID/status ("Threads"), or -1.
long procStatus(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Waits until the process runs at most `n` threads (its connection threads
// have ended, thread-exit cleanup included).
bool threadsDownTo(int pid, long n, Duration limit) {
  const TimePoint until = Clock::now() + limit;
  while (procStatus(pid, "Threads") > n) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Once its connection threads are gone, stops the node with SIGTERM; its
// exit status, and all it wrote in `out`.
int stopNode(Child& node, long idleThreads, std::string* out) {
  EXPECT_TRUE(threadsDownTo(node.pid(), idleThreads, seconds(5)));
  const int code = node.Stop(SIGTERM, 10);
  node.WaitFor("\x7f(end of output)", 2);  // reads on to the end
  *out = node.output();
  return code;
}

// User plus system CPU time the process has used, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  // From the state (field 3) on: utime is field 14, stime field 15.
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / sysconf(_SC_CLK_TCK);
}

// The lowest limit on descriptor numbers that leaves the process exactly
// `room` free ones (it may hold high numbers it inherited).
int limitLeaving(int pid, int room) {
  std::vector<bool> used;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const size_t fd = static_cast<size_t>(std::atoi(e->d_name));
    if (used.size() <= fd) used.resize(fd + 1);
    used[fd] = true;
  }
  closedir(d);
  int limit = 0;
  for (int free = 0; free < room; ++limit) {
    if (static_cast<size_t>(limit) >= used.size() || !used[limit]) ++free;
  }
  return limit;
}

bool setSoftLimit(int pid, int resource, rlim_t soft) {
  rlimit cur{};
  if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &cur) != 0) return false;
  rlimit next{soft, std::max(cur.rlim_max, soft)};
  return prlimit(pid, static_cast<__rlimit_resource>(resource), &next, nullptr) == 0;
}

int connectNow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Keeps `n` connections to `port` open for `dur`, opening a new one for each
// the node closes; returns how many it closed.
int flood(int port, int n, Duration dur) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(connectNow(port));
  int closed = 0;
  const TimePoint end = Clock::now() + dur;
  while (Clock::now() < end) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
    if (::poll(p.data(), p.size(), 20) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      char b;
      ssize_t got = ::recv(fds[i], &b, 1, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      ::close(fds[i]);
      ++closed;
      fds[i] = connectNow(port);
    }
  }
  for (int fd : fds) ::close(fd);
  return closed;
}

// When no thread can be started for a connection, that connection is closed
// and logged, and the node goes on serving once threads are free again.
TEST(NodeLimits, FailedThreadStartClosesTheConnectionAndServiceGoesOn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: RLIMIT_NPROC binds only a node run under another uid";
  }
  const char* setpriv = "/usr/bin/setpriv";
  const char* prlimitBin = "/usr/bin/prlimit";
  if (access(setpriv, X_OK) != 0 || access(prlimitBin, X_OK) != 0) {
    GTEST_SKIP() << "needs setpriv and prlimit (util-linux)";
  }
  // A uid no other process has, so the node's own threads are all it counts.
  const std::string uid = std::to_string(1900000000 + getpid() % 100000);
  const std::vector<std::string> asUid = {setpriv, "--reuid=" + uid, "--regid=" + uid,
                                          "--clear-groups", "--"};
  const int port = freePort();
  // How many threads an idle node runs (sanitizer runtimes add their own).
  long idleThreads = 0;
  {
    auto probe = startNode(port, {}, asUid);
    ASSERT_TRUE(probe->started());
    if (!probe->WaitFor("listening", 20)) {
      if (probe->output().find("failed to execute") != std::string::npos) {
        GTEST_SKIP() << "uid " << uid << " may not run the node binary: " << probe->output();
      }
      FAIL() << probe->output();
    }
    idleThreads = procStatus(probe->pid(), "Threads");
    ASSERT_GT(idleThreads, 0);
    ASSERT_EQ(probe->Stop(SIGTERM, 10), 0);
  }
  // Room for one connection thread.
  std::vector<std::string> limited = {prlimitBin, "--nproc=" + std::to_string(idleThreads + 1),
                                      "--"};
  limited.insert(limited.end(), asUid.begin(), asUid.end());
  auto node = startNode(port, {}, limited);
  ASSERT_TRUE(node->started());
  ASSERT_TRUE(node->WaitFor("listening", 20)) << node->output();

  // The first connection takes the one thread and holds it (silent until
  // closed); the second gets none.
  auto holder = DialTcp(Context::Background(), "127.0.0.1", port, seconds(2));
  ASSERT_TRUE(holder.ok());
  const TimePoint until = Clock::now() + seconds(3);
  while (procStatus(node->pid(), "Threads") <= idleThreads && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(procStatus(node->pid(), "Threads"), idleThreads + 1);
  auto second = DialTcp(Context::Background(), "127.0.0.1", port, seconds(2));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(ClosedWithin(**second, seconds(2)));
  EXPECT_TRUE(node->WaitFor("cannot start a connection thread", 5)) << node->output();

  // Its thread ends with the holder; then the node serves a test.
  (*holder)->Close();
  std::this_thread::sleep_for(milliseconds(200));
  auto r = QuickTest(port);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err << "\n" << node->output();
  EXPECT_GT(r.Bytes, 0);
  std::string out;
  EXPECT_EQ(stopNode(*node, idleThreads, &out), 0) << out;
}

// Out of descriptors with connections still arriving, the accept loop sheds
// them (with its spare descriptor) at a slow pace instead of spinning on a
// listener that stays readable; once the connections end it serves again.
TEST(NodeLimits, OutOfDescriptorsShedsAndPausesInsteadOfSpinning) {
  const int port = freePort();
  auto node = startNode(port);
  ASSERT_TRUE(node->started());
  ASSERT_TRUE(node->WaitFor("listening", 20)) << node->output();
  const long idle = procStatus(node->pid(), "Threads");
  // A probe first: the node answers before the squeeze, and (its thread
  // ended) a sanitizer runtime has made the first-time checks that need
  // descriptors of its own.
  auto warm = measure::Probe(Context::Background(), "127.0.0.1", port, "tcp", seconds(2));
  ASSERT_EQ(measure::Name(warm.Reach), "ok") << warm.Err;
  ASSERT_TRUE(threadsDownTo(node->pid(), idle, seconds(5)));
  // Room for a few connections, then EMFILE.
  const int limit = limitLeaving(node->pid(), 4);
  ASSERT_GT(limit, 3);
  ASSERT_TRUE(setSoftLimit(node->pid(), RLIMIT_NOFILE, static_cast<rlim_t>(limit)));

  const double before = cpuSeconds(node->pid());
  const Duration window = milliseconds(1500);
  const int shed = flood(port, 40, window);
  const double used = cpuSeconds(node->pid()) - before;
  // Spinning takes a whole core; the paced loop next to nothing.
  EXPECT_LT(used, 0.25 * Seconds(window)) << "node CPU " << used << " s";
  EXPECT_GE(shed, 5) << "connections past the descriptor limit were left hanging";
  // Paced, a few dozen go; unpaced, thousands (as fast as they come).
  EXPECT_LT(shed, 500) << "connections were shed without a pause";
  EXPECT_TRUE(node->WaitFor("out of file descriptors", 5)) << node->output();

  // The flood is over (its connections closed). The node works off what it
  // left queued, shedding while still short of descriptors; a probe that gets
  // through was queued after all of it. Then it serves a test.
  const TimePoint until = Clock::now() + seconds(10);
  measure::Result probe;
  do {
    probe = measure::Probe(Context::Background(), "127.0.0.1", port, "tcp", seconds(2));
  } while (measure::Name(probe.Reach) != "ok" && Clock::now() < until);
  ASSERT_EQ(measure::Name(probe.Reach), "ok") << probe.Err << "\n" << node->output();
  auto r = QuickTest(port);
  EXPECT_EQ(measure::Name(r.Reach), "ok") << r.Err << "\n" << node->output();
  EXPECT_GT(r.Bytes, 0);
  std::string out;
  EXPECT_EQ(stopNode(*node, idle, &out), 0) << out;
}

// A TLS 1.2 client that asks to renegotiate is refused (no_renegotiation),
// although both sides support secure renegotiation, and although the
// machine's OpenSSL configuration lets servers accept it.
TEST(NodeLimits, TlsRenegotiationIsRefused) {
  auto pki = MakeTestPki({"localhost"}, {"127.0.0.1"});
  const std::string conf = pki.dir + "/openssl.cnf";
  std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                         "system_default = defaults\n[defaults]\nOptions = ClientRenegotiation\n";
  const int port = freePort();
  ASSERT_EQ(setenv("OPENSSL_CONF", conf.c_str(), 1), 0);
  auto node = startNode(port, {"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  unsetenv("OPENSSL_CONF");
  ASSERT_TRUE(node->started());
  ASSERT_TRUE(node->WaitFor("listening", 20)) << node->output();
  const long idle = procStatus(node->pid(), "Threads");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), pki.caFile.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto conn = DialTcp(Context::Background(), "127.0.0.1", port, seconds(2));
  ASSERT_TRUE(conn.ok());
  const int fd = (*conn)->fd();
  // Plain blocking socket for OpenSSL, with a bound on every wait.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  ASSERT_TRUE(ssl);
  SSL_set_fd(ssl.get(), fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_version(ssl.get()), TLS1_2_VERSION);
  ASSERT_EQ(SSL_get_secure_renegotiation_support(ssl.get()), 1);

  ERR_clear_error();
  ASSERT_EQ(SSL_renegotiate(ssl.get()), 1);
  // The node reads the framed hello now, so it sees the new ClientHello.
  const int rc = SSL_do_handshake(ssl.get());
  EXPECT_NE(rc, 1) << "the node renegotiated";
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION)
      << ERR_reason_error_string(ERR_peek_error());
  ssl.reset();
  (*conn)->Close();
  std::string out;
  EXPECT_EQ(stopNode(*node, idle, &out), 0) << out;
}

}  // namespace
}  // namespace velmora::testing
