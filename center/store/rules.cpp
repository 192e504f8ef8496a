// The store's rules, written once over the dialect seam: sign-in codes and
// their tries, tokens and their renewal, hand-off links and sessions, node
// ids and the ids a key may hold, rate limits and budgets, reports and the
// numbered migrations.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "center/secrets.h"
#include "center/store/dialect.h"
#include "report/node.h"

namespace velmora::center {
// Turns each store call into SQL on a connection borrowed from the dialect: a lone statement goes
// through once, and steps that must hold together run inside a Tx, where returning before commit
// drops their writes. OpenStore is the way in and migrates the schema before it hands the store
// out. Nothing is cached in memory, so processes sharing a database meet only in its tables and in
// the dialect's locks. Sessions and hand-off links carry the hash of a token, which is how the end
// of a token reaches them. Times are whole nanoseconds, and an expiry equal to now has already
// passed.
const Error kErrStoreUnavailable = Error::New("the database is unavailable");
}  // namespace velmora::center

namespace velmora::center::store {

// NULL reads as 0, so a caller that must tell the two apart asks isNull first, as countSlots does.
// The indexes are not checked: the row and column must exist.
int64_t Rows::i64(int row, int col) const {
  const auto& v = rows[row][col];
  return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

// This default gives the insert a connection and begins no transaction around it. The SQLite
// dialect overrides it to commit several waiting reports at once.
Status Dialect::putReport(const std::function<Status(Conn&)>& insert) {
  auto c = connect();
  if (!c.ok()) return c.error();
  return insert(**c);
}

namespace {

// A token's expiry moves forward at most once per this step (one write a
// day per token, not one per request).
constexpr UnixNs kRenewStep = 86400LL * 1'000'000'000;
// The bucket of a budget.
constexpr UnixNs kHour = 3600LL * 1'000'000'000;

// The record text (without LastSeen) and the last-seen time of n.
std::pair<std::string, UnixNs> nodeRow(const report::Node& n) {
  // Works on a copy, because LastSeen is cleared before encoding. The time lives in a column of
  // its own, where PruneNodes can compare it in SQL.
  report::Node rec = n;
  // A node without a time is stored as 0 and comes back from nodeFromRow as the epoch, not as an
  // absent time.
  UnixNs seen = n.LastSeen ? n.LastSeen->time_since_epoch().count() : 0;
  rec.LastSeen.reset();
  return {report::ToJson(rec).dump(), seen};
}

// The node of a stored row, or none when the record no longer decodes.
std::optional<report::Node> nodeFromRow(const std::string& record, UnixNs seen) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, and the
  // decode result below settles whether the row is usable.
  report::Json j = report::Json::parse(record, nullptr, false);
  auto n = report::NodeFromJson(j);
  if (!n.ok()) return std::nullopt;
  n->LastSeen = SysTime(std::chrono::nanoseconds(seen));
  return std::move(n).value();
}

bool holds(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A code check against the stored hash, expiry and tries left.
CodeCheck judge(const std::string& want, UnixNs expires, int64_t tries, const std::string& given,
                UnixNs now) {
  // Expiry is judged first, so even the right code answers kExpired once its time is reached.
  if (now >= expires) return CodeCheck::kExpired;
  if (tries <= 0) return CodeCheck::kSpent;
  if (SameSecret(want, given)) return CodeCheck::kOk;
  // The count includes the guess being judged. A code stored with 3 tries answers kWrong at 3 and
  // at 2, then kSpent at 1, so the last wrong guess already reports that a new code is needed.
  return tries > 1 ? CodeCheck::kWrong : CodeCheck::kSpent;
}

// A transaction rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c), began_(c.begin()) {}
  ~Tx() {
    // Covers every early return between begin and commit. A begin that failed opened nothing, so
    // there is nothing to undo.
    if (began_ && !done_) c_.rollback();
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Success when the transaction began.
  const Status& began() const { return began_; }
  Status commit() {
    done_ = true;
    return c_.commit();
  }

 private:
  // Only borrowed: the connection must outlive the Tx. The methods below declare the connection
  // first, so it is destroyed last and the rollback still has it.
  Conn& c_;
  const Status began_;
  bool done_ = false;
};

Status runStatus(Conn& c, const char* sql, const std::vector<Param>& params = {}) {
  auto r = c.run(sql, params);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

// Reads the id from column 0 and the email from column 1, so queries feeding it must select them
// in that order; further columns are ignored. No row is an empty result, not an error.
Expected<std::optional<Account>> oneAccount(const Rows& r) {
  if (r.size() == 0) return std::optional<Account>();
  return std::optional<Account>(Account{r.i64(0, 0), r.text(0, 1)});
}

// migrate is not part of the Store interface and must succeed before any other method runs, since
// they all expect the newest tables.
class Rules final : public Store {
 public:
  explicit Rules(std::unique_ptr<Dialect> d) : d_(std::move(d)), sql_(d_->statements()) {}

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
  Expected<EventCount> Events(const std::string& key, UnixNs window, UnixNs now) override;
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
  // One statement on a connection of its own.
  Expected<Rows> once(const char* sql, const std::vector<Param>& params) {
    // The connection is held until the statement has run. A method already holding one must use it
    // rather than call once: under SQLite a connection owns the file's mutex, and a second one on
    // the same thread would wait for itself.
    auto c = d_->connect();
    if (!c.ok()) return c.error();
    return (*c)->run(sql, params);
  }
  Status onceStatus(const char* sql, const std::vector<Param>& params) {
    auto r = once(sql, params);
    if (!r.ok()) return r.error();
    return Status::Ok();
  }

  // Declared before sql_ because the constructor reads the statements through it, and it keeps the
  // dialect behind that reference alive.
  const std::unique_ptr<Dialect> d_;
  const Statements& sql_;
};

}  // namespace

// All steps in one transaction that holds the migration lock, so that
// processes starting together migrate once.
Status Rules::migrate() {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  Tx tx(db);
  if (!tx.began()) return tx.began();
  // Taken before the version table is created or read, so a process that waited here sees the
  // version its predecessor committed and skips the steps already done.
  if (auto st = db.lock(LockOn::kMigration, ""); !st) return st;
  if (auto st = db.script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      !st) {
    return st;
  }
  auto have = db.run("SELECT version FROM schema_version", {});
  if (!have.ok()) return have.error();
  int64_t v = 0;
  if (have->size() > 0) {
    // A new database gets its row at 0 here, because the UPDATE after each step needs a row to
    // change.
    v = have->i64(0, 0);
  } else if (auto st = runStatus(db, "INSERT INTO schema_version (version) VALUES (0)"); !st) {
    return st;
  }
  const auto steps = d_->migrations();
  const auto want = static_cast<int64_t>(steps.size());
  // A schema with more steps than this program knows may no longer fit its SQL, so opening fails
  // and the transaction rolls back.
  if (v > want) {
    return Error::New(Format("store: database schema %lld is newer than this program (%lld)",
                             static_cast<long long>(v), static_cast<long long>(want)));
  }
  // The version is the number of steps run and also the index of the next one: at version 1 with 3
  // steps, steps[1] and steps[2] run and the row ends at 3. Steps may therefore only be appended;
  // inserting or reordering them would make existing databases skip or repeat work.
  for (; v < want; ++v) {
    if (auto st = db.script(steps[v]); !st) return st;
    if (auto st = runStatus(db, "UPDATE schema_version SET version = ?", {v + 1}); !st) return st;
  }
  return tx.commit();
}

int Rules::schemaVersion() {
  auto r = once("SELECT version FROM schema_version", {});
  // A failed query and a missing row both answer -1, which no migrated database holds.
  return r.ok() && r->size() > 0 ? static_cast<int>(r->i64(0, 0)) : -1;
}

Expected<std::vector<StoredNode>> Rules::LoadNodes() {
  auto r = once("SELECT record, key_hash, last_seen FROM nodes ORDER BY id", {});
  if (!r.ok()) return r.error();
  std::vector<StoredNode> out;
  for (int i = 0; i < r->size(); ++i) {
    auto n = nodeFromRow(r->text(i, 0), r->i64(i, 2));
    if (!n) continue;  // a damaged row hides that node until it announces again
    out.push_back({std::move(*n), r->text(i, 1)});
  }
  return out;
}

Expected<NodeClaim> Rules::ClaimNode(const report::Node& n, const std::string& keyHash,
                                     const std::vector<std::string>& liveKeys, int maxPerKey) {
  const auto [record, seen] = nodeRow(n);
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  Tx tx(db);
  if (!tx.began()) return tx.began().error();
  // Always the key's lock before the id's: two announces never wait on
  // each other in a circle.
  for (const std::string& key : {"key:" + keyHash, "node:" + n.ID}) {
    // The prefixes keep a key hash and a node id with the same text from sharing a lock. Holding
    // both locks keeps the owner and the count true until the upsert.
    if (auto st = db.lock(LockOn::kNode, key); !st) return st.error();
  }
  auto owner = db.run(sql_.nodeOwner, {n.ID});
  if (!owner.ok()) return owner.error();
  const bool known = owner->size() > 0;
  const std::string ownerHash = known ? owner->text(0, 0) : std::string();
  // An id stays with its key only while that key is among liveKeys. Once the key has been dropped
  // from the list, another key may take the id over.
  if (known && ownerHash != keyHash && holds(liveKeys, ownerHash)) return NodeClaim::kTaken;
  // The quota is checked only when the key gains an id. With maxPerKey 10, a key holding 10 nodes
  // can still refresh each of them, and its 11th id answers kTooMany.
  if (!known || ownerHash != keyHash) {
    auto count = db.run("SELECT count(*) FROM nodes WHERE key_hash = ?", {keyHash});
    if (!count.ok()) return count.error();
    if (count->i64(0, 0) >= maxPerKey) return NodeClaim::kTooMany;
  }
  if (auto st = runStatus(db, sql_.nodeUpsert, {n.ID, record, keyHash, seen}); !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return NodeClaim::kOk;
}

Expected<int64_t> Rules::PruneNodes(UnixNs before) {
  // Strictly older: a node last seen exactly at the cutoff stays. A node stored without a time has
  // 0 and goes at any positive cutoff.
  auto r = once("DELETE FROM nodes WHERE last_seen < ?", {before});
  if (!r.ok()) return r.error();
  return r->changed;
}

Status Rules::PutReport(const std::string& id, const std::string& body, const std::string& title,
                        const std::string& kind, const std::string& verdictTitle,
                        std::optional<int64_t> account, UnixNs created) {
  // The lambda captures the arguments by reference, so putReport may not return before it has run.
  // Under SQLite another poster's thread may be the one that runs it, while this call waits for
  // the shared commit.
  return d_->putReport([&](Conn& c) {
    // A plain insert: an id already in use is an error and never overwrites the stored report. The
    // size column counts the bytes of the body.
    return runStatus(
        c,
        "INSERT INTO reports (id, body, title, kind, verdict_title, account, "
        "created, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, body, title, kind, verdictTitle, account, created, static_cast<int64_t>(body.size())});
  });
}

Expected<std::optional<std::string>> Rules::GetReport(const std::string& id) {
  auto r = once("SELECT body FROM reports WHERE id = ?", {id});
  if (!r.ok()) return r.error();
  // An unknown id is a success with an empty value; an error means that the query itself failed.
  if (r->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

Expected<std::vector<ReportEntry>> Rules::ReportsOf(int64_t account, int limit) {
  auto r = once(
      "SELECT id, title, kind, verdict_title, created FROM reports WHERE account = ? "
      "ORDER BY created DESC LIMIT ?",
      {account, limit});
  if (!r.ok()) return r.error();
  std::vector<ReportEntry> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->i64(i, 4)});
  }
  return out;
}

namespace {

// A limit's events are counted in slots of a sixtieth of its window: a count
// reads at most 61 rows however many events the window holds. The slot the
// window begins in counts whole, so an event is let go up to one slot after
// the window has passed it: a limit holds a little longer, never shorter.
constexpr int64_t kSlotsPerWindow = 60;

// An hour's window gives slots of one minute. The floor of 1 keeps windows under 60 ns from
// dividing by zero. The width is part of a row's key, so limits on one key with windows of
// different slot widths are counted apart.
int64_t slotWidth(const Limit& l) { return std::max<int64_t>(1, l.window / kSlotsPerWindow); }

struct Counted {
  int64_t n = 0;
  // None when no counted slot exists, which lets the first event pass any gap.
  std::optional<int64_t> last;  // the newest event
};

Expected<Counted> countSlots(Conn& db, const Limit& l, UnixNs now) {
  const int64_t w = slotWidth(l);
  // The lower bound rounds down to a whole slot. For an hour's window at 10:30:30 the window
  // begins at 9:30:30, yet counting starts with the slot of 9:30:00, and the slots 9:30 to 10:30
  // make the 61.
  auto r = db.run(
      "SELECT coalesce(sum(n), 0), max(last) FROM rate_slots WHERE key = ? AND width = ? AND "
      "slot >= ?",
      {l.key, w, (now - l.window) / w});
  if (!r.ok()) return r.error();
  Counted c{r->i64(0, 0), std::nullopt};
  // max over no rows is NULL. Read as a number it would be 0 and pass for an event at the epoch.
  if (!r->isNull(0, 1)) c.last = r->i64(0, 1);
  return c;
}

// Whether one more event of l is allowed; how many more after it.
bool allows(const Limit& l, const Counted& c, UnixNs now, int64_t* more) {
  // With max 5, a count of 4 is allowed and leaves 0 more, while a count of 5 is refused. A
  // refusal leaves more untouched.
  if (c.n >= l.max) return false;
  // The gap is the least time between two events: with 60 s, an event 45 s after the last is
  // refused. It sees only events in counted slots, so a gap longer than the window does not hold
  // for its full length.
  if (l.gap > 0 && c.last && now - *c.last < l.gap) return false;
  *more = l.max - c.n - 1;
  return true;
}

}  // namespace

Expected<Store::EventCount> Rules::Events(const std::string& key, UnixNs window, UnixNs now) {
  // The slots Take counts for a limit of this window; the oldest event
  // leaves with its slot, a window after the slot's end.
  const int64_t w = slotWidth(Limit{key, 0, window, 0});
  auto r = once(
      "SELECT coalesce(sum(n), 0), min(slot) FROM rate_slots WHERE key = ? AND width = ? AND "
      "slot >= ?",
      {key, w, (now - window) / w});
  if (!r.ok()) return r.error();
  // The second value is the end of the oldest counted slot, or 0 when nothing is counted. If
  // minute 570 is the oldest slot, the value is minute 571, and under an hour's window that slot
  // stops counting at minute 631.
  return EventCount{r->i64(0, 0), r->isNull(0, 1) ? 0 : (r->i64(0, 1) + 1) * w};
}

Expected<int64_t> Rules::PruneAnonymousReports(UnixNs before) {
  // Reports that belong to an account are never touched here, however old.
  auto r = once("DELETE FROM reports WHERE account IS NULL AND created < ?", {before});
  if (!r.ok()) return r.error();
  return r->changed;
}

Status Rules::PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                      int tries) {
  // An email has one code at a time: a new one replaces the old hash, expiry and tries together,
  // so the earlier code stops working at once.
  return onceStatus(
      "INSERT INTO codes (email, code_hash, expires, tries) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (email) DO UPDATE SET code_hash = excluded.code_hash, "
      "expires = excluded.expires, tries = excluded.tries",
      {email, codeHash, expires, tries});
}

Status Rules::DeleteCode(const std::string& email) {
  return onceStatus("DELETE FROM codes WHERE email = ?", {email});
}

Expected<CodeCheck> Rules::CheckCode(const std::string& email, const std::string& codeHash,
                                     UnixNs now) {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  Tx tx(db);
  if (!tx.began()) return tx.began().error();
  // Read inside the transaction, through the dialect's own statement, so that two guesses arriving
  // together do not both use up the same try.
  auto r = db.run(sql_.codeForCheck, {email});
  if (!r.ok()) return r.error();
  if (r->size() == 0) return CodeCheck::kNone;
  const CodeCheck out = judge(r->text(0, 0), r->i64(0, 1), r->i64(0, 2), codeHash, now);
  // Only kWrong keeps the row, with one try fewer. kOk, kExpired and kSpent delete it, so a right
  // code works once and later checks answer kNone.
  Status st = out == CodeCheck::kWrong
                  ? runStatus(db, "UPDATE codes SET tries = tries - 1 WHERE email = ?", {email})
                  : runStatus(db, "DELETE FROM codes WHERE email = ?", {email});
  if (!st) return st.error();
  // The verdict leaves only after the commit: a kOk whose deletion was not stored would let the
  // same code be used again.
  if (auto cm = tx.commit(); !cm) return cm.error();
  return out;
}

Expected<bool> Rules::Take(const std::vector<Limit>& limits, UnixNs now, int* left) {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  // A refusal needs no write: look first without the write transaction, so
  // a requester over its limit does not hold up everyone's writes.
  int64_t more = 0;
  // This look can only refuse. Another request may add events before the locks are held, so a pass
  // here is counted again below.
  for (const Limit& l : limits) {
    auto n = countSlots(db, l, now);
    if (!n.ok()) return n.error();
    if (!allows(l, *n, now, &more)) return false;
  }
  Tx tx(db);
  if (!tx.began()) return tx.began().error();
  // Keys locked in one order, so two requests never wait on each other in
  // a circle; the lock makes count-then-add atomic across processes.
  std::vector<std::string> keys;
  for (const Limit& l : limits) keys.push_back(l.key);
  std::sort(keys.begin(), keys.end());
  // Several limits may share a key with different windows; each key is locked once.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& k : keys) {
    if (auto st = db.lock(LockOn::kRateKey, k); !st) return st.error();
  }
  // Starts at the largest int32 so that any real limit lowers it and the cast to int at the end
  // fits. With no limits at all, this value is what the caller gets.
  int64_t tightest = INT32_MAX;
  // Every limit must pass before any is charged, so a refusal by the last one leaves the others'
  // counts as they were.
  for (const Limit& l : limits) {
    auto n = countSlots(db, l, now);
    if (!n.ok()) return n.error();
    if (!allows(l, *n, now, &more)) return false;
    // The caller learns what the strictest limit leaves: limits with 4 and 1 more events to give
    // report 1.
    tightest = std::min(tightest, more);
  }
  for (const Limit& l : limits) {
    const int64_t w = slotWidth(l);
    // The first event of a slot inserts its row with n = 1 and later ones add to it. Keeping the
    // larger last stops a process whose clock runs behind from moving the newest event back, which
    // would shorten the gap.
    if (auto st =
            runStatus(db,
                      "INSERT INTO rate_slots (key, width, slot, n, last) VALUES (?, ?, ?, 1, ?) "
                      "ON CONFLICT (key, width, slot) DO UPDATE SET n = rate_slots.n + 1, "
                      "last = CASE WHEN excluded.last > rate_slots.last THEN excluded.last "
                      "ELSE rate_slots.last END",
                      {l.key, w, now / w, now});
        !st) {
      return st.error();
    }
  }
  if (auto st = tx.commit(); !st) return st.error();
  // Written only on success, and the pointer may be null; after a refusal or an error the caller's
  // value is unchanged.
  if (left) *left = static_cast<int>(tightest);
  return true;
}

Expected<bool> Rules::Spend(const std::string& key, int64_t amount, int64_t max, UnixNs window,
                            UnixNs now) {
  // Spending is kept per whole hour and the first hour counts in full. A 24-hour window at 10:30
  // starts with yesterday's 10:00 bucket, so an amount may count for up to an hour longer than the
  // window.
  const int64_t hour = now / kHour, first = (now - window) / kHour;
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  Tx tx(db);
  if (!tx.began()) return tx.began().error();
  // Sum and insert must be one step for the key: without the lock, two spenders could both see
  // room for the same remainder.
  if (auto st = db.lock(LockOn::kBudgetKey, key); !st) return st.error();
  auto r = db.run("SELECT coalesce(sum(amount), 0) FROM budgets WHERE key = ? AND hour >= ?",
                  {key, first});
  if (!r.ok()) return r.error();
  // Reaching max exactly is allowed: with 90 spent and max 100, an amount of 10 passes, while 11
  // is refused and nothing is recorded.
  if (r->i64(0, 0) + amount > max) return false;
  if (auto st = runStatus(db,
                          "INSERT INTO budgets (key, hour, amount) VALUES (?, ?, ?) "
                          "ON CONFLICT (key, hour) DO UPDATE SET amount = budgets.amount + "
                          "excluded.amount",
                          {key, hour, amount});
      !st) {
    return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  return true;
}

Expected<Account> Rules::AccountFor(const std::string& email, UnixNs now) {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  // Insert-or-ignore followed by a select serves both the first sign-in and later ones. Two
  // processes creating the same account at once end with the same id, and an existing account
  // keeps its created time. The address is used as given, without normalising.
  if (auto st = runStatus(db,
                          "INSERT INTO accounts (email, created) VALUES (?, ?) "
                          "ON CONFLICT (email) DO NOTHING",
                          {email, now});
      !st) {
    return st.error();
  }
  auto r = db.run("SELECT id, email FROM accounts WHERE email = ?", {email});
  if (!r.ok()) return r.error();
  if (r->size() == 0) return Error::New("store: account vanished");
  return Account{r->i64(0, 0), r->text(0, 1)};
}

Status Rules::PutToken(const std::string& tokenHash, int64_t account, const std::string& label,
                       UnixNs now, UnixNs expires) {
  // No conflict clause: a hash already stored is an error and cannot move to another account.
  return onceStatus(
      "INSERT INTO tokens (hash, account, label, created, expires) VALUES (?, ?, ?, ?, ?)",
      {tokenHash, account, label, now, expires});
}

Expected<std::optional<Account>> Rules::TokenAccount(const std::string& tokenHash, UnixNs now,
                                                     UnixNs renewTo) {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  auto r = db.run(
      "SELECT accounts.id, accounts.email, tokens.expires FROM tokens JOIN accounts ON "
      "accounts.id = tokens.account WHERE tokens.hash = ? AND tokens.expires > ?",
      {tokenHash, now});
  if (!r.ok()) return r.error();
  // Renews only when that gains more than a day. If renewTo is 90 days ahead, a token with 89.5
  // days left is not written, and one with 88 days left is. A renewTo earlier than the stored
  // expiry gives a negative difference, so a token is never shortened.
  if (r->size() > 0 && renewTo - r->i64(0, 2) > kRenewStep) {
    // A failed renewal leaves the token as it was; the next use tries again.
    runStatus(db, "UPDATE tokens SET expires = ? WHERE hash = ?", {renewTo, tokenHash}).ok();
  }
  return oneAccount(*r);
}

Expected<bool> Rules::DeleteToken(const std::string& tokenHash) {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  Tx tx(db);
  if (!tx.began()) return tx.began().error();
  auto r = db.run("DELETE FROM tokens WHERE hash = ?", {tokenHash});
  if (!r.ok()) return r.error();
  // Sessions and links made from the token go in the same transaction, so a logout removes all of
  // them or, on failure, none.
  for (const char* sql :
       {"DELETE FROM sessions WHERE token = ?", "DELETE FROM handoffs WHERE token = ?"}) {
    if (auto st = runStatus(db, sql, {tokenHash}); !st) return st.error();
  }
  if (auto st = tx.commit(); !st) return st.error();
  // The count comes from the first DELETE, so the answer is whether the token itself existed,
  // whatever the other two removed.
  return r->changed > 0;
}

Status Rules::PutHandoff(const std::string& hash, const Grant& grant, UnixNs expires) {
  return onceStatus("INSERT INTO handoffs (hash, account, token, expires) VALUES (?, ?, ?, ?)",
                    {hash, grant.account, grant.tokenHash, expires});
}

Expected<std::optional<Grant>> Rules::TakeHandoff(const std::string& hash, UnixNs now) {
  // One statement: of two processes taking the same link, one gets the row.
  auto r = once("DELETE FROM handoffs WHERE hash = ? RETURNING account, token, expires", {hash});
  if (!r.ok()) return r.error();
  // An expired link has been deleted by now as well, and the caller cannot tell it from an unknown
  // one.
  if (r->size() == 0 || now >= r->i64(0, 2)) return std::optional<Grant>();
  return std::optional<Grant>(Grant{r->i64(0, 0), r->text(0, 1)});
}

Status Rules::PutSession(const std::string& hash, const Grant& grant, UnixNs expires) {
  // The token's hash is stored beside the account because SessionAccount joins on it: a session
  // whose token is not in the table finds no account.
  return onceStatus("INSERT INTO sessions (hash, account, token, expires) VALUES (?, ?, ?, ?)",
                    {hash, grant.account, grant.tokenHash, expires});
}

Expected<std::optional<Account>> Rules::SessionAccount(const std::string& hash, UnixNs now) {
  // The session ends with its token: logout and token expiry end it too.
  auto r = once(
      "SELECT accounts.id, accounts.email FROM sessions "
      "JOIN tokens ON tokens.hash = sessions.token "
      "JOIN accounts ON accounts.id = sessions.account "
      "WHERE sessions.hash = ? AND sessions.expires > ? AND tokens.expires > ?",
      {hash, now, now});
  if (!r.ok()) return r.error();
  // The join yields a row only while session and token are both unexpired, so every other case
  // comes back as no account.
  return oneAccount(*r);
}

Status Rules::Sweep(UnixNs now, UnixNs keepEvents) {
  auto c = d_->connect();
  if (!c.ok()) return c.error();
  Conn& db = **c;
  // at is the one value bound to the statement: a time in nanoseconds, except for budgets, where
  // it is an hour number.
  struct Step {
    const char* sql;
    UnixNs at;
  };
  // keepEvents must be at least as long as the longest window in use, or rows that still count
  // would be deleted. Budgets keep a spare hour: at hour 1000 with 24 hours kept, hours below 975
  // go, while a 24-hour window reads from 976.
  for (const Step& s :
       {Step{"DELETE FROM codes WHERE expires <= ?", now},
        Step{"DELETE FROM handoffs WHERE expires <= ?", now},
        Step{"DELETE FROM sessions WHERE expires <= ?", now},
        Step{"DELETE FROM tokens WHERE expires <= ?", now},
        Step{"DELETE FROM rate_slots WHERE last <= ?", now - keepEvents},
        Step{"DELETE FROM budgets WHERE hour < ?", (now - keepEvents) / kHour - 1}}) {
    // Each statement stands alone, with no transaction around the sweep. After a failure the
    // earlier deletions remain, and the next sweep picks up the rest.
    if (auto st = runStatus(db, s.sql, {s.at}); !st) return st;
  }
  // Runs after expired tokens are gone, so that it also catches the sessions they leave behind,
  // whose own expiry may be later.
  return db.script("DELETE FROM sessions WHERE token NOT IN (SELECT hash FROM tokens)");
}

Expected<std::unique_ptr<Store>> OpenStore(std::unique_ptr<Dialect> dialect) {
  // Held as Rules because migrate is not reachable through Store. If it fails, the store is
  // destroyed here together with the dialect it owns.
  auto s = std::make_unique<Rules>(std::move(dialect));
  if (auto st = s->migrate(); !st) return st.error();
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace velmora::center::store
