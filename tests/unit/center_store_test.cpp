// The store's rules, run unchanged against both databases, and the upgrade
// from the first schema.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "center/store/store.h"
#include "support/pg_server.h"

namespace velmora::center {
namespace {

// The value of a result that must have one.
template <class T>
T V(Expected<T> e) {
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
  return std::move(e).value();
}

// The store's rules, run unchanged against both databases: a SQLite file in
// a temporary folder, and a PostgreSQL server of its own (label pg).
enum class Db { kSqlite, kPostgres };
void PrintTo(Db d, std::ostream* os) { *os << (d == Db::kSqlite ? "sqlite" : "postgres"); }

class StoreTest : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    if (GetParam() == Db::kPostgres) {
      pg_ = std::make_unique<velmora::testing::PgServer>();
      if (!pg_->ok()) GTEST_SKIP() << "PostgreSQL: " << pg_->why();
      where_ = pg_->uri();
    } else {
      char tmpl[] = "/tmp/velmora-store-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      where_ = dir_ + "/center.db";
    }
    auto s = Another();
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(s).value();
  }
  void TearDown() override {
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Another store on the same database.
  Expected<std::unique_ptr<Store>> Another() {
    return GetParam() == Db::kPostgres ? Store::OpenPostgres(where_, 4) : Store::Open(where_);
  }
  // Writes the schema version straight into the database.
  void SetSchemaVersion(int v) {
    const std::string sql = Format("UPDATE schema_version SET version = %d", v);
    if (GetParam() == Db::kPostgres) {
      PGconn* c = PQconnectdb(where_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(where_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  std::unique_ptr<velmora::testing::PgServer> pg_;
  std::string dir_, where_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, CodeTriesExpiryAndConsumption) {
  const UnixNs now = 1'000'000'000'000;
  ASSERT_TRUE(store_->PutCode("a@example.com", "right", now + 10, 5).ok());
  std::vector<CodeCheck> got;
  for (int i = 0; i < 5; ++i) got.push_back(V(store_->CheckCode("a@example.com", "wrong", now)));
  EXPECT_EQ(got, (std::vector<CodeCheck>{CodeCheck::kWrong, CodeCheck::kWrong, CodeCheck::kWrong,
                                         CodeCheck::kWrong, CodeCheck::kSpent}));
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now)), CodeCheck::kNone);

  ASSERT_TRUE(store_->PutCode("a@example.com", "right", now + 10, 5).ok());
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now + 10)), CodeCheck::kExpired);
  ASSERT_TRUE(store_->PutCode("a@example.com", "right", now + 10, 5).ok());
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "wrong", now)), CodeCheck::kWrong);
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now)), CodeCheck::kOk);
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now)), CodeCheck::kNone);
}

TEST_P(StoreTest, AccountsTokensHandoffs) {
  auto a = store_->AccountFor("a@example.com", 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(V(store_->AccountFor("a@example.com", 2)).id, a->id);  // registered once
  ASSERT_TRUE(store_->PutToken("t1", a->id, "label", 1, 1000).ok());
  EXPECT_EQ(V(store_->TokenAccount("t1", 2, 2))->email, "a@example.com");
  EXPECT_FALSE(V(store_->TokenAccount("t2", 2, 2)).has_value());
  EXPECT_TRUE(V(store_->DeleteToken("t1")));
  EXPECT_FALSE(V(store_->DeleteToken("t1")));
  EXPECT_FALSE(V(store_->TokenAccount("t1", 2, 2)).has_value());

  ASSERT_TRUE(store_->PutHandoff("h1", {a->id, "t1"}, 100).ok());
  ASSERT_TRUE(store_->PutHandoff("h2", {a->id, "t1"}, 100).ok());
  auto took = V(store_->TakeHandoff("h1", 99));
  ASSERT_TRUE(took.has_value());
  EXPECT_EQ(took->account, a->id);
  EXPECT_EQ(took->tokenHash, "t1");
  EXPECT_FALSE(V(store_->TakeHandoff("h1", 99)).has_value());   // once
  EXPECT_FALSE(V(store_->TakeHandoff("h2", 100)).has_value());  // expired
  EXPECT_FALSE(V(store_->TakeHandoff("h2", 1)).has_value());    // and gone

  ASSERT_TRUE(store_->PutReport("r1", "{}", "T1", "ok", "正常", a->id, 5).ok());
  ASSERT_TRUE(store_->PutReport("r2", "{}", "T2", "ok", "正常", std::nullopt, 6).ok());
  ASSERT_TRUE(store_->PutReport("r3", "{}", "T3", "degraded", "偏慢", a->id, 7).ok());
  auto mine = store_->ReportsOf(a->id, 10);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].id, "r3");                                                 // newest first
  EXPECT_FALSE(store_->PutReport("r1", "{}", "", "", "", std::nullopt, 8).ok());  // ids are unique
}

// Posts that arrive together are written in shared commits: each one is
// answered only once a second connection to the file can read it, and a
// taken id fails that report alone, not the others committed with it.
TEST_P(StoreTest, ConcurrentReportsCommitTogetherAndFailAlone) {
  ASSERT_TRUE(store_->PutReport("taken", "{}", "", "", "", std::nullopt, 1).ok());
  auto other = Another();
  ASSERT_TRUE(other.ok()) << other.error().text();
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> stored{0}, unseen{0}, refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool dup = t == 3 && i == 10;
        const std::string id = dup ? "taken" : Format("r%d-%d", t, i);
        if (!store_->PutReport(id, Format("{\"n\":%d}", i), "", "", "", std::nullopt, 2).ok()) {
          ++refused;
          continue;
        }
        ++stored;
        auto seen = (*other)->GetReport(id);
        if (!seen.ok() || !*seen) ++unseen;
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(stored.load(), kThreads * kEach - 1);
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(V((*other)->GetReport("r7-24")), std::optional<std::string>("{\"n\":24}"));
}

TEST_P(StoreTest, ReopenKeepsSchemaAndRefusesNewer) {
  EXPECT_EQ(store_->schemaVersion(), 3);
  store_.reset();
  auto again = Another();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->schemaVersion(), 3);
  again.value().reset();
  SetSchemaVersion(99);
  auto newer = Another();
  EXPECT_FALSE(newer.ok());
}

// A database of the first schema, with a signed-in user, opens at the
// current one: the token keeps working (for 90 days from the upgrade), the
// browser sessions that cannot be tied to a token end, reports stay.
TEST(StoreUpgrade, FromTheFirstSchemaKeepsTokensAndReports) {
  char tmpl[] = "/tmp/velmora-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/center.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* v1 = R"(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE nodes (id TEXT PRIMARY KEY COLLATE NOCASE, record TEXT NOT NULL,
  key_hash TEXT NOT NULL, last_seen INTEGER NOT NULL);
CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, created INTEGER NOT NULL);
CREATE TABLE reports (id TEXT PRIMARY KEY, body TEXT NOT NULL, title TEXT NOT NULL,
  kind TEXT NOT NULL, verdict_title TEXT NOT NULL, account INTEGER REFERENCES accounts(id),
  created INTEGER NOT NULL);
CREATE INDEX reports_by_account ON reports(account, created);
CREATE TABLE codes (email TEXT PRIMARY KEY, code_hash TEXT NOT NULL, expires INTEGER NOT NULL,
  tries INTEGER NOT NULL);
CREATE TABLE tokens (hash TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id),
  label TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE handoffs (hash TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL);
CREATE TABLE sessions (hash TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL);
INSERT INTO accounts VALUES (1, 'a@example.com', 1);
INSERT INTO tokens VALUES ('t1', 1, 'gui', 1);
INSERT INTO sessions VALUES ('s1', 1, 9000000000000000000);
INSERT INTO reports VALUES ('r1', '{"x":1}', 'T', 'ok', '正常', NULL, 5);
)";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto s = Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->schemaVersion(), 3);
  const UnixNs now = SysNow().time_since_epoch().count(), day = 86400LL * 1'000'000'000;
  EXPECT_TRUE(V((*s)->TokenAccount("t1", now, now)).has_value());
  EXPECT_TRUE(V((*s)->TokenAccount("t1", now + 89 * day, now)).has_value());
  EXPECT_FALSE(V((*s)->TokenAccount("t1", now + 91 * day, now)).has_value());
  EXPECT_FALSE(V((*s)->SessionAccount("s1", now)).has_value());
  EXPECT_EQ(V((*s)->GetReport("r1")), std::optional<std::string>("{\"x\":1}"));
  EXPECT_EQ(V((*s)->PruneAnonymousReports(6)), 1);  // the upgrade left it anonymous
  s.value().reset();
  std::filesystem::remove_all(tmpl);
}

TEST_P(StoreTest, RateLimitsCountTogetherAndRecordAllOrNothing) {
  const UnixNs s = 1'000'000'000;
  const Limit a{"a", 3, 10 * s, 0}, gapped{"g", 100, 100 * s, 2 * s};
  int left = -1;
  EXPECT_TRUE(V(store_->Take({a}, 1 * s, &left)));
  EXPECT_EQ(left, 2);
  EXPECT_TRUE(V(store_->Take({a}, 2 * s)));
  EXPECT_TRUE(V(store_->Take({a}, 3 * s, &left)));
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(V(store_->Take({a}, 4 * s)));
  // Counts are kept in slots of a sixtieth of the window: an event leaves
  // with its slot, up to that much after the window has passed it.
  EXPECT_FALSE(V(store_->Take({a}, 11 * s)));
  EXPECT_TRUE(V(store_->Take({a}, 11 * s + s / 5)));  // the first left the window

  // Many events over a window count to the limit exactly, however they fall
  // into slots, and come free as the window moves on.
  const Limit many{"m", 500, 60 * s, 0};
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(V(store_->Take({many}, 200 * s + i * (s / 10)))) << i;  // 50 s of them
  }
  EXPECT_FALSE(V(store_->Take({many}, 250 * s)));
  EXPECT_FALSE(V(store_->Take({many}, 260 * s)));
  // The first second's ten have left; then ten seconds' hundred, less the
  // ten just taken.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(V(store_->Take({many}, 261 * s))) << i;
  EXPECT_FALSE(V(store_->Take({many}, 261 * s)));
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(V(store_->Take({many}, 270 * s))) << i;
  EXPECT_FALSE(V(store_->Take({many}, 270 * s)));

  // What Events tells agrees with Take: the count, and the moment from which
  // the oldest counts (it leaves a window later).
  const Limit t{"t", 3, 10 * s, 0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(V(store_->Take({t}, 500 * s + i * s)));
  const auto ev = V(store_->Events("t", 10 * s, 503 * s));
  EXPECT_EQ(ev.count, 3);
  EXPECT_GE(ev.oldest, 500 * s);
  EXPECT_FALSE(V(store_->Take({t}, ev.oldest + 10 * s - 1)));
  EXPECT_TRUE(V(store_->Take({t}, ev.oldest + 10 * s)));

  // A refusal by one limit records nothing under the others.
  EXPECT_TRUE(V(store_->Take({gapped}, 20 * s)));
  EXPECT_FALSE(V(store_->Take({Limit{"b", 5, 10 * s, 0}, gapped}, 21 * s)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(V(store_->Take({Limit{"b", 5, 10 * s, 0}}, 22 * s)));
  EXPECT_FALSE(V(store_->Take({Limit{"b", 5, 10 * s, 0}}, 22 * s)));
  EXPECT_TRUE(V(store_->Take({gapped}, 22 * s)));  // the gap has passed

  // A second store on the same database sees the same counts.
  auto other = Another();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(V((*other)->Take({Limit{"b", 5, 10 * s, 0}}, 23 * s)));
  // Old events go with a sweep.
  ASSERT_TRUE(store_->Sweep(100 * s, 10 * s).ok());
  EXPECT_TRUE(V((*other)->Take({Limit{"b", 1, 1000 * s, 0}}, 100 * s)));
}

TEST_P(StoreTest, TokensExpireRenewAndEndTheirSessions) {
  const UnixNs day = 86400LL * 1'000'000'000;
  auto a = V(store_->AccountFor("a@example.com", 1));
  ASSERT_TRUE(store_->PutToken("t1", a.id, "cli", 0, 90 * day).ok());
  ASSERT_TRUE(store_->PutToken("t2", a.id, "gui", 0, 90 * day).ok());
  // Used on day 30: lives until day 120.
  EXPECT_TRUE(V(store_->TokenAccount("t1", 30 * day, 120 * day)).has_value());
  EXPECT_TRUE(V(store_->TokenAccount("t1", 100 * day, 100 * day)).has_value());
  EXPECT_FALSE(V(store_->TokenAccount("t2", 100 * day, 190 * day)).has_value());  // expired
  EXPECT_FALSE(V(store_->TokenAccount("t1", 120 * day, 210 * day)).has_value());

  ASSERT_TRUE(store_->PutToken("t3", a.id, "gui", 0, 90 * day).ok());
  ASSERT_TRUE(store_->PutSession("s3", {a.id, "t3"}, day).ok());
  ASSERT_TRUE(store_->PutSession("s3b", {a.id, "t3"}, 2 * day).ok());
  EXPECT_EQ(V(store_->SessionAccount("s3", day - 1))->email, "a@example.com");
  EXPECT_FALSE(V(store_->SessionAccount("s3", day)).has_value());  // its own expiry
  EXPECT_TRUE(V(store_->SessionAccount("s3b", day)).has_value());
  // Logout: the token and every session it opened end at once.
  ASSERT_TRUE(store_->PutHandoff("h3", {a.id, "t3"}, 10).ok());
  EXPECT_TRUE(V(store_->DeleteToken("t3")));
  EXPECT_FALSE(V(store_->SessionAccount("s3b", day)).has_value());
  EXPECT_FALSE(V(store_->TakeHandoff("h3", 1)).has_value());
  // A session outlives no token, even one that merely expired.
  ASSERT_TRUE(store_->PutToken("t4", a.id, "gui", 0, day).ok());
  ASSERT_TRUE(store_->PutSession("s4", {a.id, "t4"}, 5 * day).ok());
  EXPECT_TRUE(V(store_->SessionAccount("s4", day - 1)).has_value());
  EXPECT_FALSE(V(store_->SessionAccount("s4", day)).has_value());
}

report::Node TestNode(const std::string& id, UnixNs seen) {
  report::Node n;
  n.ID = id;
  n.Host = "198.18.0.2";
  n.LastSeen = SysTime(std::chrono::nanoseconds(seen));
  return n;
}

TEST_P(StoreTest, NodeIdsBelongToTheirKeyAndStaleOnesGo) {
  const std::vector<std::string> live = {"kA", "kB"};
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n1", 10), "kA", live, 3)), NodeClaim::kOk);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("N1", 11), "kB", live, 3)), NodeClaim::kTaken);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n1", 12), "kA", live, 3)), NodeClaim::kOk);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n2", 13), "kA", live, 3)), NodeClaim::kOk);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n3", 14), "kA", live, 3)), NodeClaim::kOk);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n4", 15), "kA", live, 3)), NodeClaim::kTooMany);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n3", 16), "kA", live, 3)),
            NodeClaim::kOk);  // re-announce
  // A key taken out of the key file leaves its ids to others.
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n1", 17), "kB", {"kB"}, 3)), NodeClaim::kOk);
  auto nodes = V(store_->LoadNodes());
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].keyHash, "kB");

  EXPECT_EQ(V(store_->PruneNodes(16)), 1);  // n2, last seen at 13
  nodes = V(store_->LoadNodes());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node.ID, "n1");
  EXPECT_EQ(nodes[1].node.ID, "n3");
}

TEST_P(StoreTest, BudgetsSpendByTheHourAndAnonymousReportsEnd) {
  const UnixNs hour = 3600LL * 1'000'000'000, day = 24 * hour;
  const UnixNs t0 = 1000 * day;
  EXPECT_TRUE(V(store_->Spend("b", 600, 1000, day, t0)));
  EXPECT_FALSE(V(store_->Spend("b", 500, 1000, day, t0 + hour)));  // 1100 > 1000: nothing spent
  EXPECT_TRUE(V(store_->Spend("b", 400, 1000, day, t0 + hour)));
  EXPECT_FALSE(V(store_->Spend("b", 1, 1000, day, t0 + 2 * hour)));
  EXPECT_TRUE(V(store_->Spend("other", 1000, 1000, day, t0)));          // keys apart
  EXPECT_TRUE(V(store_->Spend("b", 600, 1000, day, t0 + day + hour)));  // the first hour left

  auto a = V(store_->AccountFor("a@example.com", 1));
  ASSERT_TRUE(store_->PutReport("r1", "{}", "", "", "", std::nullopt, 10).ok());
  ASSERT_TRUE(store_->PutReport("r2", "{}", "", "", "", std::nullopt, 20).ok());
  ASSERT_TRUE(store_->PutReport("r3", "{}", "", "", "", a.id, 20).ok());
  EXPECT_EQ(V(store_->PruneAnonymousReports(30)), 2);
  EXPECT_FALSE(V(store_->GetReport("r1")).has_value());
  EXPECT_TRUE(V(store_->GetReport("r3")).has_value());  // an account's reports stay
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreTest, ::testing::Values(Db::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, StoreTest, ::testing::Values(Db::kPostgres));

}  // namespace
}  // namespace velmora::center
