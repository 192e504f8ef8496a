// The PostgreSQL dialect: a small pool of libpq connections, every value
// sent as a parameter of a fixed statement ("?" becomes "$n"). Where several
// processes could race (migrations, rate limits, budgets, node ids), the
// transaction takes an advisory lock on what it counts.
#include <libpq-fe.h>

#include <algorithm>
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
  PgConn(PgDialect* pool, ConnPtr c) : pool_(pool), c_(std::move(c)) {}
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

  PgDialect* pool_;
  ConnPtr c_;
};

Expected<Rows> PgConn::send(const char* sql, const std::vector<Param>& params) {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(params.size());
  for (const Param& p : params) {
    texts.push_back(p.kind == Param::Kind::kInt ? std::to_string(p.i) : p.s);
    values.push_back(p.kind == Param::Kind::kNull ? nullptr : texts.back().c_str());
  }
  PGconn* c = c_.get();
  ResultPtr r(params.empty() ? PQexec(c, sql)
                             : PQexecParams(c, sql, static_cast<int>(params.size()), nullptr,
                                            values.data(), nullptr, nullptr, 0));
  if (!r) return pgError(c, "query");
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return Error::New("store: " + trimmed(PQresultErrorMessage(r.get())));
  }
  Rows out;
  const int rows = PQntuples(r.get()), cols = PQnfields(r.get());
  for (int i = 0; i < rows; ++i) {
    Rows::Row& row = out.rows.emplace_back();
    for (int j = 0; j < cols; ++j) {
      if (PQgetisnull(r.get(), i, j)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(r.get(), i, j),
                                     static_cast<size_t>(PQgetlength(r.get(), i, j))));
      }
    }
  }
  out.changed = std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
  return out;
}

// Up to `connections` connections to the database at uri, made on demand.
class PgDialect final : public store::Dialect {
 public:
  PgDialect(std::string uri, unsigned connections)
      : uri_(std::move(uri)), max_(std::max(1u, connections)) {}

  const store::Statements& statements() const override { return kStatements; }
  std::span<const char* const> migrations() const override { return kMigrations; }
  Expected<std::unique_ptr<Conn>> connect() override;
  void giveBack(ConnPtr c);

 private:
  const std::string uri_;
  const unsigned max_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<ConnPtr> idle_;  // guarded by mu_
  unsigned open_ = 0;          // connections made and not closed; guarded by mu_
};

PgConn::~PgConn() { pool_->giveBack(std::move(c_)); }

Expected<std::unique_ptr<Conn>> PgDialect::connect() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      return std::unique_ptr<Conn>(std::make_unique<PgConn>(this, std::move(c)));
    }
    ++open_;
  }
  ConnPtr c(PQconnectdb(uri_.c_str()));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    Error e = c ? pgError(c.get(), "connect") : Error::New("store: connect: out of memory");
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    freed_.notify_one();
    return e;
  }
  // Notices ("already exists, skipping") are no news for the log.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(this, std::move(c)));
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

Expected<std::unique_ptr<Store>> Store::OpenPostgres(const std::string& uri, unsigned connections) {
  return store::OpenStore(std::make_unique<PgDialect>(uri, connections));
}

}  // namespace velmora::center
