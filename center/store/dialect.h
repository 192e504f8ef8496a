// The seam between the store's rules (rules.cpp) and a database: how a
// statement is sent and its rows read, how a transaction begins and a key is
// locked, the statements whose text differs between databases, and the
// numbered migrations. The rules are written once over this seam; SQLite
// (sqlite.cpp) and PostgreSQL (pg.cpp) implement it.
//
// Statements are written with "?" placeholders; a dialect whose database
// wants another form rewrites them. Every value goes as a parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "center/store/store.h"

namespace velmora::center::store {

// One statement parameter: an integer, a text or SQL NULL.
struct Param {
  enum class Kind { kNull, kInt, kText } kind = Kind::kNull;
  int64_t i = 0;
  std::string s;

  Param() = default;
  Param(int64_t v) : kind(Kind::kInt), i(v) {}                  // NOLINT: implicit by design
  Param(int v) : Param(static_cast<int64_t>(v)) {}              // NOLINT
  Param(std::string v) : kind(Kind::kText), s(std::move(v)) {}  // NOLINT
  Param(const char* v) : Param(std::string(v)) {}               // NOLINT
  Param(std::optional<int64_t> v) : Param() {                   // NOLINT
    if (v) *this = Param(*v);
  }
};

// The rows a statement answered, read into memory, and how many rows it
// changed.
class Rows {
 public:
  using Row = std::vector<std::optional<std::string>>;
  std::vector<Row> rows;
  int64_t changed = 0;

  int size() const { return static_cast<int>(rows.size()); }
  bool isNull(int row, int col) const { return !rows[row][col].has_value(); }
  std::string text(int row, int col) const { return rows[row][col].value_or(""); }
  int64_t i64(int row, int col) const;
};

// What a transaction locks beyond its own rows, where the database needs it
// to keep two processes from counting the same key at once.
enum class LockOn { kMigration, kNode, kRateKey, kBudgetKey };

// One connection, held by one call of the store from start to end.
class Conn {
 public:
  virtual ~Conn() = default;
  // One statement with its parameters.
  virtual Expected<Rows> run(const char* sql, const std::vector<Param>& params) = 0;
  // A script of statements without parameters (a migration).
  virtual Status script(const char* sql) = 0;
  // A transaction that writes.
  virtual Status begin() = 0;
  virtual Status commit() = 0;
  virtual void rollback() = 0;
  // Holds `key` of `space` until the transaction ends.
  virtual Status lock(LockOn space, const std::string& key) = 0;
};

// The statements whose text differs between the databases.
struct Statements {
  const char* nodeOwner;     // (id) -> key_hash
  const char* nodeUpsert;    // (id, record, key_hash, last_seen)
  const char* codeForCheck;  // (email) -> code_hash, expires, tries; the row held
};

// A database the rules run on.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual const Statements& statements() const = 0;
  // The numbered migrations; the store is at version N after the first N.
  virtual std::span<const char* const> migrations() const = 0;
  // A connection for one call.
  virtual Expected<std::unique_ptr<Conn>> connect() = 0;
  // Stores one report by running insert (one statement) and committing it.
  // A dialect may commit several reports that arrive together at once.
  virtual Status putReport(const std::function<Status(Conn&)>& insert);
};

// The store of the rules over dialect, at the newest schema.
Expected<std::unique_ptr<Store>> OpenStore(std::unique_ptr<Dialect> dialect);

}  // namespace velmora::center::store
