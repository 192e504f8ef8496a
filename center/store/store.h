// The center's store: the node registry, reports, accounts, sign-in codes,
// bearer tokens, hand-off links, browser sessions and rate-limit counters.
// Everything several center processes must agree on lives here, so that any
// number of them can serve from one database.
//
// The rules are written once (rules.cpp) over two databases (dialect.h):
// SQLite (one file, WAL; the default for a single machine) and PostgreSQL (a
// connection URI; for several machines). Both run the same numbered
// migrations at open, bind every value as a parameter and never build a
// statement from input. Secrets arrive already
// hashed; nothing secret is stored in the clear.
//
// Thread-safe: every call may come from any worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/node_record.h"

namespace velmora::center {

// Unix time in nanoseconds (the store's clock unit).
using UnixNs = int64_t;

struct StoredNode {
  report::Node node;
  std::string keyHash;  // hash of the node key that announced it
};

struct ReportEntry {
  std::string id;
  std::string title;
  std::string kind;          // verdict kind
  std::string verdictTitle;  // verdict title
  UnixNs created = 0;
};

struct Account {
  int64_t id = 0;
  std::string email;
};

// The outcome of checking a sign-in code.
enum class CodeCheck { kOk, kWrong, kSpent, kExpired, kNone };

// The outcome of a node's announce.
enum class NodeClaim {
  kOk,
  kTaken,    // the id belongs to another key that is still valid
  kTooMany,  // this key already holds its cap of ids
};

// One rate limit: at most `max` events per `window`, and (gap > 0) none
// sooner than `gap` after the last one of the same key.
struct Limit {
  std::string key;
  int max = 0;
  UnixNs window = 0;
  UnixNs gap = 0;
};

// What a hand-off link grants: the account, and the token that asked for
// it (the browser session ends with that token).
struct Grant {
  int64_t account = 0;
  std::string tokenHash;
};

// Wrapped by every failure that means the database cannot be reached or
// did not answer in time (as opposed to one that refused a statement): the
// center answers those with 503.
extern const Error kErrStoreUnavailable;

// How long a PostgreSQL store waits on its database.
struct PgLimits {
  int connectSec = 5;     // to connect (TCP and the start-up exchange)
  int statementSec = 10;  // for one statement's answer, on the server and here
  // TCP keepalives on every connection: a peer silent for idleSec is probed
  // every intervalSec, and given up after `count` unanswered probes.
  int keepaliveIdleSec = 10, keepaliveIntervalSec = 5, keepaliveCount = 3;
};

class Store {
 public:
  // SQLite at path (created if needed). durable: every commit is synced to
  // disk before it returns; otherwise a commit survives a crash of the
  // process but maybe not of the machine.
  static Expected<std::unique_ptr<Store>> Open(const std::string& path, bool durable = true);
  // PostgreSQL at a libpq connection URI (postgres://USER@HOST:PORT/NAME),
  // with up to `connections` connections open at once.
  static Expected<std::unique_ptr<Store>> OpenPostgres(const std::string& uri, unsigned connections,
                                                       const PgLimits& limits = {});

  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  virtual int schemaVersion() = 0;

  // Node registry.
  virtual Expected<std::vector<StoredNode>> LoadNodes() = 0;
  // Records an announce of n (LastSeen set) by keyHash. An id belongs to the
  // key that announced it first while liveKeys holds that key; a key holds
  // at most maxPerKey ids. Ids compare ignoring ASCII letter case.
  virtual Expected<NodeClaim> ClaimNode(const report::Node& n, const std::string& keyHash,
                                        const std::vector<std::string>& liveKeys,
                                        int maxPerKey) = 0;
  // Removes nodes last seen before `before`; answers how many.
  virtual Expected<int64_t> PruneNodes(UnixNs before) = 0;

  // Reports: body is the document as received.
  virtual Status PutReport(const std::string& id, const std::string& body, const std::string& title,
                           const std::string& kind, const std::string& verdictTitle,
                           std::optional<int64_t> account, UnixNs created) = 0;
  virtual Expected<std::optional<std::string>> GetReport(const std::string& id) = 0;
  virtual Expected<std::vector<ReportEntry>> ReportsOf(int64_t account, int limit) = 0;
  // Removes reports without an account created before `before`.
  virtual Expected<int64_t> PruneAnonymousReports(UnixNs before) = 0;

  // Sign-in codes: one live code per address; a new one replaces the old.
  virtual Status PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                         int tries) = 0;
  // Checks codeHash against the live code of email at now. A wrong code uses
  // up a try; the last wrong try voids the code. A right code is consumed.
  virtual Expected<CodeCheck> CheckCode(const std::string& email, const std::string& codeHash,
                                        UnixNs now) = 0;
  virtual Status DeleteCode(const std::string& email) = 0;

  // Rate limits: when every limit allows one more event at now, records one
  // event under each key and answers true; otherwise records nothing and
  // answers false. Atomic across all processes on the store. left, when
  // given, receives how many more events the tightest limit allows.
  virtual Expected<bool> Take(const std::vector<Limit>& limits, UnixNs now,
                              int* left = nullptr) = 0;

  // How many events key has within `window` before now, and from when the
  // oldest of them counts (0 when none; it stops counting a window later):
  // what a limit of Take would see, recorded nowhere. Take counts in slots
  // of a sixtieth of the window, so that moment is the end of the oldest
  // event's slot.
  struct EventCount {
    int64_t count = 0;
    UnixNs oldest = 0;
  };
  virtual Expected<EventCount> Events(const std::string& key, UnixNs window, UnixNs now) = 0;

  // Budgets kept in hourly buckets: when key's amounts of the hours that
  // overlap the last `window` plus amount stay within max, adds amount to the
  // current hour and answers true; otherwise changes nothing and answers
  // false. Atomic across all processes on the store.
  virtual Expected<bool> Spend(const std::string& key, int64_t amount, int64_t max, UnixNs window,
                               UnixNs now) = 0;

  // Accounts, created at first sign-in.
  virtual Expected<Account> AccountFor(const std::string& email, UnixNs now) = 0;

  // Bearer tokens: live until logout or until `expires`.
  virtual Status PutToken(const std::string& tokenHash, int64_t account, const std::string& label,
                          UnixNs now, UnixNs expires) = 0;
  // The account of a live token. When renewTo is more than a day past the
  // token's expiry, the expiry moves to renewTo (use keeps a token alive).
  virtual Expected<std::optional<Account>> TokenAccount(const std::string& tokenHash, UnixNs now,
                                                        UnixNs renewTo) = 0;
  // Removes the token and every browser session it opened. True when a
  // token was removed.
  virtual Expected<bool> DeleteToken(const std::string& tokenHash) = 0;

  // One-time hand-off links and the browser sessions they open; a session
  // lasts until its expiry or until the token behind it goes.
  virtual Status PutHandoff(const std::string& hash, const Grant& grant, UnixNs expires) = 0;
  // Consumes the link: what it grants when it was live, none otherwise.
  virtual Expected<std::optional<Grant>> TakeHandoff(const std::string& hash, UnixNs now) = 0;
  virtual Status PutSession(const std::string& hash, const Grant& grant, UnixNs expires) = 0;
  virtual Expected<std::optional<Account>> SessionAccount(const std::string& hash, UnixNs now) = 0;

  // Removes what has expired by now: codes, links, sessions, tokens, and
  // rate-limit events and budget hours older than keepEvents.
  virtual Status Sweep(UnixNs now, UnixNs keepEvents) = 0;

 protected:
  Store() = default;
};

}  // namespace velmora::center
