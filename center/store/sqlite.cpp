// The SQLite dialect: one connection under one lock, statements prepared and
// bound in place, every write transaction taken at once (BEGIN IMMEDIATE),
// and reports that arrive together committed together.
#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "center/store/dialect.h"

namespace velmora::center {

namespace {

using store::Conn;
using store::Param;
using store::Rows;

// The lock of every connection this process opens to one database file.
// Connections that took turns through SQLite's own file lock instead would
// wait in its busy handler, which sleeps between tries (up to 100 ms each):
// a post's rate-limit count waiting out another connection's commit would
// then take a whole sleep rather than the commit's time.
std::shared_ptr<std::mutex> fileLock(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;  // guarded by registryMu
  std::lock_guard<std::mutex> lock(registryMu);
  std::weak_ptr<std::mutex>& slot = registry[path];
  std::shared_ptr<std::mutex> mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

Error dbError(sqlite3* db, const char* what) {
  return Error::New(Format("store: %s: %s", what, sqlite3_errmsg(db)));
}

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::New(Format("store: %s", msg ? msg : "exec failed"));
    sqlite3_free(msg);
    return e;
  }
  return Status::Ok();
}

// A prepared statement, finalised on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Runs the statement with params to its end.
  Expected<Rows> run(const std::vector<Param>& params) {
    if (!s_) return dbError(db_, "prepare");
    for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + 1, params[i]);
    Rows out;
    const int cols = sqlite3_column_count(s_);
    for (;;) {
      const int rc = sqlite3_step(s_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return dbError(db_, "step");
      Rows::Row& row = out.rows.emplace_back();
      for (int c = 0; c < cols; ++c) row.push_back(column(c));
    }
    out.changed = sqlite3_changes(db_);
    return out;
  }

 private:
  void bind(int i, const Param& p) {
    switch (p.kind) {
      case Param::Kind::kNull:
        sqlite3_bind_null(s_, i);
        break;
      case Param::Kind::kInt:
        sqlite3_bind_int64(s_, i, p.i);
        break;
      case Param::Kind::kText:
        sqlite3_bind_text(s_, i, p.s.data(), static_cast<int>(p.s.size()), SQLITE_TRANSIENT);
        break;
    }
  }
  std::optional<std::string> column(int c) {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }

  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Numbered migrations; the store is at version N after running the first N.
// The PostgreSQL dialect runs the same steps in its own SQL.
const char* const kMigrations[] = {
    // 1: the first schema.
    R"(
CREATE TABLE nodes (
  id TEXT PRIMARY KEY COLLATE NOCASE,
  record TEXT NOT NULL,
  key_hash TEXT NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL
);
CREATE TABLE reports (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  verdict_title TEXT NOT NULL,
  account INTEGER REFERENCES accounts(id),
  created INTEGER NOT NULL
);
CREATE INDEX reports_by_account ON reports(account, created);
CREATE TABLE codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires INTEGER NOT NULL,
  tries INTEGER NOT NULL
);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(id),
  label TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE handoffs (
  hash TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL
);
CREATE TABLE sessions (
  hash TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL
);
)",
    // 2: tokens expire; links and sessions hang on the token that made them
    // (sessions from before cannot be tied to one and end); report sizes for
    // the anonymous quota; rate-limit events shared by every process.
    R"(
ALTER TABLE tokens ADD COLUMN expires INTEGER NOT NULL DEFAULT 0;
UPDATE tokens SET expires = CAST(strftime('%s', 'now') AS INTEGER) * 1000000000
                            + 90 * 86400 * 1000000000;
DELETE FROM handoffs;
DELETE FROM sessions;
ALTER TABLE handoffs ADD COLUMN token TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN token TEXT NOT NULL DEFAULT '';
CREATE INDEX sessions_by_token ON sessions(token);
ALTER TABLE reports ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
UPDATE reports SET size = length(CAST(body AS BLOB));
CREATE INDEX reports_anonymous ON reports(created) WHERE account IS NULL;
CREATE INDEX nodes_by_key ON nodes(key_hash);
CREATE TABLE rate_events (
  key TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX rate_events_by_key ON rate_events(key, at);
CREATE TABLE budgets (
  key TEXT NOT NULL,
  hour INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  PRIMARY KEY (key, hour)
);
)",
    // 3: rate limits counted in time slots (a sixtieth of the window each)
    // instead of one row per event; the events of hour-long windows carry
    // over.
    R"(
CREATE TABLE rate_slots (
  key TEXT NOT NULL,
  width INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  n INTEGER NOT NULL,
  last INTEGER NOT NULL,
  PRIMARY KEY (key, width, slot)
);
INSERT INTO rate_slots (key, width, slot, n, last)
  SELECT key, 60000000000, at / 60000000000, count(*), max(at) FROM rate_events
  GROUP BY key, at / 60000000000;
DROP TABLE rate_events;
)",
};

constexpr store::Statements kStatements = {
    // Ids compare ignoring case (the column's collation); an announce keeps
    // the id as last written.
    .nodeOwner = "SELECT key_hash FROM nodes WHERE id = ?",
    .nodeUpsert =
        "INSERT INTO nodes (id, record, key_hash, last_seen) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET id = excluded.id, record = excluded.record, "
        "key_hash = excluded.key_hash, last_seen = excluded.last_seen",
    // The write transaction already holds the whole file.
    .codeForCheck = "SELECT code_hash, expires, tries FROM codes WHERE email = ?",
};

// The connection for one call, held under the file lock until it ends.
class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, std::mutex& mu) : lock_(mu), db_(db) {}

  Expected<Rows> run(const char* sql, const std::vector<Param>& params) override {
    return Stmt(db_, sql).run(params);
  }
  Status script(const char* sql) override { return exec(db_, sql); }
  // One writer at a time, across processes too.
  Status begin() override { return exec(db_, "BEGIN IMMEDIATE"); }
  Status commit() override { return exec(db_, "COMMIT"); }
  void rollback() override { exec(db_, "ROLLBACK").ok(); }
  // The write transaction holds the whole file: no key needs a lock of its own.
  Status lock(store::LockOn, const std::string&) override { return Status::Ok(); }

  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  std::lock_guard<std::mutex> lock_;
  sqlite3* db_;
};

// One connection, every call under one lock. Several stores may share one
// file; those of one process share the lock too (fileLock), other
// processes go through SQLite's WAL locking.
class SqliteDialect final : public store::Dialect {
 public:
  SqliteDialect(sqlite3* db, std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), db_(db) {}
  ~SqliteDialect() override { sqlite3_close(db_); }

  const store::Statements& statements() const override { return kStatements; }
  std::span<const char* const> migrations() const override { return kMigrations; }
  Expected<std::unique_ptr<Conn>> connect() override {
    return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db_, *mu_));
  }
  Status putReport(const std::function<Status(Conn&)>& insert) override;

 private:
  // A report waiting for the commit that stores it.
  struct Pending {
    const std::function<Status(Conn&)>& insert;
    Status status;
    bool done = false;
  };
  void write(const std::vector<Pending*>& batch);

  // Shared with the process's other connections to the same file.
  const std::shared_ptr<std::mutex> mu_;
  sqlite3* const db_;  // used under *mu_

  // Group commit of reports: a poster that finds no commit under way writes
  // every waiting report in one transaction, so posts that arrive together
  // share one sync, and none is answered before its commit is on disk.
  std::mutex batchMu_;
  std::condition_variable batchDone_;
  std::vector<Pending*> waiting_;  // guarded by batchMu_
  bool writing_ = false;           // guarded by batchMu_
};

Status SqliteDialect::putReport(const std::function<Status(Conn&)>& insert) {
  Pending mine{insert, Status::Ok()};
  std::unique_lock<std::mutex> lock(batchMu_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      batchDone_.wait(lock);
      continue;
    }
    // No commit under way: this poster writes everything that waits,
    // its own report among it.
    writing_ = true;
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    lock.unlock();
    write(batch);
    lock.lock();
    for (Pending* p : batch) p->done = true;
    writing_ = false;
    batchDone_.notify_all();
  }
  return mine.status;
}

void SqliteDialect::write(const std::vector<Pending*>& batch) {
  SqliteConn c(db_, *mu_);
  if (auto st = c.begin(); !st) {
    for (Pending* p : batch) p->status = st;
    return;
  }
  for (Pending* p : batch) {
    // A failed insert (a taken id) undoes that statement only; the others
    // of the batch go on.
    p->status = p->insert(c);
    if (!p->status && !c.inTransaction()) break;  // the transaction is gone
  }
  // An I/O error can end the whole transaction early: then nothing of the
  // batch is stored, whatever each insert answered.
  Status st = c.inTransaction() ? c.commit() : Error::New("store: the transaction was rolled back");
  if (!st) {
    if (c.inTransaction()) c.rollback();
    for (Pending* p : batch) {
      if (p->status) p->status = st;
    }
  }
}

}  // namespace

Expected<std::unique_ptr<Store>> Store::Open(const std::string& path, bool durable) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::New(
        Format("store: open %s: %s", path.c_str(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  auto d = std::make_unique<SqliteDialect>(db, fileLock(path));
  sqlite3_busy_timeout(db, 5000);
  // WAL; with a full sync on commit an answered write is on disk.
  for (const char* pragma : {"PRAGMA journal_mode=WAL",
                             durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON"}) {
    if (auto st = exec(db, pragma); !st) return st.error();
  }
  auto mode = Stmt(db, "PRAGMA journal_mode").run({});
  if (!mode.ok()) return mode.error();
  if (mode->size() == 0 || mode->text(0, 0) != "wal") {
    return Error::New("store: the database refuses WAL mode");
  }
  return store::OpenStore(std::move(d));
}

}  // namespace velmora::center
