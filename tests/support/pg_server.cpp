// A PostgreSQL server for tests.
#include "support/pg_server.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/format.h"

namespace velmora::testing {

namespace {

// The first path that can be executed wins; an empty result is how the constructor learns that a
// program is absent.
std::string pgBin(const std::string& name) {
  return FindProgram(
      {"/usr/local/bin/" + name, "/usr/lib/postgresql/15/bin/" + name, "/usr/bin/" + name});
}

}  // namespace

std::string FindProgram(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (::access(n.c_str(), X_OK) == 0) return n;
  }
  return "";
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // The socket is closed before returning, so the number is not reserved; 0 means bind or
    // getsockname failed.
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Each failure sets why_ and returns with ok_ still false. dir_ and running_ are set as soon as
// there is something to undo, so the destructor also cleans up when a later step fails, for
// example createdb with the server already up.
PgServer::PgServer() {
  const std::string initdb = pgBin("initdb"), pgctl = pgBin("pg_ctl");
  if (initdb.empty() || pgctl.empty() || pgBin("postgres").empty()) {
    why_ = "PostgreSQL server programs (initdb, pg_ctl, postgres) not found";
    return;
  }
  if (::geteuid() == 0) {
    for (const char* u : {"postgres", "nobody"}) {
      if (passwd* pw = ::getpwnam(u)) {
        // Becomes a prefix such as {runuser, -u, postgres, --} that run() puts before its command;
        // it stays empty for an ordinary user.
        runAs_ = {FindProgram({"/usr/sbin/runuser", "/sbin/runuser"}), "-u", u, "--"};
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        break;
      }
    }
    if (runAs_.empty() || runAs_[0].empty()) {
      why_ = "running as root without runuser or an unprivileged user for PostgreSQL";
      return;
    }
  }
  char tmpl[] = "/tmp/velmora-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    why_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;
  // mkdtemp leaves the folder to root with mode 0700; without the chown, initdb running as uid_
  // could not create data in it.
  if (::geteuid() == 0 && ::chown(dir_.c_str(), uid_, gid_) != 0) {
    why_ = "cannot hand the folder to the PostgreSQL user";
    return;
  }
  port_ = FreeLoopbackPort();
  auto init = run(
      {initdb, "-D", dir_ + "/data", "-U", "velmora", "--auth=trust", "-E", "UTF8", "--no-sync"});
  if (init.code != 0) {
    why_ = "initdb failed: " + init.err;
    return;
  }
  // -w waits until the server takes connections, which createdb below needs. -l sends its output
  // to a file: RunProcess reads until both pipes close, and a server that inherited them would
  // hold it up.
  auto start = run({pgctl, "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "30", "-o",
                    Format("-p %d -k %s -c listen_addresses=127.0.0.1 -c max_connections=60", port_,
                           dir_.c_str()),
                    "start"});
  if (start.code != 0) {
    why_ = "pg_ctl start failed: " + start.out + start.err;
    return;
  }
  running_ = true;
  // A plain client over TCP, so it needs no runAs_ prefix.
  auto made = RunProcess({pgBin("createdb"), "-h", "127.0.0.1", "-p", std::to_string(port_), "-U",
                          "velmora", "velmora"});
  if (made.code != 0) {
    why_ = "createdb failed: " + made.err;
    return;
  }
  ok_ = true;
}

PgServer::~PgServer() {
  // An immediate stop skips the orderly shutdown, as the data is deleted next; -w keeps the
  // removal from starting before the server is gone.
  if (running_) run({pgBin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string PgServer::uri() const {
  return Format("postgres://velmora@127.0.0.1:%d/velmora", port_);
}

int PgServer::Signal(int sig) {
  std::ifstream f(dir_ + "/data/postmaster.pid");
  pid_t main = 0;
  if (!(f >> main) || main <= 0) return 0;
  int n = ::kill(main, sig) == 0 ? 1 : 0;
  // Its children: every process whose parent is the postmaster.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one: "812 (postgres) S 790" gives state S and parent 790.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == main && ::kill(std::stoi(name), sig) == 0) ++n;
  }
  return n;
}

bool PgServer::Restart() {
  // Passes the same port again, so uri() stays valid after the restart.
  return run({pgBin("pg_ctl"), "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "30", "restart",
              "-l", dir_ + "/log", "-o",
              Format("-p %d -k %s -c listen_addresses=127.0.0.1 -c max_connections=60", port_,
                     dir_.c_str())})
             .code == 0;
}

ProcessResult PgServer::run(std::vector<std::string> argv) {
  argv.insert(argv.begin(), runAs_.begin(), runAs_.end());
  return RunProcess(argv, 60);
}

}  // namespace velmora::testing
