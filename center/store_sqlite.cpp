// The SQLite store: RAII statements with bound parameters, numbered
// migrations, one connection under one lock.
#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "center/store.h"
#include "center/store_detail.h"

namespace velmora::center {

namespace {

// The lock of every connection this process opens to one database file.
// Connections that took turns through SQLite's own file lock instead would
// wait in its busy handler, which sleeps between tries (up to 100 ms each):
// a post's rate-limit count waiting out another connection's commit would
// then take a whole sleep rather than the commit's time.
std::shared_ptr<std::mutex> fileLock(const std::string& path) {
  // Function-local statics are built once, on first use, and registryMu then guards lookups from
  // stores opened on different threads.
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;  // guarded by registryMu
  std::lock_guard<std::mutex> lock(registryMu);
  std::weak_ptr<std::mutex>& slot = registry[path];
  // The registry holds weak pointers, so it does not keep a lock alive by itself. lock() yields
  // null both for a path seen for the first time and for one whose stores have gone; either way a
  // fresh mutex goes into the slot. While one store lives, later opens of the same path get its
  // mutex.
  std::shared_ptr<std::mutex> mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

// sqlite3_errmsg describes the latest call on the connection, so build the error right after the
// failure, with the store's lock still held; another call in between would replace the message.
Error dbError(sqlite3* db, const char* what) {
  return Error::New(Format("store: %s: %s", what, sqlite3_errmsg(db)));
}

// A prepared statement, finalised on destruction. Bind indexes start at 1.
class Stmt {
 public:
  // A failed prepare leaves s_ null and is reported by step(), so call sites can chain bind() and
  // run() on a temporary and check one result at the end.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // Finalising a null statement does nothing, so this also fits a statement that failed to
  // prepare. It has to happen before sqlite3_close, which refuses a connection with open
  // statements.
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the string may die before step() runs.
    // The explicit length keeps embedded zero bytes, and an empty string is bound as empty text
    // rather than NULL, which the NOT NULL columns would reject.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindNull(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // True with a row, false when done; an error otherwise.
  Expected<bool> step() {
    // Errors of the constructor surface here; the text comes from the connection, not from the
    // statement.
    if (!s_) return dbError(db_, "prepare");
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return dbError(db_, "step");
  }
  // Ready to run again with new bindings.
  void reset() {
    // SQLite refuses new bindings on a statement that is still mid-run, so the reset comes first.
    // Clearing then sets the parameters back to NULL, so a value from the previous row cannot leak
    // into the next.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // For statements whose rows do not matter: a returned row and plain completion both count as
  // success.
  Status run() {
    auto r = step();
    if (!r.ok()) return r.error();
    return Status::Ok();
  }
  int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  std::string text(int c) {
    // The text is fetched before its length, because the fetch may convert the value and
    // column_bytes must measure the converted form. The copy is needed since SQLite's pointer dies
    // at the next step or finalise. NULL comes back as an empty string; use isNull() where the
    // difference counts.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  bool isNull(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Runs a string of one or more statements separated by semicolons, which is how a whole migration
// script goes through in one call. It stops at the first statement that fails; undoing the earlier
// ones is up to a surrounding Tx.
Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied into the error before being freed.
    Error e = Error::New(Format("store: %s", msg ? msg : "exec failed"));
    sqlite3_free(msg);
    return e;
  }
  return Status::Ok();
}

// A transaction rolled back unless committed.
class Tx {
 public:
  // IMMEDIATE takes the write lock at the start, so what a method reads inside the transaction
  // cannot be changed by another process before it writes. SQLite does not nest transactions: a
  // second Tx on the same connection fails to begin, and with began_ false its destructor leaves
  // the outer one alone.
  explicit Tx(sqlite3* db) : db_(db) { began_ = exec(db, "BEGIN IMMEDIATE").ok(); }
  ~Tx() {
    // Early returns rely on this: a method that refuses or fails after BEGIN just returns. The
    // result is dropped because SQLite may already have ended the transaction itself, and then
    // ROLLBACK reports an error.
    if (began_ && !done_) exec(db_, "ROLLBACK").ok();
  }
  bool began() const { return began_; }
  Status commit() {
    // Set before COMMIT runs, so the destructor issues no ROLLBACK after this call, whatever
    // COMMIT answers. writeReports handles a failed commit by itself for that reason.
    done_ = true;
    return exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

// Numbered migrations; the store is at version N after running the first N.
// The PostgreSQL store runs the same steps in its own dialect.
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
};

// The SQLite store: one connection, every call under one lock. Several
// stores may share one file; those of one process share the lock too
// (fileLock), other processes go through SQLite's WAL locking.
class SqliteStore final : public Store {
 public:
  // Takes ownership of the connection, which the destructor closes; the mutex is shared with the
  // other stores of the same file.
  SqliteStore(sqlite3* db, std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), db_(db) {}
  ~SqliteStore() override { sqlite3_close(db_); }

  Status migrate();
  int schemaVersion() override;
  Expected<std::vector<StoredNode>> LoadNodes() override;
  Expected<NodeClaim> ClaimNode(const report::Node& n, const std::string& keyHash,
                                const std::vector<std::string>& liveKeys, int maxPerKey) override;
  Expected<int64_t> PruneNodes(UnixNs before) override;
  Status PutReport(const std::string& id, const std::string& body, const std::string& title,
                   const std::string& kind, const std::string& verdictTitle,
                   std::optional<int64_t> account, UnixNs created) override;
  Expected<std::optional<std::string>> GetReport(const std::string& id) override;
  Expected<std::vector<ReportEntry>> ReportsOf(int64_t account, int limit) override;
  Expected<int64_t> PruneAnonymousReports(UnixNs before) override;
  Status PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                 int tries) override;
  Expected<CodeCheck> CheckCode(const std::string& email, const std::string& codeHash,
                                UnixNs now) override;
  Status DeleteCode(const std::string& email) override;
  Expected<bool> Take(const std::vector<Limit>& limits, UnixNs now, int* left) override;
  Expected<bool> Spend(const std::string& key, int64_t amount, int64_t max, UnixNs window,
                       UnixNs now) override;
  Expected<Account> AccountFor(const std::string& email, UnixNs now) override;
  Status PutToken(const std::string& tokenHash, int64_t account, const std::string& label,
                  UnixNs now, UnixNs expires) override;
  Expected<std::optional<Account>> TokenAccount(const std::string& tokenHash, UnixNs now,
                                                UnixNs renewTo) override;
  Expected<bool> DeleteToken(const std::string& tokenHash) override;
  Status PutHandoff(const std::string& hash, const Grant& grant, UnixNs expires) override;
  Expected<std::optional<Grant>> TakeHandoff(const std::string& hash, UnixNs now) override;
  Status PutSession(const std::string& hash, const Grant& grant, UnixNs expires) override;
  Expected<std::optional<Account>> SessionAccount(const std::string& hash, UnixNs now) override;
  Status Sweep(UnixNs now, UnixNs keepEvents) override;

 private:
  // A report waiting for the commit that stores it.
  struct PendingReport {
    // References into the arguments of the poster's PutReport call. They stay valid while another
    // thread writes the report, because that call does not return until done is set.
    const std::string& id;
    const std::string& body;
    const std::string& title;
    const std::string& kind;
    const std::string& verdictTitle;
    std::optional<int64_t> account;
    UnixNs created;
    // Filled in by the thread that writes the batch, without batchMu_; the owner reads it after
    // seeing done under batchMu_, which orders the two.
    Status status;
    bool done = false;
  };
  // Takes *mu_ itself and must be called without batchMu_, so that new posters can queue up while
  // the commit runs.
  void writeReports(const std::vector<PendingReport*>& batch);

  // Shared with the process's other connections to the same file.
  const std::shared_ptr<std::mutex> mu_;
  sqlite3* db_;  // guarded by *mu_

  // Group commit of reports: a poster that finds no commit under way writes
  // every waiting report in one transaction, so posts that arrive together
  // share one sync, and none is answered before its commit is on disk.
  std::mutex batchMu_;
  // Signalled after each batch; it wakes the posters whose reports were stored and also those
  // still queued, one of which writes the next batch.
  std::condition_variable batchDone_;
  std::vector<PendingReport*> waiting_;  // guarded by batchMu_
  bool writing_ = false;                 // guarded by batchMu_
};

}  // namespace

Status SqliteStore::migrate() {
  // Held across all steps, so other stores of this process on the same file wait until the schema
  // is complete.
  std::lock_guard<std::mutex> lock(*mu_);
  if (auto st = exec(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      !st) {
    return st;
  }
  int64_t have = 0;
  {
    // The scope finalises this query, and with it ends its read snapshot, before the loop below
    // starts write transactions.
    Stmt q(db_, "SELECT version FROM schema_version");
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (*r) {
      have = q.i64(0);
    } else if (auto st = Stmt(db_, "INSERT INTO schema_version (version) VALUES (0)").run(); !st) {
      return st;
    }
  }
  // The target version is the number of scripts, so appending a script to kMigrations is what
  // raises it. Inserting or reordering scripts would shift the numbers that existing databases
  // have recorded.
  const int64_t want = static_cast<int64_t>(std::size(kMigrations));
  // A database from a later program may have tables and columns this one does not know, so it is
  // refused before anything is changed.
  if (have > want) {
    return Error::New(Format("store: database schema %lld is newer than this program (%lld)",
                             static_cast<long long>(have), static_cast<long long>(want)));
  }
  // Script v takes the store from version v to v + 1, each in its own transaction. A store at
  // version 1 with two scripts runs just kMigrations[1] and ends at 2.
  for (int64_t v = have; v < want; ++v) {
    Tx tx(db_);
    if (!tx.began()) return dbError(db_, "begin migration");
    // Another process may have migrated meanwhile.
    Stmt again(db_, "SELECT version FROM schema_version");
    auto r = again.step();
    if (!r.ok()) return r.error();
    // The version is read again now that the write lock is held. If another process went from 0 to
    // 2 while this one waited, v = 0 and v = 1 are both skipped, and the empty transaction is
    // rolled back by Tx.
    if (*r && again.i64(0) > v) continue;
    // SQLite's schema changes are transactional: if a statement of the script fails, the return
    // rolls back its tables and columns, and the version stays at v for the next attempt.
    if (auto st = exec(db_, kMigrations[v]); !st) return st;
    // Written in the same transaction as the script, so the recorded version and the real schema
    // cannot drift apart in a crash.
    if (auto st = Stmt(db_, "UPDATE schema_version SET version = ?").bind(1, v + 1).run(); !st) {
      return st;
    }
    if (auto st = tx.commit(); !st) return st;
  }
  return Status::Ok();
}

int SqliteStore::schemaVersion() {
  std::lock_guard<std::mutex> lock(*mu_);
  Stmt q(db_, "SELECT version FROM schema_version");
  auto r = q.step();
  // -1 stands for both a failed query and a missing version row.
  return r.ok() && *r ? static_cast<int>(q.i64(0)) : -1;
}

Expected<std::vector<StoredNode>> SqliteStore::LoadNodes() {
  std::lock_guard<std::mutex> lock(*mu_);
  Stmt q(db_, "SELECT record, key_hash, last_seen FROM nodes ORDER BY id");
  std::vector<StoredNode> out;
  for (;;) {
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    // The row's last_seen column is handed over next to the record text, and a row that does not
    // parse is skipped rather than failing the whole load.
    auto n = detail::NodeFromRow(q.text(0), q.i64(2));
    if (!n) continue;  // a damaged row hides that node until it announces again
    out.push_back({std::move(*n), q.text(1)});
  }
  return out;
}

Expected<NodeClaim> SqliteStore::ClaimNode(const report::Node& n, const std::string& keyHash,
                                           const std::vector<std::string>& liveKeys,
                                           int maxPerKey) {
  // The row is built before the lock is taken, which keeps that work out of the time other calls
  // wait.
  const auto [record, seen] = detail::NodeRow(n);
  std::lock_guard<std::mutex> lock(*mu_);
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  // The id column is declared NOCASE, so this finds the node whatever the case of its ASCII
  // letters: "Node1" and "NODE1" are one node.
  Stmt owner(db_, "SELECT key_hash FROM nodes WHERE id = ?");
  owner.bind(1, n.ID);
  auto r = owner.step();
  if (!r.ok()) return r.error();
  const bool known = *r;
  const std::string ownerHash = known ? owner.text(0) : std::string();
  // A node under another key can be taken over unless that key's hash is among liveKeys. The same
  // key passes straight through as an update.
  if (known && ownerHash != keyHash && detail::Holds(liveKeys, ownerHash)) {
    return NodeClaim::kTaken;
  }
  // The quota is checked when the key would gain a node, by a new id or a takeover. With maxPerKey
  // 3 and three nodes held, announcing one of the three again passes, while a fourth id gets
  // kTooMany.
  if (!known || ownerHash != keyHash) {
    Stmt count(db_, "SELECT count(*) FROM nodes WHERE key_hash = ?");
    count.bind(1, keyHash);
    auto c = count.step();
    if (!c.ok()) return c.error();
    if (count.i64(0) >= maxPerKey) return NodeClaim::kTooMany;
  }
  // Covers a new node, an update and a takeover in one statement. The id is written again on
  // conflict so that the row takes the spelling of the latest claim, which may differ in case.
  if (auto st = Stmt(db_,
                     "INSERT INTO nodes (id, record, key_hash, last_seen) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET id = excluded.id, record = excluded.record, "
                     "key_hash = excluded.key_hash, last_seen = excluded.last_seen")
                    .bind(1, n.ID)
                    .bind(2, record)
                    .bind(3, keyHash)
                    .bind(4, seen)
                    .run();
      !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return NodeClaim::kOk;
}

Expected<int64_t> SqliteStore::PruneNodes(UnixNs before) {
  std::lock_guard<std::mutex> lock(*mu_);
  // A node last seen exactly at the cutoff is kept.
  if (auto st = Stmt(db_, "DELETE FROM nodes WHERE last_seen < ?").bind(1, before).run(); !st) {
    return st.error();
  }
  // The count belongs to the connection's latest write, so it has to be read before the lock is
  // released and another call changes it.
  return static_cast<int64_t>(sqlite3_changes(db_));
}

Status SqliteStore::PutReport(const std::string& id, const std::string& body,
                              const std::string& title, const std::string& kind,
                              const std::string& verdictTitle, std::optional<int64_t> account,
                              UnixNs created) {
  // Lives on this thread's stack while its address sits in the queue, so the function must not
  // return before done is set.
  PendingReport mine{id, body, title, kind, verdictTitle, account, created, Status::Ok()};
  std::unique_lock<std::mutex> lock(batchMu_);
  waiting_.push_back(&mine);
  // Example: A arrives first and commits [A]; B and C queue up meanwhile and wait. When A
  // finishes, both wake; the first to get the lock, say B, commits [B, C], and C then finds its
  // report done. The loop also absorbs spurious wakeups.
  while (!mine.done) {
    if (writing_) {
      batchDone_.wait(lock);
      continue;
    }
    // No commit under way: this poster writes everything that waits,
    // its own report among it.
    writing_ = true;
    std::vector<PendingReport*> batch;
    // Takes the whole queue and leaves an empty one for later arrivals. This poster's own report
    // must be in it: a writer that had taken it earlier would have set done before clearing
    // writing_.
    batch.swap(waiting_);
    // Released during the commit so that others can queue; otherwise no batch could grow beyond
    // one report. It also means batchMu_ is not held while *mu_ is awaited.
    lock.unlock();
    writeReports(batch);
    lock.lock();
    // Once the lock is let go, an owner may return and its PendingReport is gone, so batch must
    // not be touched after this critical section.
    for (PendingReport* p : batch) p->done = true;
    writing_ = false;
    batchDone_.notify_all();
  }
  return mine.status;
}

void SqliteStore::writeReports(const std::vector<PendingReport*>& batch) {
  std::lock_guard<std::mutex> lock(*mu_);
  Tx tx(db_);
  if (!tx.began()) {
    // Without a transaction nothing was tried, so the whole batch shares the error.
    for (PendingReport* p : batch) p->status = dbError(db_, "begin");
    return;
  }
  Stmt q(db_,
         "INSERT INTO reports (id, body, title, kind, verdict_title, account, created, size) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  for (PendingReport* p : batch) {
    q.bind(1, p->id).bind(2, p->body).bind(3, p->title).bind(4, p->kind);
    q.bind(5, p->verdictTitle).bind(7, p->created);
    // Bytes, not characters, the same measure migration 2 used to fill the column for older
    // reports.
    q.bind(8, static_cast<int64_t>(p->body.size()));
    if (p->account) {
      // Parameter 6 is the account; an empty optional is stored as NULL, which is how
      // PruneAnonymousReports recognises anonymous reports.
      q.bind(6, *p->account);
    } else {
      q.bindNull(6);
    }
    // A failed insert (a taken id) undoes that statement only; the others
    // of the batch go on.
    p->status = q.run();
    // The error text was already taken by run(), so resetting loses nothing, and the statement
    // must be reset before the next report is bound.
    q.reset();
    // Autocommit being on again means SQLite has ended the transaction. Going on would store the
    // following reports one by one, each in a commit of its own.
    if (!p->status && sqlite3_get_autocommit(db_)) break;  // the transaction is gone
  }
  // An I/O error can end the whole transaction early: then nothing of the
  // batch is stored, whatever each insert answered.
  Status st = sqlite3_get_autocommit(db_) ? Error::New("store: the transaction was rolled back")
                                          : tx.commit();
  if (!st) {
    // commit() has already told Tx it is finished, so a COMMIT that failed and left the
    // transaction open is ended here. Left open, it would make the next BEGIN on this connection
    // fail.
    if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK").ok();
    for (PendingReport* p : batch) {
      // Reports that seemed stored, and those the loop did not reach, still carry an Ok status and
      // get the batch's error. One whose own insert failed keeps its more exact message.
      if (p->status) p->status = st;
    }
  }
}

Expected<std::optional<std::string>> SqliteStore::GetReport(const std::string& id) {
  std::lock_guard<std::mutex> lock(*mu_);
  Stmt q(db_, "SELECT body FROM reports WHERE id = ?");
  q.bind(1, id);
  auto r = q.step();
  if (!r.ok()) return r.error();
  // An unknown id is a successful call with an empty optional; an error means the query itself
  // failed.
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(q.text(0));
}

Expected<std::vector<ReportEntry>> SqliteStore::ReportsOf(int64_t account, int limit) {
  std::lock_guard<std::mutex> lock(*mu_);
  // Newest first, served by the reports_by_account index. SQLite reads a negative LIMIT as no
  // limit.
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

Expected<int64_t> SqliteStore::PruneAnonymousReports(UnixNs before) {
  std::lock_guard<std::mutex> lock(*mu_);
  // Reports with an account are untouched whatever their age. The partial index reports_anonymous
  // covers just these rows.
  if (auto st = Stmt(db_, "DELETE FROM reports WHERE account IS NULL AND created < ?")
                    .bind(1, before)
                    .run();
      !st) {
    return st.error();
  }
  return static_cast<int64_t>(sqlite3_changes(db_));
}

Status SqliteStore::PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                            int tries) {
  std::lock_guard<std::mutex> lock(*mu_);
  // One row per email: a new code replaces the previous one, which stops working at once, and the
  // expiry and number of tries start afresh.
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

Status SqliteStore::DeleteCode(const std::string& email) {
  std::lock_guard<std::mutex> lock(*mu_);
  return Stmt(db_, "DELETE FROM codes WHERE email = ?").bind(1, email).run();
}

Expected<CodeCheck> SqliteStore::CheckCode(const std::string& email, const std::string& codeHash,
                                           UnixNs now) {
  std::lock_guard<std::mutex> lock(*mu_);
  // Reading the code and using it up happen under one write lock, so two requests with the same
  // code, even in two processes, cannot both be judged against the same row.
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  Stmt q(db_, "SELECT code_hash, expires, tries FROM codes WHERE email = ?");
  q.bind(1, email);
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return CodeCheck::kNone;
  const CodeCheck out = detail::Judge(q.text(0), q.i64(1), q.i64(2), codeHash, now);
  Status st;
  // A wrong guess costs one try and keeps the row, so 3 tries become 2. Any other verdict removes
  // the code, which is therefore good for one use at most.
  if (out == CodeCheck::kWrong) {
    st = Stmt(db_, "UPDATE codes SET tries = tries - 1 WHERE email = ?").bind(1, email).run();
  } else {
    st = Stmt(db_, "DELETE FROM codes WHERE email = ?").bind(1, email).run();
  }
  if (!st) return st.error();
  // The verdict is returned after the commit, so a caller gets no answer whose effect on the code
  // was not stored.
  if (auto c = tx.commit(); !c) return c.error();
  return out;
}

Expected<bool> SqliteStore::Take(const std::vector<Limit>& limits, UnixNs now, int* left) {
  std::lock_guard<std::mutex> lock(*mu_);
  Tx tx(db_);  // BEGIN IMMEDIATE: one writer at a time, across processes too
  if (!tx.began()) return dbError(db_, "begin");
  int64_t tightest = INT32_MAX;
  // First pass: every limit must agree before anything is recorded. A refusal returns from here
  // and leaves no event, so refused attempts do not push the caller's wait further out.
  for (const Limit& l : limits) {
    Stmt q(db_, "SELECT count(*), max(at) FROM rate_events WHERE key = ? AND at > ?");
    q.bind(1, l.key).bind(2, now - l.window);
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (q.i64(0) >= l.max) return false;
    // What remains under this limit once the present event is counted: with max 5 and 3 events in
    // the window, 5 - 3 - 1 = 1. The smallest value over the limits is reported.
    tightest = std::min<int64_t>(tightest, l.max - q.i64(0) - 1);
    // The gap is the least time since the latest event: with a gap of 60 and a last event 20 ago,
    // the call is refused even if the count has room. max(at) is NULL when the window holds no
    // events, and then there is nothing to wait for.
    if (l.gap > 0 && !q.isNull(1) && now - q.i64(1) < l.gap) return false;
  }
  // Second pass: the event is recorded under each limit's key, still inside the transaction that
  // did the counting.
  for (const Limit& l : limits) {
    if (auto st = Stmt(db_, "INSERT INTO rate_events (key, at) VALUES (?, ?)")
                      .bind(1, l.key)
                      .bind(2, now)
                      .run();
        !st) {
      return st.error();
    }
  }
  if (auto st = tx.commit(); !st) return st.error();
  // Written on success alone, so a caller must not read it after a refusal or an error. With no
  // limits given it is INT32_MAX.
  if (left) *left = static_cast<int>(tightest);
  return true;
}

Expected<bool> SqliteStore::Spend(const std::string& key, int64_t amount, int64_t max,
                                  UnixNs window, UnixNs now) {
  // Spending is kept in buckets of kHour rather than per event. At 10.5 buckets with a window of
  // 3, hour is 10 and first is 7.5 cut to 7, so buckets 7 to 10 count. The oldest is counted
  // whole, which makes the real window up to one bucket longer than asked.
  const int64_t hour = now / detail::kHour, first = (now - window) / detail::kHour;
  std::lock_guard<std::mutex> lock(*mu_);
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  Stmt q(db_, "SELECT coalesce(sum(amount), 0) FROM budgets WHERE key = ? AND hour >= ?");
  q.bind(1, key).bind(2, first);
  auto r = q.step();
  if (!r.ok()) return r.error();
  // Reaching max exactly is allowed: with 80 spent of 100, an amount of 20 passes and 21 is
  // refused, leaving the budget as it was.
  if (q.i64(0) + amount > max) return false;
  if (auto st = Stmt(db_,
                     "INSERT INTO budgets (key, hour, amount) VALUES (?, ?, ?) "
                     "ON CONFLICT(key, hour) DO UPDATE SET amount = amount + excluded.amount")
                    .bind(1, key)
                    .bind(2, hour)
                    .bind(3, amount)
                    .run();
      !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return true;
}

Expected<Account> SqliteStore::AccountFor(const std::string& email, UnixNs now) {
  std::lock_guard<std::mutex> lock(*mu_);
  // Creates the account on first sight and otherwise changes nothing, so created keeps its first
  // value. The SELECT below then serves both cases, as the id of an existing row is not reported
  // by the insert.
  if (auto st = Stmt(db_,
                     "INSERT INTO accounts (email, created) VALUES (?, ?) "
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

Status SqliteStore::PutToken(const std::string& tokenHash, int64_t account,
                             const std::string& label, UnixNs now, UnixNs expires) {
  std::lock_guard<std::mutex> lock(*mu_);
  // A plain insert: a hash that already exists fails on the primary key, and an unknown account
  // fails on the foreign key that Open switches on.
  return Stmt(db_,
              "INSERT INTO tokens (hash, account, label, created, expires) VALUES (?, ?, ?, ?, ?)")
      .bind(1, tokenHash)
      .bind(2, account)
      .bind(3, label)
      .bind(4, now)
      .bind(5, expires)
      .run();
}

namespace {

// Expects the account id in column 0 and the email in column 1; further columns are allowed. The
// statement stays on its row, which lets TokenAccount read the expiry from column 2 afterwards.
Expected<std::optional<Account>> oneAccount(Stmt& q) {
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<Account>();
  return std::optional<Account>(Account{q.i64(0), q.text(1)});
}

}  // namespace

Expected<std::optional<Account>> SqliteStore::TokenAccount(const std::string& tokenHash, UnixNs now,
                                                           UnixNs renewTo) {
  std::lock_guard<std::mutex> lock(*mu_);
  Stmt q(db_,
         "SELECT accounts.id, accounts.email, tokens.expires FROM tokens JOIN accounts ON "
         "accounts.id = tokens.account WHERE tokens.hash = ? AND tokens.expires > ?");
  q.bind(1, tokenHash).bind(2, now);
  auto a = oneAccount(q);
  if (!a.ok() || !*a) return a;
  // Writes when the expiry would move by more than kRenewStep, so that a busy token does not cost
  // a write per request. If the step were 10 and the token expired at 100, a renewTo of 105 would
  // change nothing and 111 would be stored. An earlier renewTo gives a negative difference and so
  // cannot shorten a token.
  if (renewTo - q.i64(2) > detail::kRenewStep) {
    // A failed renewal leaves the token as it was; the next use tries again.
    Stmt(db_, "UPDATE tokens SET expires = ? WHERE hash = ?")
        .bind(1, renewTo)
        .bind(2, tokenHash)
        .run()
        .ok();
  }
  return a;
}

Expected<bool> SqliteStore::DeleteToken(const std::string& tokenHash) {
  std::lock_guard<std::mutex> lock(*mu_);
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  if (auto st = Stmt(db_, "DELETE FROM tokens WHERE hash = ?").bind(1, tokenHash).run(); !st) {
    return st.error();
  }
  // Read before the deletes below, which would replace the count with their own.
  const bool gone = sqlite3_changes(db_) > 0;
  // Sessions and handoffs made from the token go in the same transaction, so a logout cannot leave
  // one of them behind if a later statement fails.
  for (const char* sql :
       {"DELETE FROM sessions WHERE token = ?", "DELETE FROM handoffs WHERE token = ?"}) {
    if (auto st = Stmt(db_, sql).bind(1, tokenHash).run(); !st) return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return gone;
}

Status SqliteStore::PutHandoff(const std::string& hash, const Grant& grant, UnixNs expires) {
  std::lock_guard<std::mutex> lock(*mu_);
  // The token's hash is stored with the link so that DeleteToken can find it and the session made
  // from the grant can be tied to the same token.
  return Stmt(db_, "INSERT INTO handoffs (hash, account, token, expires) VALUES (?, ?, ?, ?)")
      .bind(1, hash)
      .bind(2, grant.account)
      .bind(3, grant.tokenHash)
      .bind(4, expires)
      .run();
}

Expected<std::optional<Grant>> SqliteStore::TakeHandoff(const std::string& hash, UnixNs now) {
  std::lock_guard<std::mutex> lock(*mu_);
  Tx tx(db_);
  if (!tx.began()) return dbError(db_, "begin");
  Stmt q(db_, "SELECT account, token, expires FROM handoffs WHERE hash = ?");
  q.bind(1, hash);
  auto r = q.step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<Grant>();
  // The columns are copied out before the DELETE removes the row they are read from.
  Grant g{q.i64(0), q.text(1)};
  const bool live = now < q.i64(2);
  // The row is deleted whether or not it is still live, which makes a link single-use; an expired
  // one gives the same empty answer as an unknown one.
  if (auto st = Stmt(db_, "DELETE FROM handoffs WHERE hash = ?").bind(1, hash).run(); !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  // Reached after the commit succeeded, so the grant is not handed out while its link could still
  // be taken again. A link whose expiry equals now counts as expired.
  return live ? std::optional<Grant>(std::move(g)) : std::optional<Grant>();
}

Status SqliteStore::PutSession(const std::string& hash, const Grant& grant, UnixNs expires) {
  std::lock_guard<std::mutex> lock(*mu_);
  return Stmt(db_, "INSERT INTO sessions (hash, account, token, expires) VALUES (?, ?, ?, ?)")
      .bind(1, hash)
      .bind(2, grant.account)
      .bind(3, grant.tokenHash)
      .bind(4, expires)
      .run();
}

Expected<std::optional<Account>> SqliteStore::SessionAccount(const std::string& hash, UnixNs now) {
  std::lock_guard<std::mutex> lock(*mu_);
  // The session ends with its token: logout and token expiry end it too.
  Stmt q(db_,
         "SELECT accounts.id, accounts.email FROM sessions "
         "JOIN tokens ON tokens.hash = sessions.token "
         "JOIN accounts ON accounts.id = sessions.account "
         "WHERE sessions.hash = ? AND sessions.expires > ? AND tokens.expires > ?");
  // now is bound twice, for the session's own expiry and for its token's. Unlike TokenAccount,
  // this does not extend either.
  q.bind(1, hash).bind(2, now).bind(3, now);
  return oneAccount(q);
}

Status SqliteStore::Sweep(UnixNs now, UnixNs keepEvents) {
  std::lock_guard<std::mutex> lock(*mu_);
  struct Step {
    const char* sql;
    UnixNs at;
  };
  // The expiry steps use <= now, the exact opposite of the > now that lookups require, so they
  // remove rows that are already dead. keepEvents must cover the longest window given to Take or
  // Spend, or their counts would forget events too early.
  for (const Step& s :
       {Step{"DELETE FROM codes WHERE expires <= ?", now},
        Step{"DELETE FROM handoffs WHERE expires <= ?", now},
        Step{"DELETE FROM sessions WHERE expires <= ?", now},
        Step{"DELETE FROM tokens WHERE expires <= ?", now},
        Step{"DELETE FROM rate_events WHERE at <= ?", now - keepEvents},
        Step{"DELETE FROM budgets WHERE hour < ?", (now - keepEvents) / detail::kHour - 1}}) {
    if (auto st = Stmt(db_, s.sql).bind(1, s.at).run(); !st) return st;
  }
  // Comes after the token step, so it also catches sessions whose token that step has just
  // removed.
  return exec(db_, "DELETE FROM sessions WHERE token NOT IN (SELECT hash FROM tokens)");
}

Expected<std::unique_ptr<Store>> Store::Open(const std::string& path, bool durable) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a connection even when opening fails; it holds the message and still
    // has to be closed. If it could not allocate one, db is null and the text comes from the
    // result code instead.
    Error e = Error::New(
        Format("store: open %s: %s", path.c_str(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  }
  // From here on the store owns the connection, so the error returns below close it through the
  // destructor.
  auto s = std::make_unique<SqliteStore>(db, fileLock(path));
  sqlite3_busy_timeout(db, 5000);
  // WAL; with a full sync on commit an answered write is on disk.
  for (const char* pragma : {"PRAGMA journal_mode=WAL",
                             durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON"}) {
    // The synchronous and foreign_keys settings belong to the connection, not the file, so each
    // open has to make them again. With NORMAL in WAL mode, a power loss can drop the latest
    // commits without damaging the database.
    if (auto st = exec(db, pragma); !st) return st.error();
  }
  {
    // SQLite can answer the switch to WAL without an error and stay in another mode, as an
    // in-memory database does, so the mode in force is read back.
    Stmt q(db, "PRAGMA journal_mode");
    auto r = q.step();
    if (!r.ok()) return r.error();
    if (q.text(0) != "wal") return Error::New("store: the database refuses WAL mode");
  }
  // Runs last, when the timeout, sync level and foreign keys are in place; a store is handed out
  // only with its schema up to date.
  if (auto st = s->migrate(); !st) return st.error();
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace velmora::center
