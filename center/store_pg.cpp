// The PostgreSQL store: a small pool of libpq connections, every value sent
// as a parameter of a fixed statement, the numbered migrations run under an
// advisory lock so that processes starting together migrate once. Where
// several processes could race (rate limits, node ids), the transaction
// takes an advisory lock on the key it counts.
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "center/store.h"
#include "center/store_detail.h"

namespace velmora::center {

namespace {

// Closes the connection when its ConnPtr goes. unique_ptr skips the deleter for a null pointer, so
// a moved-from ConnPtr closes nothing.
struct ConnClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnClose>;
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// One statement parameter in text form; none is SQL NULL.
using Param = std::optional<std::string>;
// Numbers travel as decimal text, and the server converts them to the type the statement expects.
// An int is cast to int64_t by the caller before it comes here.
Param P(int64_t v) { return std::to_string(v); }
Param P(const std::string& v) { return v; }

// Copies the text out of the connection, since libpq overwrites it at the next call on c. The
// trailing newline that libpq adds is cut so the message fits on one line.
Error pgError(PGconn* c, const char* what) {
  std::string msg = PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Error::New(Format("store: %s: %s", what, msg.c_str()));
}

// The rows of a query, owned.
class Rows {
 public:
  explicit Rows(ResultPtr r) : r_(std::move(r)) {}
  int size() const { return PQntuples(r_.get()); }
  bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // Copies by the length libpq reports, so the string stays valid after the result is cleared. SQL
  // NULL also reads as an empty string; isNull tells the two apart.
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<size_t>(PQgetlength(r_.get(), row, col)));
  }
  // NULL reads as 0 here, because libpq hands out an empty string for it. Where 0 and "no value"
  // differ, ask isNull first, as Take does for the time of the last event.
  int64_t i64(int row, int col) const {
    return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10);
  }
  // Rows a command changed.
  int64_t changed() const { return std::strtoll(PQcmdTuples(r_.get()), nullptr, 10); }

 private:
  ResultPtr r_;
};

// Runs one statement with its parameters (text format).
Expected<Rows> run(PGconn* c, const char* sql, const std::vector<Param>& params = {}) {
  // These pointers borrow the strings inside params, so params must stay unchanged until the call
  // below returns. A null pointer is how libpq is told SQL NULL.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  // PQexec accepts several statements in one string, which each migration step relies on;
  // PQexecParams accepts just one. A statement with parameters must therefore stay single.
  // Parameter types are left for the server to infer, and results come back as text, which Rows
  // expects.
  ResultPtr r(params.empty() ? PQexec(c, sql)
                             : PQexecParams(c, sql, static_cast<int>(params.size()), nullptr,
                                            values.data(), nullptr, nullptr, 0));
  // A null result carries no message of its own, so the error is read from the connection.
  if (!r) return pgError(c, "query");
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(r.get());
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Error::New("store: " + msg);
  }
  return Rows(std::move(r));
}

// For statements whose rows don't matter: the result is dropped and only success or the error is
// passed on.
Status runStatus(PGconn* c, const char* sql, const std::vector<Param>& params = {}) {
  auto r = run(c, sql, params);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

// A transaction rolled back unless committed.
class Tx {
 public:
  // BEGIN can fail, and a constructor can't return that, so each user asks began() before its
  // first statement. Without that check the statements would commit one by one.
  explicit Tx(PGconn* c) : c_(c) { began_ = runStatus(c, "BEGIN").ok(); }
  // Every early return in a method ends here, including plain refusals such as kTaken, so locks
  // taken in the transaction are released and nothing stays written. If the ROLLBACK itself fails,
  // giveBack finds the connection not idle and closes it, which ends the transaction on the
  // server.
  ~Tx() {
    if (began_ && !done_) runStatus(c_, "ROLLBACK").ok();
  }
  bool began() const { return began_; }
  // Call this only when every statement before it succeeded: PostgreSQL answers COMMIT of a failed
  // transaction by rolling back, without reporting an error. done_ is set first, so a failed
  // COMMIT is not followed by a ROLLBACK.
  Status commit() {
    done_ = true;
    return runStatus(c_, "COMMIT");
  }

 private:
  PGconn* c_;
  bool began_ = false;
  bool done_ = false;
};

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

// Any number that identifies the migration lock among the database's
// advisory locks.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7402019)";

// Each method leases one connection for the length of its call and keeps no rows in memory, so
// processes sharing the database see the same state. Steps that must hold together run in a Tx;
// single statements rely on PostgreSQL committing each one by itself. The pool is the only state
// shared between threads. A method must not call another one while it holds a lease: with a pool
// of one connection, the second lease would wait forever.
class PgStore final : public Store {
 public:
  // Zero connections becomes one; with max_ at 0, lease() would wait for a slot that can never
  // open.
  PgStore(std::string uri, unsigned connections)
      : uri_(std::move(uri)), max_(std::max(1u, connections)) {}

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

  // A connection of the pool, returned on destruction (closed instead when
  // it broke, so that the next lease connects afresh).
  class Lease {
   public:
    Lease(PgStore* s, ConnPtr c) : s_(s), c_(std::move(c)) {}
    // A moved-from lease holds no connection and returns nothing, so each connection goes back
    // exactly once however often the lease is moved.
    ~Lease() {
      if (c_) s_->giveBack(std::move(c_));
    }
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    PGconn* get() const { return c_.get(); }

   private:
    // Not owned: the store must outlive its leases.
    PgStore* s_;
    ConnPtr c_;
  };
  Expected<Lease> lease();

 private:
  void giveBack(ConnPtr c);

  const std::string uri_;
  const unsigned max_;
  std::mutex mu_;
  // Signalled whenever a connection comes back or a slot opens, the two things lease() waits for.
  std::condition_variable freed_;
  std::vector<ConnPtr> idle_;  // guarded by mu_
  unsigned open_ = 0;          // connections made and not closed; guarded by mu_
};

// Hands out an idle connection if there is one, otherwise makes a new one while fewer than max_
// are open, otherwise blocks until giveBack or a failed connect makes room. The wait has no time
// limit.
Expected<PgStore::Lease> PgStore::lease() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    // The slot is reserved before the lock is dropped. Otherwise two threads could both see 3 of 4
    // slots used and end up with 5 connections.
    ++open_;
  }
  // Connecting happens outside the lock, so a slow server doesn't hold up threads that return or
  // reuse other connections.
  ConnPtr c(PQconnectdb(uri_.c_str()));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    // The message is taken while c is still open. PQconnectdb returns null only when it can't
    // allocate its connection object, and then there is nothing to ask for a message.
    Error e = c ? pgError(c.get(), "connect") : Error::New("store: connect: out of memory");
    std::lock_guard<std::mutex> lock(mu_);
    // Gives the reserved slot back and wakes one waiter to try it; without this, each failed
    // connect would shrink the pool for good.
    --open_;
    freed_.notify_one();
    return e;
  }
  // Notices ("already exists, skipping") are no news for the log.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return Lease(this, std::move(c));
}

void PgStore::giveBack(ConnPtr c) {
  // An open transaction disqualifies a connection as much as a broken link does: the next user
  // would inherit its locks and its uncommitted or failed state.
  const bool good =
      PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE;
  // Closed before the lock is taken, so other threads don't wait for it.
  if (!good) c.reset();
  std::lock_guard<std::mutex> lock(mu_);
  if (good) {
    idle_.push_back(std::move(c));
  } else {
    // open_ counts leased and idle connections alike, so it drops only when one is closed, not
    // when one returns to idle_.
    --open_;
  }
  freed_.notify_one();
}

// Declares the lease as name_ and the raw connection as name, and returns the error from the
// enclosing method when no connection can be had. It expands to several statements, so it can't be
// the body of an if without braces. Put it before any Tx: locals are destroyed in reverse order,
// so the transaction ends before its connection goes back to the pool.
#define LEASE(name)                          \
  auto name##_ = lease();                    \
  if (!name##_.ok()) return name##_.error(); \
  PGconn* name = name##_->get()

// The version table, the steps and the version number change in one transaction, so a failure part
// way leaves the database as it was. Schema changes roll back in PostgreSQL like any other write.
Status PgStore::migrate() {
  LEASE(c);
  Tx tx(c);
  if (!tx.began()) return pgError(c, "begin migration");
  // Taken before the version table is created or read. A second process waits here until the first
  // commits, then reads the new version and finds nothing left to do.
  if (auto st = runStatus(c, kMigrationLock); !st) return st;
  if (auto st =
          runStatus(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      !st) {
    return st;
  }
  auto have = run(c, "SELECT version FROM schema_version");
  if (!have.ok()) return have.error();
  // v is how many steps have been applied, and so also the index of the next one.
  int64_t v = 0;
  if (have->size() > 0) {
    v = have->i64(0, 0);
  } else if (auto st = runStatus(c, "INSERT INTO schema_version (version) VALUES (0)"); !st) {
    return st;
  }
  const int64_t want = static_cast<int64_t>(std::size(kMigrations));
  // A database at version 3 is refused by a program that knows 2 steps, since its tables may no
  // longer fit the statements here.
  if (v > want) {
    return Error::New(Format("store: database schema %lld is newer than this program (%lld)",
                             static_cast<long long>(v), static_cast<long long>(want)));
  }
  // A new database starts at v = 0, runs entry 0 and records 1, then runs entry 1 and records 2.
  // One already at 1 runs only entry 1. Steps are therefore only ever appended: an edit to an
  // applied step never reaches a database that has passed it.
  for (; v < want; ++v) {
    if (auto st = runStatus(c, kMigrations[v]); !st) return st;
    if (auto st = runStatus(c, "UPDATE schema_version SET version = $1", {P(v + 1)}); !st) {
      return st;
    }
  }
  return tx.commit();
}

// Answers -1 when the version can't be read, as the return type has no room for an error.
int PgStore::schemaVersion() {
  auto l = lease();
  if (!l.ok()) return -1;
  auto r = run(l->get(), "SELECT version FROM schema_version");
  return r.ok() && r->size() > 0 ? static_cast<int>(r->i64(0, 0)) : -1;
}

Expected<std::vector<StoredNode>> PgStore::LoadNodes() {
  LEASE(c);
  auto r = run(c, "SELECT record, key_hash, last_seen FROM nodes ORDER BY id");
  if (!r.ok()) return r.error();
  std::vector<StoredNode> out;
  for (int i = 0; i < r->size(); ++i) {
    auto n = detail::NodeFromRow(r->text(i, 0), r->i64(i, 2));
    if (!n) continue;  // a damaged row hides that node until it announces again
    out.push_back({std::move(*n), r->text(i, 1)});
  }
  return out;
}

Expected<NodeClaim> PgStore::ClaimNode(const report::Node& n, const std::string& keyHash,
                                       const std::vector<std::string>& liveKeys, int maxPerKey) {
  // Encoded before the lease, so no connection is held during that work.
  const auto [record, seen] = detail::NodeRow(n);
  LEASE(c);
  Tx tx(c);
  if (!tx.began()) return pgError(c, "begin");
  // Always the key's lock before the id's: two announces never wait on
  // each other in a circle.
  for (const std::string& lock : {"key:" + keyHash, "node:" + n.ID}) {
    if (auto st =
            runStatus(c, "SELECT pg_advisory_xact_lock(hashtextextended(lower($1), 0))", {P(lock)});
        !st) {
      return st.error();
    }
  }
  auto owner = run(c, "SELECT key_hash FROM nodes WHERE id = lower($1)", {P(n.ID)});
  if (!owner.ok()) return owner.error();
  const bool known = owner->size() > 0;
  const std::string ownerHash = known ? owner->text(0, 0) : std::string();
  // An id whose owner is no longer among liveKeys falls through and is taken over by the upsert
  // below.
  if (known && ownerHash != keyHash && detail::Holds(liveKeys, ownerHash)) {
    return NodeClaim::kTaken;
  }
  // The cap is checked only when this key would gain an id. With maxPerKey 3, a key holding 3 ids
  // can go on announcing those, while a fourth gets kTooMany. Taking over an id counts as a gain
  // too.
  if (!known || ownerHash != keyHash) {
    auto count = run(c, "SELECT count(*) FROM nodes WHERE key_hash = $1", {P(keyHash)});
    if (!count.ok()) return count.error();
    if (count->i64(0, 0) >= maxPerKey) return NodeClaim::kTooMany;
  }
  if (auto st = runStatus(c,
                          "INSERT INTO nodes (id, record, key_hash, last_seen) "
                          "VALUES (lower($1), $2, $3, $4) ON CONFLICT (id) DO UPDATE SET "
                          "record = excluded.record, key_hash = excluded.key_hash, "
                          "last_seen = excluded.last_seen",
                          {P(n.ID), P(record), P(keyHash), P(seen)});
      !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return NodeClaim::kOk;
}

Expected<int64_t> PgStore::PruneNodes(UnixNs before) {
  LEASE(c);
  auto r = run(c, "DELETE FROM nodes WHERE last_seen < $1", {P(before)});
  if (!r.ok()) return r.error();
  return r->changed();
}

Status PgStore::PutReport(const std::string& id, const std::string& body, const std::string& title,
                          const std::string& kind, const std::string& verdictTitle,
                          std::optional<int64_t> account, UnixNs created) {
  LEASE(c);
  // A missing account is stored as NULL, which is what PruneAnonymousReports looks for. size is
  // the body's length in bytes, matching the octet_length that migration 2 filled in for older
  // rows. An id already in use fails on the primary key; nothing is overwritten.
  return runStatus(
      c,
      "INSERT INTO reports (id, body, title, kind, verdict_title, account, created, "
      "size) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {P(id), P(body), P(title), P(kind), P(verdictTitle), account ? P(*account) : Param(),
       P(created), P(static_cast<int64_t>(body.size()))});
}

Expected<std::optional<std::string>> PgStore::GetReport(const std::string& id) {
  LEASE(c);
  auto r = run(c, "SELECT body FROM reports WHERE id = $1", {P(id)});
  if (!r.ok()) return r.error();
  // An unknown id is an empty optional, not an error; a report with an empty body still comes back
  // as a value.
  if (r->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

Expected<std::vector<ReportEntry>> PgStore::ReportsOf(int64_t account, int limit) {
  LEASE(c);
  // The index on (account, created) serves both the filter and the order. Reports with the same
  // created time come in no fixed order, and PostgreSQL refuses a negative limit.
  auto r = run(c,
               "SELECT id, title, kind, verdict_title, created FROM reports WHERE account = $1 "
               "ORDER BY created DESC LIMIT $2",
               {P(account), P(static_cast<int64_t>(limit))});
  if (!r.ok()) return r.error();
  std::vector<ReportEntry> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->i64(i, 4)});
  }
  return out;
}

Expected<int64_t> PgStore::PruneAnonymousReports(UnixNs before) {
  LEASE(c);
  auto r = run(c, "DELETE FROM reports WHERE account IS NULL AND created < $1", {P(before)});
  if (!r.ok()) return r.error();
  return r->changed();
}

Status PgStore::PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                        int tries) {
  LEASE(c);
  // Replacing the row also resets the tries, so a new code starts with its full number whatever
  // was used up on the old one.
  return runStatus(c,
                   "INSERT INTO codes (email, code_hash, expires, tries) VALUES ($1, $2, $3, $4) "
                   "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, "
                   "expires = excluded.expires, tries = excluded.tries",
                   {P(email), P(codeHash), P(expires), P(static_cast<int64_t>(tries))});
}

Status PgStore::DeleteCode(const std::string& email) {
  LEASE(c);
  // Succeeds as well when the address has no code.
  return runStatus(c, "DELETE FROM codes WHERE email = $1", {P(email)});
}

Expected<CodeCheck> PgStore::CheckCode(const std::string& email, const std::string& codeHash,
                                       UnixNs now) {
  LEASE(c);
  Tx tx(c);
  if (!tx.began()) return pgError(c, "begin");
  auto r =
      run(c, "SELECT code_hash, expires, tries FROM codes WHERE email = $1 FOR UPDATE", {P(email)});
  if (!r.ok()) return r.error();
  if (r->size() == 0) return CodeCheck::kNone;
  const CodeCheck out = detail::Judge(r->text(0, 0), r->i64(0, 1), r->i64(0, 2), codeHash, now);
  // Only kWrong keeps the row, with one try less: 3 becomes 2. After any other verdict the code
  // can't be used again, so its row goes.
  Status st = out == CodeCheck::kWrong
                  ? runStatus(c, "UPDATE codes SET tries = tries - 1 WHERE email = $1", {P(email)})
                  : runStatus(c, "DELETE FROM codes WHERE email = $1", {P(email)});
  if (!st) return st.error();
  // The verdict is given only once the change is committed. If the commit fails the caller gets an
  // error, so kOk is never answered for a code that may still be live.
  if (auto cm = tx.commit(); !cm) return cm.error();
  return out;
}

Expected<bool> PgStore::Take(const std::vector<Limit>& limits, UnixNs now, int* left) {
  LEASE(c);
  Tx tx(c);
  if (!tx.began()) return pgError(c, "begin");
  // Keys locked in one order, so two requests never wait on each other in
  // a circle; the lock makes count-then-insert atomic across processes.
  std::vector<std::string> keys;
  for (const Limit& l : limits) keys.push_back(l.key);
  // Sorting gives every caller the same order, and a key shared by several limits needs its lock
  // only once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& k : keys) {
    if (auto st = runStatus(c, "SELECT pg_advisory_xact_lock(hashtextextended($1, 1))", {P(k)});
        !st) {
      return st.error();
    }
  }
  // The starting value is what left receives when limits is empty; it also keeps the later cast to
  // int in range.
  int64_t tightest = INT32_MAX;
  for (const Limit& l : limits) {
    // An event exactly one window old no longer counts. The last event is looked for within the
    // window as well, so a gap longer than the window acts only as long as the window.
    auto r = run(c, "SELECT count(*), max(at) FROM rate_events WHERE key = $1 AND at > $2",
                 {P(l.key), P(now - l.window)});
    if (!r.ok()) return r.error();
    // A refusal leaves through the rollback with left untouched. No event is written until every
    // limit has passed.
    if (r->i64(0, 0) >= l.max) return false;
    // The event about to be recorded is taken off too: with max 5 and 3 counted, 5 - 3 - 1 = 1
    // more is allowed afterwards.
    tightest = std::min<int64_t>(tightest, l.max - r->i64(0, 0) - 1);
    if (l.gap > 0 && !r->isNull(0, 1) && now - r->i64(0, 1) < l.gap) return false;
  }
  for (const Limit& l : limits) {
    if (auto st =
            runStatus(c, "INSERT INTO rate_events (key, at) VALUES ($1, $2)", {P(l.key), P(now)});
        !st) {
      return st.error();
    }
  }
  if (auto st = tx.commit(); !st) return st.error();
  if (left) *left = static_cast<int>(tightest);
  return true;
}

Expected<bool> PgStore::Spend(const std::string& key, int64_t amount, int64_t max, UnixNs window,
                              UnixNs now) {
  // The oldest bucket counts in full even if the window covers only part of it. Half way through
  // hour 100 with a window of 24 hours, first is 76, so the 25 buckets 76 to 100 are summed. The
  // budget is therefore never looser than the window asks for.
  const int64_t hour = now / detail::kHour, first = (now - window) / detail::kHour;
  LEASE(c);
  Tx tx(c);
  if (!tx.began()) return pgError(c, "begin");
  // The sum spans several rows and the current hour may have none yet, so a row lock wouldn't do;
  // this lock keeps the sum true until the amount is added.
  if (auto st = runStatus(c, "SELECT pg_advisory_xact_lock(hashtextextended($1, 2))", {P(key)});
      !st) {
    return st.error();
  }
  auto r = run(c, "SELECT coalesce(sum(amount), 0) FROM budgets WHERE key = $1 AND hour >= $2",
               {P(key), P(first)});
  if (!r.ok()) return r.error();
  // Reaching max exactly is allowed: with 70 spent of 100, an amount of 30 passes and 31 is
  // refused.
  if (r->i64(0, 0) + amount > max) return false;
  if (auto st = runStatus(c,
                          "INSERT INTO budgets (key, hour, amount) VALUES ($1, $2, $3) "
                          "ON CONFLICT (key, hour) DO UPDATE SET amount = budgets.amount + "
                          "excluded.amount",
                          {P(key), P(hour), P(amount)});
      !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return true;
}

Expected<Account> PgStore::AccountFor(const std::string& email, UnixNs now) {
  LEASE(c);
  // Two first sign-ins at once both succeed: one inserts, the other does nothing, and both read
  // the same row below. An existing account keeps its created time.
  if (auto st = runStatus(c,
                          "INSERT INTO accounts (email, created) VALUES ($1, $2) "
                          "ON CONFLICT (email) DO NOTHING",
                          {P(email), P(now)});
      !st) {
    return st.error();
  }
  // Read separately because an insert that meets a conflict returns no row, so it couldn't supply
  // the id of an existing account.
  auto r = run(c, "SELECT id, email FROM accounts WHERE email = $1", {P(email)});
  if (!r.ok()) return r.error();
  if (r->size() == 0) return Error::New("store: account vanished");
  return Account{r->i64(0, 0), r->text(0, 1)};
}

Status PgStore::PutToken(const std::string& tokenHash, int64_t account, const std::string& label,
                         UnixNs now, UnixNs expires) {
  LEASE(c);
  return runStatus(c,
                   "INSERT INTO tokens (hash, account, label, created, expires) "
                   "VALUES ($1, $2, $3, $4, $5)",
                   {P(tokenHash), P(account), P(label), P(now), P(expires)});
}

Expected<std::optional<Account>> PgStore::TokenAccount(const std::string& tokenHash, UnixNs now,
                                                       UnixNs renewTo) {
  LEASE(c);
  auto r = run(c,
               "SELECT accounts.id, accounts.email, tokens.expires FROM tokens JOIN accounts ON "
               "accounts.id = tokens.account WHERE tokens.hash = $1 AND tokens.expires > $2",
               {P(tokenHash), P(now)});
  if (!r.ok()) return r.error();
  if (r->size() == 0) return std::optional<Account>();
  // With an expiry on day 90, a use that asks for day 91 is exactly one step ahead and writes
  // nothing; a moment later the difference exceeds the step and the expiry moves. If the token was
  // deleted since the select, the update matches no row, so a logout isn't undone.
  if (renewTo - r->i64(0, 2) > detail::kRenewStep) {
    // A failed renewal leaves the token as it was; the next use tries again.
    runStatus(c, "UPDATE tokens SET expires = $1 WHERE hash = $2", {P(renewTo), P(tokenHash)}).ok();
  }
  return std::optional<Account>(Account{r->i64(0, 0), r->text(0, 1)});
}

Expected<bool> PgStore::DeleteToken(const std::string& tokenHash) {
  LEASE(c);
  Tx tx(c);
  if (!tx.began()) return pgError(c, "begin");
  auto r = run(c, "DELETE FROM tokens WHERE hash = $1", {P(tokenHash)});
  if (!r.ok()) return r.error();
  // Unused links go too, or one could still be exchanged after logout. This runs even when no
  // token row matched, which clears leftovers.
  for (const char* sql :
       {"DELETE FROM sessions WHERE token = $1", "DELETE FROM handoffs WHERE token = $1"}) {
    if (auto st = runStatus(c, sql, {P(tokenHash)}); !st) return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  // Still readable after the commit, because Rows owns its result.
  return r->changed() > 0;
}

Status PgStore::PutHandoff(const std::string& hash, const Grant& grant, UnixNs expires) {
  LEASE(c);
  return runStatus(c,
                   "INSERT INTO handoffs (hash, account, token, expires) VALUES ($1, $2, $3, $4)",
                   {P(hash), P(grant.account), P(grant.tokenHash), P(expires)});
}

Expected<std::optional<Grant>> PgStore::TakeHandoff(const std::string& hash, UnixNs now) {
  LEASE(c);
  // One statement: of two processes taking the same link, one gets the row.
  auto r =
      run(c, "DELETE FROM handoffs WHERE hash = $1 RETURNING account, token, expires", {P(hash)});
  if (!r.ok()) return r.error();
  // An expired link has been deleted by the statement above as well, and gets the same answer as
  // an unknown one. A link counts as expired from the very moment in expires.
  if (r->size() == 0 || now >= r->i64(0, 2)) return std::optional<Grant>();
  return std::optional<Grant>(Grant{r->i64(0, 0), r->text(0, 1)});
}

Status PgStore::PutSession(const std::string& hash, const Grant& grant, UnixNs expires) {
  LEASE(c);
  return runStatus(c,
                   "INSERT INTO sessions (hash, account, token, expires) VALUES ($1, $2, $3, $4)",
                   {P(hash), P(grant.account), P(grant.tokenHash), P(expires)});
}

Expected<std::optional<Account>> PgStore::SessionAccount(const std::string& hash, UnixNs now) {
  LEASE(c);
  // The join on tokens ends a session as soon as its token is deleted or expires, without waiting
  // for Sweep. Using a session renews neither its own expiry nor the token's.
  auto r = run(c,
               "SELECT accounts.id, accounts.email FROM sessions "
               "JOIN tokens ON tokens.hash = sessions.token "
               "JOIN accounts ON accounts.id = sessions.account "
               "WHERE sessions.hash = $1 AND sessions.expires > $2 AND tokens.expires > $2",
               {P(hash), P(now)});
  if (!r.ok()) return r.error();
  if (r->size() == 0) return std::optional<Account>();
  return std::optional<Account>(Account{r->i64(0, 0), r->text(0, 1)});
}

// Each statement commits by itself. An error stops the run, and what was already removed stays
// removed; the next run picks up the rest. keepEvents must be at least the longest window passed
// to Take or Spend, or events and amounts that still count would be lost.
Status PgStore::Sweep(UnixNs now, UnixNs keepEvents) {
  LEASE(c);
  struct Step {
    const char* sql;
    UnixNs at;
  };
  for (const Step& s :
       {Step{"DELETE FROM codes WHERE expires <= $1", now},
        Step{"DELETE FROM handoffs WHERE expires <= $1", now},
        Step{"DELETE FROM sessions WHERE expires <= $1", now},
        Step{"DELETE FROM tokens WHERE expires <= $1", now},
        Step{"DELETE FROM rate_events WHERE at <= $1", now - keepEvents},
        Step{"DELETE FROM budgets WHERE hour < $1", (now - keepEvents) / detail::kHour - 1}}) {
    if (auto st = runStatus(c, s.sql, {P(s.at)}); !st) return st;
  }
  // Runs after the tokens step, so sessions of tokens that have just expired go in the same sweep.
  // NOT IN would match nothing if the list held a NULL, but hash is the primary key and can't be
  // NULL.
  return runStatus(c, "DELETE FROM sessions WHERE token NOT IN (SELECT hash FROM tokens)");
}

#undef LEASE

}  // namespace

Expected<std::unique_ptr<Store>> Store::OpenPostgres(const std::string& uri, unsigned connections) {
  auto s = std::make_unique<PgStore>(uri, connections);
  // This makes the first connection, so a bad URI or an unreachable server fails the open instead
  // of a later call. The connection then stays in the pool for the first user.
  if (auto st = s->migrate(); !st) return st.error();
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace velmora::center
