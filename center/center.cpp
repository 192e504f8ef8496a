// The center: its parts by subject, put together and started.
#include "center/center.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "center/accounts.h"
#include "center/downloads.h"
#include "center/http/limits.h"
#include "center/http/reply.h"
#include "center/http/routes.h"
#include "center/keeper.h"
#include "center/nodes.h"
#include "center/reports.h"
#include "center/store/store.h"

namespace velmora::center {

struct Center::Impl {
  Config cfg;
  std::shared_ptr<Store> store;  // reports, accounts: full sync
  // The registry and the rate-limit counters: commits not synced one by one
  // (the registry is rebuilt by announces, and a counter lost with the
  // machine's power costs nothing), so a limit check adds no disk sync.
  std::shared_ptr<Store> nodeStore;
  bool sharedStore = false;  // other processes write the store too
  std::unique_ptr<Limits> limits;
  std::unique_ptr<Nodes> nodes;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Reports> reports;
  std::unique_ptr<Router> router;
  std::unique_ptr<Keeper> keeper;
  std::unique_ptr<HttpServer> http;
};

namespace {

// Threads that draw report pages, apart from the handler threads: however
// many pages are asked for at once, at most this many are drawn (each
// bounded in time and bytes), and publishing, sign-in and announces keep
// every handler thread.
constexpr unsigned kPageThreads = 2;

// Folders the center relies on are checked now, not at the first sign-in
// or download.
Status checkFolders(const Config& cfg) {
  if (!cfg.mailDir.empty()) {
    std::string probe = cfg.mailDir + "/.probe-XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0)
      return Error::FromErrno("center: cannot write mail into --mail-dir " + cfg.mailDir, errno);
    ::close(fd);
    ::unlink(probe.c_str());
  }
  if (!cfg.dlDir.empty()) return CheckDownloadDir(cfg.dlDir);
  return Status::Ok();
}

Status openStores(const Config& cfg, Center::Impl* impl) {
  if (!cfg.dbUri.empty()) {
    // Each handler thread, page thread and the housekeeper can hold a
    // connection at once;
    // the event threads never touch the store.
    PgLimits limits;
    limits.connectSec = cfg.dbConnectTimeoutSec;
    limits.statementSec = cfg.dbTimeoutSec;
    auto st = Store::OpenPostgres(cfg.dbUri, cfg.handlerThreads + kPageThreads + 1, limits);
    if (!st.ok()) return st.error();
    impl->store = std::move(st).value();
    impl->nodeStore = impl->store;
    impl->sharedStore = true;
    return Status::Ok();
  }
  const std::string dbPath = cfg.dataDir + "/center.db";
  auto st = Store::Open(dbPath, true);
  if (!st.ok()) return st.error();
  // The database holds accounts and sign-in state: the service user's
  // only, also when an older version or a looser umask made it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string f = dbPath + suffix;
    if (::chmod(f.c_str(), 0600) != 0 && errno != ENOENT) {
      return Error::FromErrno("center: chmod " + f, errno);
    }
  }
  impl->store = std::move(st).value();
  auto nst = Store::Open(dbPath, false);
  if (!nst.ok()) return nst.error();
  impl->nodeStore = std::move(nst).value();
  return Status::Ok();
}

std::unique_ptr<Mailer> makeMailer(const Config& cfg) {
  if (!cfg.mailDir.empty()) {
    return DirMailer(cfg.mailDir,
                     cfg.smtp.from.empty() ? "velmora <noreply@localhost>" : cfg.smtp.from);
  }
  // Sign-ins never wait for the mail server: four senders work off a
  // queue, and the code is stored before the mail goes out.
  return QueuedMailer(SmtpMailer(cfg.smtp), 4, 1000);
}

Expected<HttpConfig> httpConfig(const Config& cfg) {
  HttpConfig hc;
  hc.host = cfg.listenHost;
  hc.port = cfg.listenPort;
  hc.maxBody = kMaxReport;
  hc.threads = cfg.threads;
  hc.handlerThreads = cfg.handlerThreads;
  hc.heavyThreads = kPageThreads;
  hc.maxConns = cfg.maxConns;
  hc.log = cfg.log;
  hc.perIpConns = cfg.maxConnsPerIp;
  hc.headTimeoutSec = cfg.headTimeoutSec;
  // Hand-off secrets and the ids of share links stay out of the log.
  hc.hiddenPrefixes = {"/h/", "/r/", "/api/reports/"};
  if (!cfg.tlsCert.empty()) {
    auto cert = readFile(cfg.tlsCert);
    if (!cert.ok()) return cert.error();
    auto key = readFile(cfg.tlsKey);
    if (!key.ok()) return key.error();
    hc.certPem = std::move(cert).value();
    hc.keyPem = std::move(key).value();
  }
  return hc;
}

}  // namespace

Center::Center(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Center::~Center() { Stop(); }

int Center::port() const { return impl_->http ? impl_->http->port() : 0; }

void Center::Stop() {
  if (impl_ && impl_->http) {
    impl_->http->Stop();
    impl_->http.reset();
  }
  if (impl_ && impl_->keeper) impl_->keeper->Stop();
}

Expected<std::unique_ptr<Center>> Center::Start(const Config& config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = config;
  const Config& cfg = impl->cfg;  // the parts keep references to it
  if (auto st = checkFolders(cfg); !st) return st.error();
  if (auto st = openStores(cfg, impl.get()); !st) return st.error();
  impl->limits = std::make_unique<Limits>(cfg, *impl->nodeStore);
  impl->nodes = std::make_unique<Nodes>(cfg, *impl->nodeStore, impl->sharedStore);
  if (auto st = impl->nodes->LoadKeys(); !st) return st.error();
  if (auto st = impl->nodes->Load(); !st) return st.error();
  impl->accounts = std::make_unique<Accounts>(cfg, *impl->store, *impl->nodeStore, *impl->limits,
                                              makeMailer(cfg));
  impl->reports = std::make_unique<Reports>(cfg, *impl->store, *impl->nodeStore, *impl->limits,
                                            *impl->accounts);
  impl->router =
      std::make_unique<Router>(Router::Parts{cfg, *impl->nodes, *impl->accounts, *impl->reports});
  auto hc = httpConfig(cfg);
  if (!hc.ok()) return hc.error();
  auto http = HttpServer::Start(*hc, impl->router->ServerHandlers());
  if (!http.ok()) return http.error();
  impl->http = std::move(http).value();
  impl->keeper = std::make_unique<Keeper>(cfg, *impl->store, *impl->nodes, impl->sharedStore);
  impl->keeper->Start();
  return std::unique_ptr<Center>(new Center(std::move(impl)));
}

}  // namespace velmora::center
