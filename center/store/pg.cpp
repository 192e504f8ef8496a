// The PostgreSQL dialect: a small pool of libpq connections, every value
// sent as a parameter of a fixed statement ("?" becomes "$n"). Where several
// processes could race (migrations, rate limits, budgets, node ids), the
// transaction takes an advisory lock on what it counts.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "center/store/dialect.h"

namespace velmora::center {

namespace {

using store::Conn;
using store::LockOn;
using store::Param;
using store::Rows;

struct ConnClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnClose>;
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

std::string trimmed(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

Error pgError(PGconn* c, const char* what) {
  return Error::New(Format("store: %s: %s", what, trimmed(PQerrorMessage(c)).c_str()));
}

// A failure of the connection itself: the database is away.
Error awayError(PGconn* c, const char* what) {
  return Error::WithCause(
      Format("store: %s: %s", what, c ? trimmed(PQerrorMessage(c)).c_str() : "out of memory"),
      kErrStoreUnavailable);
}

// The statement with its "?" placeholders numbered ("$1", "$2", ...). Our
// statements hold no "?" in a literal.
std::string numbered(const char* sql) {
  std::string out;
  int n = 0;
  for (const char* p = sql; *p; ++p) {
    if (*p == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += *p;
    }
  }
  return out;
}

// The same numbered steps as the SQLite store, in PostgreSQL's dialect.
const char* const kMigrations[] = {
    // 1: the first schema. Node ids are kept in lower case (ids are ASCII).
    R"(
CREATE TABLE nodes (
  id TEXT PRIMARY KEY,
  record TEXT NOT NULL,
  key_hash TEXT NOT NULL,
  last_seen BIGINT NOT NULL
);
CREATE TABLE accounts (
  id BIGSERIAL PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created BIGINT NOT NULL
);
CREATE TABLE reports (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  verdict_title TEXT NOT NULL,
  account BIGINT REFERENCES accounts(id),
  created BIGINT NOT NULL
);
CREATE INDEX reports_by_account ON reports(account, created);
CREATE TABLE codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires BIGINT NOT NULL,
  tries INTEGER NOT NULL
);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  account BIGINT NOT NULL REFERENCES accounts(id),
  label TEXT NOT NULL,
  created BIGINT NOT NULL
);
CREATE TABLE handoffs (
  hash TEXT PRIMARY KEY,
  account BIGINT NOT NULL REFERENCES accounts(id),
  expires BIGINT NOT NULL
);
CREATE TABLE sessions (
  hash TEXT PRIMARY KEY,
  account BIGINT NOT NULL REFERENCES accounts(id),
  expires BIGINT NOT NULL
);
)",
    // 2: token expiry, links and sessions tied to their token, report sizes,
    // shared rate-limit events.
    R"(
ALTER TABLE tokens ADD COLUMN expires BIGINT NOT NULL DEFAULT 0;
UPDATE tokens SET expires = (extract(epoch FROM now()) * 1000000000)::BIGINT
                            + 90::BIGINT * 86400 * 1000000000;
DELETE FROM handoffs;
DELETE FROM sessions;
ALTER TABLE handoffs ADD COLUMN token TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN token TEXT NOT NULL DEFAULT '';
CREATE INDEX sessions_by_token ON sessions(token);
ALTER TABLE reports ADD COLUMN size BIGINT NOT NULL DEFAULT 0;
UPDATE reports SET size = octet_length(body);
CREATE INDEX reports_anonymous ON reports(created) WHERE account IS NULL;
CREATE INDEX nodes_by_key ON nodes(key_hash);
CREATE TABLE rate_events (
  key TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX rate_events_by_key ON rate_events(key, at);
CREATE TABLE budgets (
  key TEXT NOT NULL,
  hour BIGINT NOT NULL,
  amount BIGINT NOT NULL,
  PRIMARY KEY (key, hour)
);
)",
    // 3: rate limits counted in time slots (a sixtieth of the window each)
    // instead of one row per event; the events of hour-long windows carry
    // over.
    R"(
CREATE TABLE rate_slots (
  key TEXT NOT NULL,
  width BIGINT NOT NULL,
  slot BIGINT NOT NULL,
  n BIGINT NOT NULL,
  last BIGINT NOT NULL,
  PRIMARY KEY (key, width, slot)
);
INSERT INTO rate_slots (key, width, slot, n, last)
  SELECT key, 60000000000, at / 60000000000, count(*), max(at) FROM rate_events
  GROUP BY key, at / 60000000000;
DROP TABLE rate_events;
)",
};

constexpr store::Statements kStatements = {
    // Ids are kept in lower case (ids are ASCII).
    .nodeOwner = "SELECT key_hash FROM nodes WHERE id = lower(?)",
    .nodeUpsert =
        "INSERT INTO nodes (id, record, key_hash, last_seen) "
        "VALUES (lower(?), ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
        "record = excluded.record, key_hash = excluded.key_hash, "
        "last_seen = excluded.last_seen",
    .codeForCheck = "SELECT code_hash, expires, tries FROM codes WHERE email = ? FOR UPDATE",
};

// The advisory lock of each kind of key: one number for the migrations,
// and a hash space of its own per kind of key.
const char* lockSql(LockOn space) {
  switch (space) {
    case LockOn::kMigration:
      return "SELECT pg_advisory_xact_lock(7402019)";
    case LockOn::kNode:
      return "SELECT pg_advisory_xact_lock(hashtextextended(lower($1), 0))";
    case LockOn::kRateKey:
      return "SELECT pg_advisory_xact_lock(hashtextextended($1, 1))";
    case LockOn::kBudgetKey:
      return "SELECT pg_advisory_xact_lock(hashtextextended($1, 2))";
  }
  return "";
}

class PgDialect;

// A connection of the pool for one call, returned at its end (closed
// instead when it broke, so that the next call connects afresh).
class PgConn final : public Conn {
 public:
  PgConn(PgDialect* pool, ConnPtr c, bool pooled)
      : pool_(pool), c_(std::move(c)), pooled_(pooled) {}
  ~PgConn() override;

  Expected<Rows> run(const char* sql, const std::vector<Param>& params) override {
    return send(numbered(sql).c_str(), params);
  }
  Status script(const char* sql) override { return status(send(sql, {})); }
  Status begin() override { return status(send("BEGIN", {})); }
  Status commit() override { return status(send("COMMIT", {})); }
  void rollback() override { send("ROLLBACK", {}).ok(); }
  Status lock(LockOn space, const std::string& key) override {
    return status(space == LockOn::kMigration ? send(lockSql(space), {})
                                              : send(lockSql(space), {key}));
  }

 private:
  static Status status(const Expected<Rows>& r) { return r.ok() ? Status::Ok() : r.error(); }
  // Text-format parameters; without any, the text may hold several
  // statements.
  Expected<Rows> send(const char* sql, const std::vector<Param>& params);
  // Sends one statement and waits for its answer until the statement limit;
  // sent: whether any of it may have reached the server.
  Expected<Rows> once(const char* sql, const std::vector<const char*>& values, bool* sent);

  PgDialect* pool_;
  ConnPtr c_;
  bool pooled_;  // taken from the pool: it may have broken while idle
  bool used_ = false;
};

// Up to `connections` connections to the database at uri, made on demand.
class PgDialect final : public store::Dialect {
 public:
  PgDialect(std::string uri, unsigned connections, const PgLimits& limits)
      : uri_(std::move(uri)), max_(std::max(1u, connections)), limits_(limits) {}

  const store::Statements& statements() const override { return kStatements; }
  std::span<const char* const> migrations() const override { return kMigrations; }
  Expected<std::unique_ptr<Conn>> connect() override;
  void giveBack(ConnPtr c);
  // A new connection, set up: time-outs, keepalives, non-blocking sends.
  Expected<ConnPtr> open();
  const PgLimits& limits() const { return limits_; }

 private:
  const std::string uri_;
  const unsigned max_;
  const PgLimits limits_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<ConnPtr> idle_;  // guarded by mu_
  unsigned open_ = 0;          // connections made and not closed; guarded by mu_
};

Expected<Rows> PgConn::send(const char* sql, const std::vector<Param>& params) {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(params.size());
  for (const Param& p : params) {
    texts.push_back(p.kind == Param::Kind::kInt ? std::to_string(p.i) : p.s);
    values.push_back(p.kind == Param::Kind::kNull ? nullptr : texts.back().c_str());
  }
  if (!c_) return Error::WithCause("store: the connection was closed", kErrStoreUnavailable);
  bool sent = false;
  auto r = once(sql, values, &sent);
  // A pooled connection that broke while idle (the server restarted) and
  // failed before any of the call's first statement left: made afresh and
  // the statement sent again, so the request does not fail for it.
  if (!r.ok() && !sent && pooled_ && !used_ && PQstatus(c_.get()) != CONNECTION_OK) {
    auto fresh = pool_->open();
    if (!fresh.ok()) return fresh.error();
    c_ = std::move(fresh).value();
    r = once(sql, values, &sent);
  }
  used_ = true;
  return r;
}

Expected<Rows> PgConn::once(const char* sql, const std::vector<const char*>& values, bool* sent) {
  PGconn* c = c_.get();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(pool_->limits().statementSec);
  // Waits until the socket is ready for `events` or the deadline passes.
  auto wait = [&](short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{PQsocket(c), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // let libpq see the failure
    }
  };
  // The connection is given up on (never returned to the pool) when it
  // did not answer in time: a frozen server leaves it in an unknown state.
  auto tooSlow = [&]() -> Error {
    c_.reset();
    return Error::WithCause(
        Format("store: the database did not answer within %d s", pool_->limits().statementSec),
        Error::WithCause("database time-out", kErrStoreUnavailable));
  };
  const int ok = values.empty() ? PQsendQuery(c, sql)
                                : PQsendQueryParams(c, sql, static_cast<int>(values.size()),
                                                    nullptr, values.data(), nullptr, nullptr, 0);
  if (!ok) {
    *sent = false;
    return awayError(c, "query");
  }
  *sent = true;
  for (;;) {
    const int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) return awayError(c, "query");
    if (!wait(POLLIN | POLLOUT)) return tooSlow();
    if (!PQconsumeInput(c)) return awayError(c, "query");
  }
  // Every result of the text (a script has one per statement): the first
  // error, else the last result.
  ResultPtr last;
  std::optional<Error> failed;
  for (;;) {
    while (PQisBusy(c)) {
      if (!wait(POLLIN)) return tooSlow();
      if (!PQconsumeInput(c)) return awayError(c, "query");
    }
    ResultPtr r(PQgetResult(c));
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !failed) {
      failed = PQstatus(c) != CONNECTION_OK
                   ? awayError(c, "query")
                   : Error::New("store: " + trimmed(PQresultErrorMessage(r.get())));
    }
    last = std::move(r);
  }
  if (failed) return *failed;
  if (!last) return awayError(c, "query");
  Rows out;
  const int rows = PQntuples(last.get()), cols = PQnfields(last.get());
  for (int i = 0; i < rows; ++i) {
    Rows::Row& row = out.rows.emplace_back();
    for (int j = 0; j < cols; ++j) {
      if (PQgetisnull(last.get(), i, j)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(last.get(), i, j),
                                     static_cast<size_t>(PQgetlength(last.get(), i, j))));
      }
    }
  }
  out.changed = std::strtoll(PQcmdTuples(last.get()), nullptr, 10);
  return out;
}

PgConn::~PgConn() { pool_->giveBack(std::move(c_)); }

namespace {

// Whether an idle connection still stands: a server that restarted or
// ended it has closed the socket or sent its farewell, which reads now.
bool stillUp(PGconn* c) {
  // The farewell and the end of the stream may take one read each.
  for (int i = 0; i < 4 && PQstatus(c) == CONNECTION_OK; ++i) {
    pollfd p{PQsocket(c), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(c)) return false;
  }
  return PQstatus(c) == CONNECTION_OK && !PQisBusy(c);
}

}  // namespace

Expected<ConnPtr> PgDialect::open() {
  // The URI's own settings win over these defaults (libpq takes the last
  // value given, and the URI comes last).
  const std::string connectTimeout = std::to_string(limits_.connectSec);
  const std::string idle = std::to_string(limits_.keepaliveIdleSec);
  const std::string interval = std::to_string(limits_.keepaliveIntervalSec);
  const std::string count = std::to_string(limits_.keepaliveCount);
  // Unacknowledged data is given up on after the statement limit too.
  const std::string userTimeout = std::to_string(limits_.statementSec * 1000);
  // The server ends a statement that runs or waits on a lock too long; the
  // client gives up on a server that does not answer at all (a frozen one)
  // after the same time, in PgConn::once.
  const std::string options = Format("-c statement_timeout=%d -c lock_timeout=%d",
                                     limits_.statementSec * 1000, limits_.statementSec * 1000);
  const char* keys[] = {"connect_timeout",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "options",
                        "dbname",
                        nullptr};
  const char* values[] = {connectTimeout.c_str(), "1",           idle.c_str(),
                          interval.c_str(),       count.c_str(), userTimeout.c_str(),
                          options.c_str(),        uri_.c_str(),  nullptr};
  ConnPtr c(PQconnectdbParams(keys, values, 1));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) return awayError(c.get(), "connect");
  // Notices ("already exists, skipping") are no news for the log.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c.get(), 1) != 0) return pgError(c.get(), "connect");
  return c;
}

Expected<std::unique_ptr<Conn>> PgDialect::connect() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    while (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      if (stillUp(c.get())) {
        return std::unique_ptr<Conn>(std::make_unique<PgConn>(this, std::move(c), true));
      }
      // Broken while idle: replaced by a fresh one below.
      --open_;
    }
    ++open_;
  }
  auto c = open();
  if (!c.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    freed_.notify_one();
    return c.error();
  }
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(this, std::move(c).value(), false));
}

void PgDialect::giveBack(ConnPtr c) {
  const bool good =
      PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE;
  if (!good) c.reset();
  std::lock_guard<std::mutex> lock(mu_);
  if (good) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  freed_.notify_one();
}

}  // namespace

Expected<std::unique_ptr<Store>> Store::OpenPostgres(const std::string& uri, unsigned connections,
                                                     const PgLimits& limits) {
  return store::OpenStore(std::make_unique<PgDialect>(uri, connections, limits));
}

}  // namespace velmora::center
