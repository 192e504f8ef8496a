// The center's store: one SQLite database (WAL) holding the node registry,
// reports, accounts, sign-in codes, tokens, hand-off links and browser
// sessions. The schema is created and migrated here at open. Secrets arrive
// already hashed; nothing secret is stored in the clear.
//
// Thread-safe: one connection, every call under one lock. Several Stores may
// share one file (WAL lets readers and a writer go together).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/node.h"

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

class Store {
 public:
  // Opens (creating if needed) the database at path and migrates it.
  // durable: every commit is synced to disk before it returns; otherwise a
  // commit survives a crash of the process but maybe not of the machine.
  static Expected<std::unique_ptr<Store>> Open(const std::string& path, bool durable = true);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int schemaVersion();

  // Node registry.
  Expected<std::vector<StoredNode>> LoadNodes();
  Status PutNode(const report::Node& n, const std::string& keyHash);

  // Reports: body is the document as received.
  Status PutReport(const std::string& id, const std::string& body, const std::string& title,
                   const std::string& kind, const std::string& verdictTitle,
                   std::optional<int64_t> account, UnixNs created);
  Expected<std::optional<std::string>> GetReport(const std::string& id);
  Expected<std::vector<ReportEntry>> ReportsOf(int64_t account, int limit);

  // Sign-in codes: one live code per address; a new one replaces the old.
  Status PutCode(const std::string& email, const std::string& codeHash, UnixNs expires,
                 int tries);
  // Checks codeHash against the live code of email at now. A wrong code uses
  // up a try; the last wrong try voids the code. A right code is consumed.
  Expected<CodeCheck> CheckCode(const std::string& email, const std::string& codeHash,
                                UnixNs now);
  Status DeleteCode(const std::string& email);

  // Accounts, created at first sign-in.
  Expected<Account> AccountFor(const std::string& email, UnixNs now);

  // Bearer tokens (until logout).
  Status PutToken(const std::string& tokenHash, int64_t account, const std::string& label,
                  UnixNs now);
  Expected<std::optional<Account>> TokenAccount(const std::string& tokenHash);
  // True when a token was removed.
  Expected<bool> DeleteToken(const std::string& tokenHash);

  // One-time hand-off links and the browser sessions they open.
  Status PutHandoff(const std::string& hash, int64_t account, UnixNs expires);
  // Consumes the link: the account when it was live, none otherwise.
  Expected<std::optional<int64_t>> TakeHandoff(const std::string& hash, UnixNs now);
  Status PutSession(const std::string& hash, int64_t account, UnixNs expires);
  Expected<std::optional<Account>> SessionAccount(const std::string& hash, UnixNs now);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status migrate();

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

}  // namespace velmora::center
