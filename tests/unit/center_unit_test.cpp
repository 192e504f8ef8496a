// The center's parts in memory: address checks, the report check and page
// escaping, the mail text, and the store's rules on both databases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "center/center.h"
#include "center/http/http.h"
#include "center/http/limits.h"
#include "center/mail.h"
#include "center/nodes.h"
#include "center/page.h"
#include "center/reports.h"
#include "center/secrets.h"
#include "center/store/store.h"
#include "support/pg_server.h"

namespace velmora::center {
namespace {

// The value of a result that must have one.
template <class T>
T V(Expected<T> e) {
  // The conditional asks for the error only when the result failed, so a good result is not asked
  // for an error it does not have.
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
  // Moving the value out lets a result that owns something move-only, such as a unique_ptr, pass
  // through to the caller.
  return std::move(e).value();
}

// An empty expected string means the address is refused. Accepted addresses come back trimmed and
// in lower case on both sides of the @, so two spellings of one address give one account key. The
// row with a line break matters because the address is later written into a mail header, where a
// line break would start a header of its own.
TEST(CenterNames, Emails) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"alice@example.com", "alice@example.com"},
      {"  Alice.B+tag@Mail.Example.COM ", "alice.b+tag@mail.example.com"},
      {"o'neil@example.co.uk", "o'neil@example.co.uk"},
      {"", ""},
      {"alice", ""},
      {"alice@localhost", ""},
      {"a@b@example.com", ""},
      {".a@example.com", ""},
      {"a..b@example.com", ""},
      {"a@-example.com", ""},
      {"a@example..com", ""},
      {"a b@example.com", ""},
      {"a@example.com\r\nBcc: x@example.com", ""},
      {"\"quoted\"@example.com", ""},
      {"<a@example.com>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalEmail(c.in), c.out) << c.in;
  // The part before the @ has 65 characters, one more than the 64 that the mail standards allow.
  EXPECT_EQ(NormalEmail(std::string(65, 'a') + "@example.com"), "");
}

// Refused are the empty name, names that begin with a dot, and names holding a slash, a backslash
// or a control character. Dots and dashes inside a name are fine, as in the archive name, and one
// letter is enough.
TEST(CenterNames, DownloadNames) {
  for (const char* ok : {"update.json", "velmora-0.2.0-linux-amd64.tar.gz", "a"}) {
    EXPECT_TRUE(PlainName(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "..\\x", "a\\b", "a\nb"}) {
    EXPECT_FALSE(PlainName(bad)) << bad;
  }
}

// The accepted report fixes the summary taken from it: the title, the verdict's kind and the
// verdict's title. The refused texts go from input that is not JSON, through JSON that is no
// object and a wrong schema, to parts that are absent or of the wrong type.
TEST(CenterPage, CheckReport) {
  const std::string ok = R"({"schema":"velmora/v1","title":"T","node":{"id":"n"},"tests":[],)"
                         R"("verdict":{"kind":"ok","title":"正常"}})";
  auto s = CheckReport(ok);
  // ASSERT ends the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->title, "T");
  EXPECT_EQ(s->kind, "ok");
  EXPECT_EQ(s->verdictTitle, "正常");
  for (const char* bad :
       {"", "{", "null", "[]", R"({"schema":"velmora/v2"})",
        R"({"schema":1,"node":{},"tests":[],"verdict":{}})",
        R"({"schema":"velmora/v1","tests":[],"verdict":{}})",
        R"({"schema":"velmora/v1","node":{},"tests":{},"verdict":{}})",
        R"({"schema":"velmora/v1","node":{},"tests":[3],"verdict":{}})",
        R"({"schema":"velmora/v1","node":{},"tests":[],"verdict":[]})",
        R"({"schema":"velmora/v1","node":{},"tests":[],"verdict":{},"title":5})"}) {
    auto r = CheckReport(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(CenterPage, OddValuesRenderWithoutMarkup) {
  // Values of unexpected types read as empty; texts never leave as markup.
  const std::string doc =
      R"({"schema":"velmora/v1","title":"<i>t</i>","node":{"id":"'\"><svg onload=x>"},)"
      R"("created_at":"not a time","client":{"version":7},"tests":[{"port":"x","samples":)"
      R"([{"t_ms":"a","mbps":null},{"mbps":1e308},{"mbps":-4}],"reach":"weird"}],)"
      R"("verdict":{"kind":"<u>","title":["x"],"evidence":[1,"<e>"],"control_ports":["a",7]},)"
      R"("trace":{"hops":[{"ttl":"1","ip":"<ip>"}]},"ping":{"sent":"4"},"method":5})";
  // The report check lets this document through although many inner fields have the wrong type, so
  // the page writer has to cope with them by itself.
  ASSERT_TRUE(CheckReport(doc).ok());
  // The second argument carries a double quote of its own, since it too ends up in the page and
  // must not close an attribute early.
  std::string html = ReportPage(doc, "/api/reports/x\"y");
  for (const char* raw : {"<i>", "<svg onload", "<u>", "<e>", "<ip>", "x\"y"}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  // Finding the escaped form shows that the evidence text was written out and escaped, not merely
  // dropped, which the loop above could not tell apart.
  EXPECT_NE(html.find("&lt;e&gt;"), std::string::npos);
  // A time that cannot be parsed is shown as it was sent.
  EXPECT_NE(html.find("not a time"), std::string::npos);
  // Both quote characters are escaped along with the angle brackets and the ampersand, so the
  // result fits inside an attribute as well as in text.
  EXPECT_EQ(EscapeHtml(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Covers the shape limits on JSON (256 keys in one object, 64 levels of nesting), then cutting
// text at a byte limit, then escaping text that is not valid UTF-8. Broken or empty JSON counts as
// outside the limits, so the caller gets one plain no for both.
TEST(CenterPage, JsonLimitsCutsAndBrokenText) {
  // Builds an object with the given number of distinct keys: object(2) is
  // {"k0":[1,{}],"k1":[1,{}]}. The nested values add containers of their own, which must not count
  // towards the keys of the outer object.
  auto object = [](int keys) {
    std::string s = "{";
    for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[1,{}]";
    return s + "}";
  };
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {object(256), true},
      {object(257), false},
      {"[" + object(256) + "," + object(256) + "]", true},  // the cap is per object
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},
      {"{\"a\":", false},
      {"", false},
  };
  // Only the first 40 characters go into a failure message, as some of these texts run to
  // thousands.
  for (const auto& k : cases) EXPECT_EQ(JsonWithinLimits(k.text), k.within) << k.text.substr(0, 40);

  EXPECT_EQ(Utf8Prefix("abc", 3), "abc");
  // The limit is in bytes and a character is kept whole or left out. The Chinese character takes
  // three bytes, so the text is five bytes long: limits of 3 and 4 fall inside the character and
  // cut back to the two letters.
  EXPECT_EQ(Utf8Prefix("ab中", 3), "ab");
  EXPECT_EQ(Utf8Prefix("ab中", 4), "ab");
  EXPECT_EQ(Utf8Prefix("ab中d", 5), "ab中");
  // Each emoji takes four bytes, so a limit of 7 has room for one, not two.
  EXPECT_EQ(Utf8Prefix("😀😀", 7), "😀");
  // Each byte that belongs to no valid character becomes one U+FFFD (EF BF BD). E4 B8 begins a
  // three-byte character that the < cuts short, which gives two replacements; the < itself is not
  // swallowed and is still escaped. FF gives a third, and the valid character after it passes
  // unchanged.
  EXPECT_EQ(EscapeHtml("a\xe4\xb8<\xff中"), "a\xEF\xBF\xBD\xEF\xBF\xBD&lt;\xEF\xBF\xBD中");
  // ED A0 80 would decode to U+D800, which UTF-8 forbids, so its three bytes are replaced one by
  // one.
  EXPECT_EQ(EscapeHtml("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// What follows a hidden prefix is replaced as a whole, since in these paths it is itself the
// secret. A bare prefix has nothing to hide and stays as it is.
TEST(CenterHttp, LoggedPaths) {
  const std::vector<std::string> hidden = {"/h/", "/r/"};
  EXPECT_EQ(LoggedPath("/h/secret", hidden), "/h/<hidden>");
  EXPECT_EQ(LoggedPath("/r/abc", hidden), "/r/<hidden>");
  EXPECT_EQ(LoggedPath("/h/", hidden), "/h/");
  EXPECT_EQ(LoggedPath("/api/nodes", hidden), "/api/nodes");
  // Spaces and control characters are written as escapes, so a path stays one word on one log line
  // whatever the client sent.
  EXPECT_EQ(LoggedPath("/a b\n", hidden), "/a\\x20b\\x0a");
}

// One GET over a fresh loopback connection: the whole answer, or "" when
// none came within the time limit.
std::string fetch(int port, const std::string& path, int limitSec = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{limitSec, 0};
  // The timeout bounds each recv by itself, not the whole exchange: an answer that arrives in
  // pieces may take longer in total.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close makes the server end the connection after its answer. The read loop below
    // relies on that end; on a connection kept open it would sit until the timeout.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // otherwise kill the test program. After a short or failed send nothing is read and the result
    // is empty.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // Zero means the server closed the connection and a negative value means a timeout or an
      // error. Both end the loop, and what had arrived by then is kept.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// With one event thread, requests parked on the handler pool (a post waiting
// for its commit) leave that thread free: a quick answer comes while they
// wait, and each parked one is answered once its handler returns.
TEST(CenterHttp, ParkedRequestsHoldUpNoQuickAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;        // guarded by mu
  bool release = false;  // guarded by mu
  Handlers h;
  h.quick = [](const Request& req) -> std::optional<Response> {
    // Returning nullopt hands the request on to the slow handler; only /quick is answered right
    // here.
    if (req.path != "/quick") return std::nullopt;
    Response r;
    r.body = "quick answer";
    return r;
  };
  // The handler refers to this test's own locals, so the server has to be stopped before they go
  // out of scope.
  h.slow = [&](const Request& req) {
    std::unique_lock<std::mutex> lock(mu);
    ++parked;
    cv.notify_all();
    // The wait gives up mu while it sleeps, which lets the other handlers park too and lets the
    // test read parked and set release. The predicate covers spurious wakeups.
    cv.wait(lock, [&] { return release; });
    Response r;
    r.body = "slow answer " + req.path;
    return r;
  };
  HttpConfig cfg;
  // With a single event thread, one handler that blocked it would hold up every other request, so
  // the test cannot pass by luck on a spare thread.
  cfg.threads = 1;
  // One handler thread for each slow request, so that all three can be parked at the same moment.
  cfg.handlerThreads = 3;
  cfg.log = false;
  auto server = V(HttpServer::Start(cfg, h));
  const int port = server->port();

  // Sized before the threads start, so no slot moves while they run. Each client writes only its
  // own slot, and the slots are read after the joins, so they need no lock.
  std::vector<std::string> slow(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] { slow[i] = fetch(port, "/slow" + std::to_string(i)); });
  }
  {
    // The quick request must not go out before all three slow ones are parked; sent earlier, it
    // could be answered while the server was still idle and prove nothing.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return parked == 3; }))
        << "only " << parked << " requests reached the handler pool";
  }
  // The parked handlers cannot finish, as release is still false. If they held the event thread,
  // this call would give up after five seconds with an empty string, and the checks below would
  // fail instead of hanging.
  std::string quick = fetch(port, "/quick", 5);
  {
    // The flag changes under the lock, so no handler can find it false and then miss the
    // notification before it goes to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joining makes the clients' writes to slow visible here.
  for (auto& t : clients) t.join();
  EXPECT_NE(quick.find("200 OK"), std::string::npos) << quick;
  EXPECT_NE(quick.find("quick answer"), std::string::npos) << quick;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(slow[i].find("slow answer /slow" + std::to_string(i)), std::string::npos) << slow[i];
  }
  server->Stop(1000);
}

// The mail has a subject and a body outside ASCII. The subject must travel as a base64 encoded
// word, while the body is sent as UTF-8, which the Content-Type header declares.
TEST(CenterMail, MessageForm) {
  Mail m{"bob@example.com", "velmora 验证码 123456", "你的验证码是：123456\n第二行"};
  std::string text = RenderMail(m, "velmora <noreply@example.org>");
  EXPECT_NE(text.find("From: velmora <noreply@example.org>\r\n"), std::string::npos);
  EXPECT_NE(text.find("To: bob@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(text.find("@example.org>\r\n"), std::string::npos);  // Message-ID domain
  EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  // The empty line ends the headers. The bare line feed inside the body becomes CR LF, and the
  // last line gets a line end that the given text lacks.
  EXPECT_NE(text.find("\r\n\r\n你的验证码是：123456\r\n第二行\r\n"), std::string::npos);
  // In the body a full-width colon stands before the digits where the subject has a space, so this
  // search can match only a subject written in the clear.
  EXPECT_EQ(text.find("验证码 123456\r\n"), std::string::npos);  // subject only encoded
}

TEST(CenterSecrets, FreshAndWellFormed) {
  auto a = RandomToken(32), b = RandomToken(32);
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes are 256 bits; at six bits a character they fill 43 characters, with no padding.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // A code with leading zeros must still have six digits. If codes are drawn evenly, one in ten
  // starts with a zero, so 200 draws all but surely include some.
  for (int i = 0; i < 200; ++i) {
    auto c = RandomCode();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 6u);
    EXPECT_EQ(c->find_first_not_of("0123456789"), std::string::npos);
  }
  // The well-known SHA-256 value of abc, in lower-case hex.
  EXPECT_EQ(HashHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  // A secret that is only the beginning of the other does not match.
  EXPECT_FALSE(SameSecret("abc", "abcd"));
}

// The store's rules, run unchanged against both databases: a SQLite file in
// a temporary folder, and a PostgreSQL server of its own (label pg).
enum class Db { kSqlite, kPostgres };
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Db. With it, test output shows the parameter by name.
void PrintTo(Db d, std::ostream* os) { *os << (d == Db::kSqlite ? "sqlite" : "postgres"); }

// Each test gets an empty database of its own and a store open on it. Tests may close store_ and
// open others with Another, since where_ keeps the place: a connection URI for PostgreSQL, a file
// path for SQLite.
class StoreTest : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    if (GetParam() == Db::kPostgres) {
      pg_ = std::make_unique<velmora::testing::PgServer>();
      // Skipping leaves SetUp at once and the test body does not run. TearDown still does, so it
      // has to cope with a null store_ and an empty dir_.
      if (!pg_->ok()) GTEST_SKIP() << "PostgreSQL: " << pg_->why();
      where_ = pg_->uri();
    } else {
      // mkdtemp writes the folder's real name over the X characters, so this must be a writable
      // array and not a pointer to a literal.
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
    // The store closes before the folder with its database file is removed. dir_ is empty for
    // PostgreSQL, where there is no folder.
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Another store on the same database.
  Expected<std::unique_ptr<Store>> Another() {
    return GetParam() == Db::kPostgres ? Store::OpenPostgres(where_, 4) : Store::Open(where_);
  }
  // Writes the schema version straight into the database.
  void SetSchemaVersion(int v) {
    // Goes past the store through the database's own client library, because the tests need a
    // version that the store itself would not write.
    const std::string sql = Format("UPDATE schema_version SET version = %d", v);
    if (GetParam() == Db::kPostgres) {
      PGconn* c = PQconnectdb(where_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      // EXPECT lets the function go on after a failure, so the result and the connection are
      // released in either case.
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
      return;
    }
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(sqlite3_open(where_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Declared before store_, so when the fixture is destroyed the server object outlives the store
  // that is connected to it.
  std::unique_ptr<velmora::testing::PgServer> pg_;
  std::string dir_, where_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, CodeTriesExpiryAndConsumption) {
  const UnixNs now = 1'000'000'000'000;
  // The last two arguments are the moment the code expires and the number of tries it allows.
  ASSERT_TRUE(store_->PutCode("a@example.com", "right", now + 10, 5).ok());
  std::vector<CodeCheck> got;
  // The fifth wrong answer is the one that uses up the code: it reports kSpent, where the four
  // before it report kWrong.
  for (int i = 0; i < 5; ++i) got.push_back(V(store_->CheckCode("a@example.com", "wrong", now)));
  EXPECT_EQ(got, (std::vector<CodeCheck>{CodeCheck::kWrong, CodeCheck::kWrong, CodeCheck::kWrong,
                                         CodeCheck::kWrong, CodeCheck::kSpent}));
  // A spent code is gone, so even the right answer finds nothing to compare with.
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now)), CodeCheck::kNone);

  ASSERT_TRUE(store_->PutCode("a@example.com", "right", now + 10, 5).ok());
  // The expiry is exclusive: at now + 10 exactly the code no longer counts, even though the answer
  // is right.
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now + 10)), CodeCheck::kExpired);
  ASSERT_TRUE(store_->PutCode("a@example.com", "right", now + 10, 5).ok());
  // A wrong answer short of the limit costs a try but leaves the code usable. The right answer
  // then consumes it, so repeating that answer finds none.
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "wrong", now)), CodeCheck::kWrong);
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now)), CodeCheck::kOk);
  EXPECT_EQ(V(store_->CheckCode("a@example.com", "right", now)), CodeCheck::kNone);
}

TEST_P(StoreTest, AccountsTokensHandoffs) {
  auto a = store_->AccountFor("a@example.com", 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(V(store_->AccountFor("a@example.com", 2)).id, a->id);  // registered once
  ASSERT_TRUE(store_->PutToken("t1", a->id, "label", 1, 1000).ok());
  // TokenAccount takes the time of use and the expiry the token should have from now on. An
  // unknown token is an empty value, not an error.
  EXPECT_EQ(V(store_->TokenAccount("t1", 2, 2))->email, "a@example.com");
  EXPECT_FALSE(V(store_->TokenAccount("t2", 2, 2)).has_value());
  // The return value tells whether there was a token to delete, so a second logout is not an error
  // but reads false.
  EXPECT_TRUE(V(store_->DeleteToken("t1")));
  EXPECT_FALSE(V(store_->DeleteToken("t1")));
  EXPECT_FALSE(V(store_->TokenAccount("t1", 2, 2)).has_value());

  // A handoff carries the account and the token's hash. The token t1 was deleted above and both
  // handoffs are stored all the same, so storing one does not depend on the token still being
  // there.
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
  // r2 belongs to no account and is not listed. r3, created at 7, comes before r1, created at 5.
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
        // Just one of the 200 posts uses the id stored above; the others run from r0-0 to r7-24.
        const bool dup = t == 3 && i == 10;
        const std::string id = dup ? "taken" : Format("r%d-%d", t, i);
        if (!store_->PutReport(id, Format("{\"n\":%d}", i), "", "", "", std::nullopt, 2).ok()) {
          ++refused;
          continue;
        }
        ++stored;
        // Read through the other store right after the answer. A post acknowledged before its
        // commit would show up here as unseen. All the threads share this one store as well, so
        // reads have to stand running side by side.
        auto seen = (*other)->GetReport(id);
        if (!seen.ok() || !*seen) ++unseen;
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(refused.load(), 1);
  // 8 threads times 25 posts, less the one refused, makes 199. A higher refusal count would mean
  // that the taken id had pulled down reports committed with it.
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
  // Closed before the version is changed from outside, so no open store is at work on the
  // database.
  again.value().reset();
  SetSchemaVersion(99);
  // Version 99 is above the 3 this code writes. Opening must fail, as older code cannot know what
  // a newer schema means.
  auto newer = Another();
  EXPECT_FALSE(newer.ok());
}

// Ids of 1 to 64 characters pass; a leading dash or dot does not, though both may stand inside.
// The rows outside ASCII look like n1 or nearly so on a screen, and letting them in would allow
// two different ids that a reader cannot tell apart.
TEST(CenterNames, NodeIdsAreAsciiOnly) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"n1", true},
      {"hk-1.edge_2", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"-n1", false},
      {".n1", false},
      {"n1\u200b", false},  // zero-width space
      {"\uff4e1", false},   // full-width n
      {"n\u202e1", false},  // right-to-left override
      {"n\u0131", false},   // dotless i
      {"n 1", false},
      {"n/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainNodeId(c.id), c.ok) << c.id;
}

// An IPv4 address is its own key, while IPv6 addresses are grouped by their first 64 bits, as one
// subscriber commonly holds a whole /64. So 2001:db8:1:2::99 shares a key with the longer address
// above it and 2001:db8:1:3::1 does not. An IPv4 address in mapped form gets the plain one's key,
// a zone such as %eth0 is dropped, and text that is no address gives an empty key.
TEST(CenterNames, AddressKeys) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "ip4:192.0.2.7"},
      {"::ffff:192.0.2.7", "ip4:192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "ip6:2001:db8:1:2::/64"},
      {"2001:db8:1:2::99", "ip6:2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "ip6:2001:db8:1:3::/64"},
      {"fe80::1%eth0", "ip6:fe80::/64"},
      {"::1", "ip6:::/64"},
      {"", ""},
      {"example.com", ""},
      {"192.0.2.999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.ip), c.key) << c.ip;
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
  // The old schema is spelled out here so that it stays fixed while the store's own schema moves
  // on. Its tokens have no expiry, and its sessions name an account but no token.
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
  // The upgrade counts from the moment it runs, so the test has to use the real clock rather than
  // made-up times.
  const UnixNs now = SysNow().time_since_epoch().count(), day = 86400LL * 1'000'000'000;
  EXPECT_TRUE(V((*s)->TokenAccount("t1", now, now)).has_value());
  // The call before passed now as the new expiry, yet the token still works 89 days on: using a
  // token does not shorten its life.
  EXPECT_TRUE(V((*s)->TokenAccount("t1", now + 89 * day, now)).has_value());
  EXPECT_FALSE(V((*s)->TokenAccount("t1", now + 91 * day, now)).has_value());
  // The session's own expiry lies centuries ahead, so only the upgrade can have ended it.
  EXPECT_FALSE(V((*s)->SessionAccount("s1", now)).has_value());
  EXPECT_EQ(V((*s)->GetReport("r1")), std::optional<std::string>("{\"x\":1}"));
  EXPECT_EQ(V((*s)->PruneAnonymousReports(6)), 1);  // the upgrade left it anonymous
  s.value().reset();
  std::filesystem::remove_all(tmpl);
}

TEST_P(StoreTest, RateLimitsCountTogetherAndRecordAllOrNothing) {
  const UnixNs s = 1'000'000'000;
  // A limit is a key, the most events in a window, the window's length, and the least gap between
  // two events, where 0 asks for none.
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
  // A slot here is 10 s / 60, about 0.17 s, so by 11.2 s the event of 1 s is out and two remain.
  // The refused takes at 4 s and 11 s were not recorded; had they been, this one would be refused
  // too.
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
  // At 270 s the hundred events from 200 s up to 210 s are out: 500 - 100 + 10 = 410 still count,
  // which leaves room for 90.
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(V(store_->Take({many}, 270 * s))) << i;
  EXPECT_FALSE(V(store_->Take({many}, 270 * s)));

  // What Events tells agrees with Take: the count, and the moment from which
  // the oldest counts (it leaves a window later).
  const Limit t{"t", 3, 10 * s, 0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(V(store_->Take({t}, 500 * s + i * s)));
  const auto ev = V(store_->Events("t", 10 * s, 503 * s));
  EXPECT_EQ(ev.count, 3);
  // The moment given is that of the slot, so it may lie a little after the event itself.
  EXPECT_GE(ev.oldest, 500 * s);
  // One nanosecond before the oldest slot leaves, the limit still refuses; at that moment it
  // admits. A caller can thus work out from Events when to try again.
  EXPECT_FALSE(V(store_->Take({t}, ev.oldest + 10 * s - 1)));
  EXPECT_TRUE(V(store_->Take({t}, ev.oldest + 10 * s)));

  // A refusal by one limit records nothing under the others.
  EXPECT_TRUE(V(store_->Take({gapped}, 20 * s)));
  // Only one second has passed since the last event under g, which asks for two. The limit on b
  // has room and comes first in the list, so this would catch a store that records as it goes.
  EXPECT_FALSE(V(store_->Take({Limit{"b", 5, 10 * s, 0}, gapped}, 21 * s)));
  // All five places under b are still free, so the refusal above took none of them.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(V(store_->Take({Limit{"b", 5, 10 * s, 0}}, 22 * s)));
  EXPECT_FALSE(V(store_->Take({Limit{"b", 5, 10 * s, 0}}, 22 * s)));
  // The gap is met at exactly two seconds, and the refused attempt at 21 s did not start it anew.
  EXPECT_TRUE(V(store_->Take({gapped}, 22 * s)));  // the gap has passed

  // A second store on the same database sees the same counts.
  auto other = Another();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(V((*other)->Take({Limit{"b", 5, 10 * s, 0}}, 23 * s)));
  // Old events go with a sweep.
  ASSERT_TRUE(store_->Sweep(100 * s, 10 * s).ok());
  // The window of 1000 s reaches back past the events at 22 s and the limit is a single event, so
  // this take succeeds only if the sweep really removed them.
  EXPECT_TRUE(V((*other)->Take({Limit{"b", 1, 1000 * s, 0}}, 100 * s)));
}

TEST_P(StoreTest, TokensExpireRenewAndEndTheirSessions) {
  const UnixNs day = 86400LL * 1'000'000'000;
  auto a = V(store_->AccountFor("a@example.com", 1));
  ASSERT_TRUE(store_->PutToken("t1", a.id, "cli", 0, 90 * day).ok());
  ASSERT_TRUE(store_->PutToken("t2", a.id, "gui", 0, 90 * day).ok());
  // Used on day 30: lives until day 120.
  EXPECT_TRUE(V(store_->TokenAccount("t1", 30 * day, 120 * day)).has_value());
  // Day 100 is past the first expiry on day 90; the token lives because its use on day 30 moved
  // the expiry to day 120.
  EXPECT_TRUE(V(store_->TokenAccount("t1", 100 * day, 100 * day)).has_value());
  // The later expiry passed along does not revive a token that has already run out.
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
  // This session had until day 2, so on day 1 only the deletion of its token can have ended it.
  // The same goes for the handoff below, asked for at 1 with an expiry of 10.
  EXPECT_FALSE(V(store_->SessionAccount("s3b", day)).has_value());
  EXPECT_FALSE(V(store_->TakeHandoff("h3", 1)).has_value());
  // A session outlives no token, even one that merely expired.
  ASSERT_TRUE(store_->PutToken("t4", a.id, "gui", 0, day).ok());
  // The session is given five days but its token only one, and the shorter of the two decides.
  ASSERT_TRUE(store_->PutSession("s4", {a.id, "t4"}, 5 * day).ok());
  EXPECT_TRUE(V(store_->SessionAccount("s4", day - 1)).has_value());
  EXPECT_FALSE(V(store_->SessionAccount("s4", day)).has_value());
}

// A node with only an id, a host and the time it was last seen, given in nanoseconds since the
// epoch; the pruning test depends on that time.
report::Node TestNode(const std::string& id, UnixNs seen) {
  report::Node n;
  n.ID = id;
  n.Host = "198.18.0.2";
  n.LastSeen = SysTime(std::chrono::nanoseconds(seen));
  return n;
}

TEST_P(StoreTest, NodeIdsBelongToTheirKeyAndStaleOnesGo) {
  const std::vector<std::string> live = {"kA", "kB"};
  // ClaimNode gets the node, the hash of the announcing key, the keys now in force and the most
  // ids one key may hold.
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n1", 10), "kA", live, 3)), NodeClaim::kOk);
  // Ids are compared without regard to case, so N1 is the n1 that kA holds.
  EXPECT_EQ(V(store_->ClaimNode(TestNode("N1", 11), "kB", live, 3)), NodeClaim::kTaken);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n1", 12), "kA", live, 3)), NodeClaim::kOk);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n2", 13), "kA", live, 3)), NodeClaim::kOk);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n3", 14), "kA", live, 3)), NodeClaim::kOk);
  // kA already holds n1, n2 and n3. The limit applies to new ids only, so announcing n3 again
  // still succeeds.
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n4", 15), "kA", live, 3)), NodeClaim::kTooMany);
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n3", 16), "kA", live, 3)),
            NodeClaim::kOk);  // re-announce
  // A key taken out of the key file leaves its ids to others.
  EXPECT_EQ(V(store_->ClaimNode(TestNode("n1", 17), "kB", {"kB"}, 3)), NodeClaim::kOk);
  auto nodes = V(store_->LoadNodes());
  // kB took n1 over in place, so there are still three nodes and not four. They come back ordered
  // by id.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].keyHash, "kB");

  // Nodes seen before 16 go. n3, seen at exactly 16, stays, and so does n1, which its new owner
  // announced at 17.
  EXPECT_EQ(V(store_->PruneNodes(16)), 1);  // n2, last seen at 13
  nodes = V(store_->LoadNodes());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node.ID, "n1");
  EXPECT_EQ(nodes[1].node.ID, "n3");
}

TEST_P(StoreTest, BudgetsSpendByTheHourAndAnonymousReportsEnd) {
  const UnixNs hour = 3600LL * 1'000'000'000, day = 24 * hour;
  const UnixNs t0 = 1000 * day;
  // Spend takes a key, an amount, the cap, the window and the time.
  EXPECT_TRUE(V(store_->Spend("b", 600, 1000, day, t0)));
  EXPECT_FALSE(V(store_->Spend("b", 500, 1000, day, t0 + hour)));  // 1100 > 1000: nothing spent
  // 600 + 400 meets the cap of 1000 exactly, which is allowed. It would not fit if the refused 500
  // had been counted.
  EXPECT_TRUE(V(store_->Spend("b", 400, 1000, day, t0 + hour)));
  EXPECT_FALSE(V(store_->Spend("b", 1, 1000, day, t0 + 2 * hour)));
  EXPECT_TRUE(V(store_->Spend("other", 1000, 1000, day, t0)));          // keys apart
  // 25 hours after the first spending its 600 are out of the window. Even if the 400 of the second
  // hour still counted, 400 + 600 would just fit.
  EXPECT_TRUE(V(store_->Spend("b", 600, 1000, day, t0 + day + hour)));  // the first hour left

  auto a = V(store_->AccountFor("a@example.com", 1));
  ASSERT_TRUE(store_->PutReport("r1", "{}", "", "", "", std::nullopt, 10).ok());
  ASSERT_TRUE(store_->PutReport("r2", "{}", "", "", "", std::nullopt, 20).ok());
  ASSERT_TRUE(store_->PutReport("r3", "{}", "", "", "", a.id, 20).ok());
  // r3 is as old as r2 but belongs to an account, so two reports go and not three.
  EXPECT_EQ(V(store_->PruneAnonymousReports(30)), 2);
  EXPECT_FALSE(V(store_->GetReport("r1")).has_value());
  EXPECT_TRUE(V(store_->GetReport("r3")).has_value());  // an account's reports stay
}

// Two separate instantiations put Sqlite/ or Postgres/ before the test names, so a filter can run
// one database without the other.
INSTANTIATE_TEST_SUITE_P(Sqlite, StoreTest, ::testing::Values(Db::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, StoreTest, ::testing::Values(Db::kPostgres));

}  // namespace
}  // namespace velmora::center
