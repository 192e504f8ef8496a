// SQLite store: RAII statements with bound parameters, numbered migrations.
#include "center/store.h"

#include "base/format.h"
#include "center/secrets.h"

namespace velmora::center {

namespace {

Error dbError(sqlite3* db, const char* what) {
  return Error::New(Format("store: %s: %s", what, sqlite3_errmsg(db)));
}

// A prepared statement, finalised on destruction. Bind indexes start at 1.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindNull(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // True with a row, false when done; an error otherwise.
  Expected<bool> step() {
    if (!s_) return dbError(db_, "prepare");
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return dbError(db_, "step");
  }
  Status run() {
    auto r = step();
    if (!r.ok()) return r.error();
    return Status::Ok();
  }
  int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  std::string text(int c) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  bool isNull(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::New(Format("store: %s", msg ? msg : "exec failed"));
    sqlite3_free(msg);
    return e;
  }
  return Status::Ok();
}

// A transaction rolled back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) { began_ = exec(db, "BEGIN IMMEDIATE").ok(); }
  ~Tx() {
    if (began_ && !done_) exec(db_, "ROLLBACK").ok();
  }
  bool began() const { return began_; }
  Status commit() {
    done_ = true;
    return exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

// Numbered migrations; the store is at version N after running the first N.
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
};

}  // namespace

Expected<std::unique_ptr<Store>> Store::Open(const std::string& path, bool durable) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::New(Format("store: open %s: %s", path.c_str(),
                                db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  std::unique_ptr<Store> s(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  // WAL; with a full sync on commit an answered write is on disk.
  for (const char* pragma : {"PRAGMA journal_mode=WAL",
                             durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON"}) {
    if (auto st = exec(db, pragma); !st) return st.error();
  }
  {
    Stmt q(db, "PRAGMA journal_mode");
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (q.text(0) != "wal") return Error::New("store: the database refuses WAL mode");
  }
  if (auto st = s->migrate(); !st) return st.error();
  return s;
}

Store::~Store() { sqlite3_close(db_); }

Status Store::migrate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = exec(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      !st) {
    return st;
  }
  int64_t have = 0;
  {
    Stmt q(db_, "SELECT version FROM schema_version");
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (*r) {
      have = q.i64(0);
    } else if (auto st = Stmt(db_, "INSERT INTO schema_version (version) VALUES (0)").run(); !st) {
      return st;
    }
  }
  const int64_t want = static_cast<int64_t>(std::size(kMigrations));
  if (have > want) {
    return Error::New(Format("store: database schema %lld is newer than this program (%lld)",
                             static_cast<long long>(have), static_cast<long long>(want)));
  }
  for (int64_t v = have; v < want; ++v) {
    Tx tx(db_);
    if (!tx.began()) return dbError(db_, "begin migration");
    if (auto st = exec(db_, kMigrations[v]); !st) return st;
    if (auto st = Stmt(db_, "UPDATE schema_version SET version = ?").bind(1, v + 1).run(); !st) {
      return st;
    }
    if (auto st = tx.commit(); !st) return st;
  }
  return Status::Ok();
}

int Store::schemaVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT version FROM schema_version");
  auto r = q.step();
  return r.ok() && *r ? static_cast<int>(q.i64(0)) : -1;
}

Expected<std::vector<StoredNode>> Store::LoadNodes() {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT record, key_hash, last_seen FROM nodes ORDER BY id");
  std::vector<StoredNode> out;
  for (;;) {
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    report::Json j = report::Json::parse(q.text(0), nullptr, false);
    auto n = report::NodeFromJson(j);
    if (!n.ok()) continue;  // a damaged row hides that node until it announces again
    n->LastSeen = SysTime(std::chrono::nanoseconds(q.i64(2)));
    out.push_back({std::move(n).value(), q.text(1)});
  }
  return out;
}

Status Store::PutNode(const report::Node& n, const std::string& keyHash) {
  report::Node rec = n;
  UnixNs seen = n.LastSeen ? n.LastSeen->time_since_epoch().count() : 0;
  rec.LastSeen.reset();
  std::lock_guard<std::mutex> lock(mu_);
  return Stmt(db_,
              "INSERT INTO nodes (id, record, key_hash, last_seen) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(id) DO UPDATE SET id = excluded.id, record = excluded.record, "
              "key_hash = excluded.key_hash, last_seen = excluded.last_seen")
      .bind(1, rec.ID)
      .bind(2, report::ToJson(rec).dump())
      .bind(3, keyHash)
      .bind(4, seen)
      .run();
}

Status Store::PutReport(const std::string& id, const std::string& body, const std::string& title,
                        const std::string& kind, const std::string& verdictTitle,
                        std::optional<int64_t> account, UnixNs created) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_,
         "INSERT INTO reports (id, body, title, kind, verdict_title, account, created) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, id).bind(2, body).bind(3, title).bind(4, kind).bind(5, verdictTitle).bind(7, created);
  if (account) {
    q.bind(6, *account);
  } else {
    q.bindNull(6);
  }
  return q.run();
}

Expected<std::optional<std::string>> Store::GetReport(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, "SELECT body FROM reports WHERE id = ?");
  q.bind(1, id);
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(q.text(0));
}

Expected<std::vector<ReportEntry>> Store::ReportsOf(int64_t account, int limit) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_,
         "SELECT id, title, kind, verdict_title, created FROM reports WHERE account = ? "
         "ORDER BY created DESC LIMIT ?");
  q.bind(1, account).bind(2, limit);
  std::vector<ReportEntry> out;
  for (;;) {
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.i64(4)});
  }
  return out;
}

Status Store::PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                      int tries) {
  std::lock_guard<std::mutex> lock(mu_);
  return Stmt(db_,
              "INSERT INTO codes (email, code_hash, expires, tries) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, "
              "expires = excluded.expires, tries = excluded.tries")
      .bind(1, email)
      .bind(2, codeHash)
      .bind(3, expires)
      .bind(4, tries)
      .run();
}

Status Store::DeleteCode(const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  return Stmt(db_, "DELETE FROM codes WHERE email = ?").bind(1, email).run();
}

Expected<CodeCheck> Store::CheckCode(const std::string& email, const std::string& codeHash,
                                     UnixNs now) {
  std::lock_guard<std::mutex> lock(mu_);
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  Stmt q(db_, "SELECT code_hash, expires, tries FROM codes WHERE email = ?");
  q.bind(1, email);
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return CodeCheck::kNone;
  const std::string want = q.text(0);
  const UnixNs expires = q.i64(1);
  const int64_t tries = q.i64(2);
  CodeCheck out;
  if (now >= expires) {
    out = CodeCheck::kExpired;
  } else if (tries <= 0) {
    out = CodeCheck::kSpent;
  } else if (SameSecret(want, codeHash)) {
    out = CodeCheck::kOk;
  } else {
    out = tries > 1 ? CodeCheck::kWrong : CodeCheck::kSpent;
  }
  Status st;
  if (out == CodeCheck::kWrong) {
    st = Stmt(db_, "UPDATE codes SET tries = tries - 1 WHERE email = ?").bind(1, email).run();
  } else {
    st = Stmt(db_, "DELETE FROM codes WHERE email = ?").bind(1, email).run();
  }
  if (!st) return st.error();
  if (auto c = tx.commit(); !c) return c.error();
  return out;
}

Expected<Account> Store::AccountFor(const std::string& email, UnixNs now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = Stmt(db_, "INSERT INTO accounts (email, created) VALUES (?, ?) "
                          "ON CONFLICT(email) DO NOTHING")
                    .bind(1, email)
                    .bind(2, now)
                    .run();
      !st) {
    return st.error();
  }
  Stmt q(db_, "SELECT id, email FROM accounts WHERE email = ?");
  q.bind(1, email);
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return Error::New("store: account vanished");
  return Account{q.i64(0), q.text(1)};
}

Status Store::PutToken(const std::string& tokenHash, int64_t account, const std::string& label,
                       UnixNs now) {
  std::lock_guard<std::mutex> lock(mu_);
  return Stmt(db_, "INSERT INTO tokens (hash, account, label, created) VALUES (?, ?, ?, ?)")
      .bind(1, tokenHash)
      .bind(2, account)
      .bind(3, label)
      .bind(4, now)
      .run();
}

namespace {

Expected<std::optional<Account>> oneAccount(Stmt& q) {
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<Account>();
  return std::optional<Account>(Account{q.i64(0), q.text(1)});
}

}  // namespace

Expected<std::optional<Account>> Store::TokenAccount(const std::string& tokenHash) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_,
         "SELECT accounts.id, accounts.email FROM tokens JOIN accounts ON accounts.id = "
         "tokens.account WHERE tokens.hash = ?");
  q.bind(1, tokenHash);
  return oneAccount(q);
}

Expected<bool> Store::DeleteToken(const std::string& tokenHash) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = Stmt(db_, "DELETE FROM tokens WHERE hash = ?").bind(1, tokenHash).run(); !st) {
    return st.error();
  }
  return sqlite3_changes(db_) > 0;
}

Status Store::PutHandoff(const std::string& hash, int64_t account, UnixNs expires) {
  std::lock_guard<std::mutex> lock(mu_);
  // Spent and stale links go as new ones come.
  Stmt(db_, "DELETE FROM handoffs WHERE expires < ?").bind(1, expires - 3'600'000'000'000).run().ok();
  return Stmt(db_, "INSERT INTO handoffs (hash, account, expires) VALUES (?, ?, ?)")
      .bind(1, hash)
      .bind(2, account)
      .bind(3, expires)
      .run();
}

Expected<std::optional<int64_t>> Store::TakeHandoff(const std::string& hash, UnixNs now) {
  std::lock_guard<std::mutex> lock(mu_);
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  Stmt q(db_, "SELECT account, expires FROM handoffs WHERE hash = ?");
  q.bind(1, hash);
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<int64_t>();
  const int64_t account = q.i64(0);
  const bool live = now < q.i64(1);
  if (auto st = Stmt(db_, "DELETE FROM handoffs WHERE hash = ?").bind(1, hash).run(); !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return live ? std::optional<int64_t>(account) : std::optional<int64_t>();
}

Status Store::PutSession(const std::string& hash, int64_t account, UnixNs expires) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt(db_, "DELETE FROM sessions WHERE expires < ?").bind(1, expires - 60LL * 86400 * 1'000'000'000).run().ok();
  return Stmt(db_, "INSERT INTO sessions (hash, account, expires) VALUES (?, ?, ?)")
      .bind(1, hash)
      .bind(2, account)
      .bind(3, expires)
      .run();
}

Expected<std::optional<Account>> Store::SessionAccount(const std::string& hash, UnixNs now) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_,
         "SELECT accounts.id, accounts.email FROM sessions JOIN accounts ON accounts.id = "
         "sessions.account WHERE sessions.hash = ? AND sessions.expires > ?");
  q.bind(1, hash).bind(2, now);
  return oneAccount(q);
}

}  // namespace velmora::center
