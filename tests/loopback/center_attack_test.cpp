// The real velmora-center against hostile clients and careless set-ups: huge
// key counts, pages of many tests, clients that trickle their headers or
// hold many connections, cross-site posts, links and FIFOs in the download
// folder, mail servers without TLS or slow to greet, and what the log shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "centerclient/client.h"
#include "support/center_proc.h"
#include "support/process.h"
#include "support/redirector.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;
namespace fs = std::filesystem;

Json Parse(const std::string& s) { return Json::parse(s, nullptr, false); }

// A complete minimal report; tests and title as given.
Json Report(const std::string& title, Json tests) {
  return Json{{"schema", "velmora/v1"},
              {"title", title},
              {"node", {{"id", "hk-1"}}},
              {"tests", std::move(tests)},
              {"verdict", {{"kind", "ok"}, {"title", "正常"}}}};
}

std::string PostReport(const CenterProc& c, const std::string& body,
                       const std::vector<std::string>& headers = {}) {
  auto r = c.Post("/api/reports", body, headers);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  Json j = Parse(r.body);
  return j.is_object() && j["url"].is_string() ? j["url"].get<std::string>() : "";
}

bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A TCP connection to the center from the given loopback source address.
int Connect(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request over a connection from the given loopback source address:
// the status and the body (the center answers with Content-Length).
std::pair<int, std::string> PostFrom(int port, const char* from, const std::string& path,
                                     const std::string& body) {
  int fd = Connect(port, from);
  if (fd < 0) return {0, ""};
  const std::string req = "POST " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  auto until = steady_clock::now() + seconds(10);
  while (steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  std::sscanf(got.c_str(), "HTTP/1.1 %d", &status);
  size_t at = got.find("\r\n\r\n");
  return {status, at == std::string::npos ? "" : got.substr(at + 4)};
}

// Whether the peer has closed fd (reads to end of file within waitMs).
bool ClosedByPeer(int fd, int waitMs) {
  auto until = steady_clock::now() + milliseconds(waitMs);
  char buf[4096];
  while (steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// A mail server on loopback that speaks just enough SMTP for libcurl: it
// offers AUTH PLAIN but never STARTTLS, may wait before its greeting, and
// records every line it is sent.
class FakeSmtp {
 public:
  explicit FakeSmtp(milliseconds greetDelay = {}) : delay_(greetDelay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // a failure leaves port 0
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeSmtp() { Close(); }

  // Ends every session at once and stops accepting.
  void Close() {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }

  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int sessionsEnded() const { return ended_.load(); }
  steady_clock::time_point firstGreeting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return firstGreet_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      clients_.push_back(c);
      sessions_.emplace_back([this, c] { session(c); });
    }
  }

  void session(int c) {
    auto say = [&](const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    auto until = steady_clock::now() + delay_;
    while (steady_clock::now() < until && !closed_) std::this_thread::sleep_for(milliseconds(20));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (firstGreet_ == steady_clock::time_point{}) firstGreet_ = steady_clock::now();
    }
    say("220 fake ESMTP\r\n");
    std::string buf;
    bool data = false, authPending = false;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(c, chunk, sizeof chunk, 0)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      size_t eol;
      while ((eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        }
        if (data) {
          if (line == ".") {
            data = false;
            say("250 queued\r\n");
          }
        } else if (authPending) {
          authPending = false;
          say("235 ok\r\n");
        } else if (line.rfind("EHLO", 0) == 0) {
          say("250-fake\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
        } else if (line.rfind("AUTH", 0) == 0) {
          if (line.find(' ', 5) == std::string::npos) {
            authPending = true;
            say("334 \r\n");
          } else {
            say("235 ok\r\n");
          }
        } else if (line == "DATA") {
          data = true;
          say("354 go on\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
          break;
        } else {
          say("250 ok\r\n");
        }
      }
    }
    ++ended_;
  }

  milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int> ended_{0};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<int> clients_;               // guarded by mu_
  std::vector<std::thread> sessions_;      // guarded by mu_ while accepting
  std::vector<std::string> lines_;         // guarded by mu_
  steady_clock::time_point firstGreet_{};  // guarded by mu_
};

std::vector<std::string> SmtpArgs(const FakeSmtp& smtp, const std::string& authFile) {
  std::ofstream(authFile) << "center@example.org:hunter2-secret\n";
  return {"--smtp", smtp.url(), "--mail-from", "center@example.org", "--smtp-auth-file", authFile};
}

TEST(CenterLimits, HugeKeyCountsAndDeepNestingAreRefusedInOnePass) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  // 1 MiB with about 130,000 keys in one object: parsing it into an ordered
  // tree took half a minute per post (four of them held every worker); it
  // is refused after reading it once.
  auto key = [](int i) {
    static const char* kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string k;
    do {
      k += kDigits[i % 62];
      i /= 62;
    } while (i > 0);
    return k;
  };
  std::string many = "{";
  for (int i = 0; many.size() < (1 << 20) - 64; ++i) many += "\"" + key(i) + "\":0,";
  many.back() = '}';
  std::string smallMany = "{\"email\":\"a@example.org\"";
  for (int i = 0; smallMany.size() < (60 << 10); ++i)
    smallMany += ",\"k" + std::to_string(i) + "\":0";
  smallMany += "}";
  std::vector<std::thread> posts;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i) {
    posts.emplace_back([&] {
      auto r = c.Post("/api/reports", many);
      if (r.status == 400) ++refused;
    });
  }
  for (auto& t : posts) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(c.Post("/api/auth/start", smallMany).status, 400);
  EXPECT_EQ(c.MailCount(), 0);
  // A real report with hundreds of keys in all still goes in.
  Json tests = Json::array();
  for (int i = 0; i < 200; ++i)
    tests.push_back({{"port", 8000 + i}, {"reach", "ok"}, {"mbps", 1.5}});
  EXPECT_FALSE(PostReport(c, Report("many tests", tests).dump()).empty());
}

TEST(CenterLimits, PageOfManyEmptyTestsStaysSmall) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  std::string body = Report("empty tests", Json::array()).dump();
  std::string tests;
  while (body.size() + tests.size() < (1 << 20) - 8) tests += "{},";
  tests.pop_back();
  body.replace(body.find("\"tests\":[]"), 10, "\"tests\":[" + tests + "]");
  std::string url = PostReport(c, body);
  ASSERT_FALSE(url.empty());
  auto page = c.Get(url);
  ASSERT_EQ(page.status, 200);
  // ~350,000 rows made a 63 MB page; the page lists a bounded number and
  // points to the raw JSON for the rest.
  EXPECT_LT(page.body.size(), 2u << 20);
  EXPECT_NE(page.body.find("未在本页列出"), std::string::npos);
}

TEST(CenterPages, CutTitlesStayUtf8AndHugeSamplesDrawNoNan) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.Post("/api/auth/start", Json{{"email", "cut@example.org"}}.dump()).status, 200);
  auto v =
      c.Post("/api/auth/verify",
             Json{{"code", c.LatestCode("cut@example.org")}, {"email", "cut@example.org"}}.dump());
  ASSERT_EQ(v.status, 200) << v.body;
  const std::string token = Parse(v.body)["token"].get<std::string>();

  // 299 ASCII bytes, then three-byte characters: byte 300 falls inside one.
  std::string title = std::string(299, 't') + "中文标题";
  Json samples = Json::array();
  // More samples than the sparkline has points: neighbours are averaged.
  for (int i = 0; i < 500; ++i) samples.push_back({{"t_ms", i * 100}, {"mbps", 1e308}});
  Json tests = {{{"port", 443},
                 {"proto", "tcp"},
                 {"dir", "down"},
                 {"reach", "ok"},
                 {"mbps", 1e308},
                 {"samples", samples},
                 {"observed_port", 443}}};
  std::string url = PostReport(c, Report(title, tests).dump(), {"Authorization: Bearer " + token});
  ASSERT_FALSE(url.empty());

  auto page = c.Get(url);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(ValidUtf8(page.body));
  for (const char* bad : {"nan", "inf"}) {
    std::string svg = page.body.substr(page.body.find("<svg"));
    EXPECT_EQ(svg.substr(0, svg.find("</svg>")).find(bad), std::string::npos) << bad;
  }

  auto handoff = c.Post("/api/auth/handoff", "{}", {"Authorization: Bearer " + token});
  ASSERT_EQ(handoff.status, 200);
  auto landing = c.Get(Parse(handoff.body)["url"].get<std::string>());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(landing.headers, m, std::regex("vm_session=([^;]+)")));
  auto me = c.Get("/me", {"Cookie: vm_session=" + m[1].str()});
  ASSERT_EQ(me.status, 200);
  EXPECT_TRUE(ValidUtf8(me.body));
  EXPECT_NE(me.body.find(std::string(299, 't')), std::string::npos);
}

// Guesses at one address's codes from 20 networks (127.0.0.10-29), each
// asking for a fresh code and guessing 5 times: the address takes 10 tries
// an hour in all, whichever code and network they are for, and then none,
// and mails no more codes.
TEST(CenterSignIn, GuessesForOneAddressStopAtTheCapWhateverTheSource) {
  CenterProc c({.extraArgs = {"--code-gap", "0"}});
  ASSERT_TRUE(c.ok());
  const std::string victim = "target@example.com";
  int codes = 0, checked = 0, locked = 0;
  for (int n = 0; n < 20; ++n) {
    const std::string from = "127.0.0." + std::to_string(10 + n);
    auto start =
        PostFrom(c.port(), from.c_str(), "/api/auth/start", Json{{"email", victim}}.dump());
    ASSERT_NE(start.first, 0) << "cannot connect from " << from;
    if (start.first == 200) ++codes;
    const std::string code = c.LatestCode(victim);
    for (int i = 0; i < 5; ++i) {
      const std::string wrong = Format("%06d", (std::stoi(code) + 1 + i) % 1000000);
      auto r = PostFrom(
          c.port(), from.c_str(), "/api/auth/verify",
          Json{{"client", true}, {"code", wrong}, {"email", victim}, {"label", "x"}}.dump());
      if (r.first == 429) {
        ++locked;
        EXPECT_NE(r.second.find("试错次数太多"), std::string::npos) << r.second;
      } else {
        EXPECT_EQ(r.first, 400) << r.second;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 10) << "tries checked against the address's codes";
  EXPECT_EQ(locked, 90);
  // Two networks got a code before the address was locked; no code is
  // mailed while it is, since none could be used.
  EXPECT_EQ(codes, 2);
  EXPECT_EQ(c.MailCount(), 2);
  // While the address is locked even the right code is not checked: the
  // lockout ends as the tries age past the hour, which the answer names.
  auto owner = PostFrom(
      c.port(), "127.0.0.99", "/api/auth/verify",
      Json{{"client", true}, {"code", c.LatestCode(victim)}, {"email", victim}, {"label", "x"}}
          .dump());
  EXPECT_EQ(owner.first, 429);
  EXPECT_NE(owner.second.find("分钟后重新获取验证码"), std::string::npos) << owner.second;
}

// SIGTERM while pages are being drawn and more wait for their turn: the
// center ends within its drain time with status 0, having answered what
// reached it (the late ones with 503).
TEST(CenterStop, SigtermEndsTheCenterWhilePagesRender) {
  CenterProc c({.extraArgs = {"--anon-reports", "1000", "--max-conns-per-ip", "0"}});
  ASSERT_TRUE(c.ok());
  // A watch of 700 rounds of 32 ports each: the most drawing a page takes.
  Json rounds = Json::array();
  for (int i = 0; i < 700; ++i) {
    Json ports = Json::array();
    for (int p = 0; p < 32; ++p)
      ports.push_back({{"proto", "tcp"}, {"port", i * 32 + p + 1}, {"dir", "down"}});
    rounds.push_back(
        {{"start", Format("2026-12-14T%02d:%02d:00Z", i / 60 % 24, i % 60)}, {"ports", ports}});
  }
  Json doc = Report("watch", Json::array());
  doc["rounds"] = rounds;
  const std::string url = PostReport(c, doc.dump());
  ASSERT_FALSE(url.empty());
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> gets;
  for (int i = 0; i < 48; ++i) {
    gets.emplace_back([&] {
      auto r = c.Get(url);
      (r.status == 200 || r.status == 503 ? answered : failed) += 1;
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  const auto t0 = steady_clock::now();
  const int status = c.Stop();
  const double secs = duration<double>(steady_clock::now() - t0).count();
  for (auto& t : gets) t.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Within the drain deadline (10 s) and the process's own exit, which a
  // sanitizer's exit-time leak check lengthens on a loaded machine; the
  // center used to render on for minutes.
  EXPECT_LT(secs, 12.5);
  // Those that reached it before it stopped listening got an answer.
  EXPECT_GT(answered, 0);
}

TEST(CenterConnections, TricklingHeadsAreCutAndOneAddressCannotTakeEveryConnection) {
  CenterProc c(
      {.extraArgs = {"--max-conns", "64", "--max-conns-per-ip", "16", "--head-timeout", "2"}});
  ASSERT_TRUE(c.ok());
  // 100 connections from 127.0.0.2, each sending a little of a request head.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = Connect(c.port(), "127.0.0.2");
    if (fd < 0) continue;
    (void)!::send(fd, "GET /api/nodes HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  ASSERT_EQ(held.size(), 100u) << "cannot connect from 127.0.0.2";
  // Another address is served at once.
  auto r = c.Get("/api/nodes");
  EXPECT_EQ(r.status, 200) << r.error;
  // Keep trickling: one header byte every 500 ms never finishes a head.
  auto start = steady_clock::now();
  int open = 0;
  for (int round = 0; round < 8; ++round) {
    for (int fd : held) (void)!::send(fd, "X", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(500));
  }
  for (int fd : held) open += ClosedByPeer(fd, 10) ? 0 : 1;
  EXPECT_EQ(open, 0) << "still open after "
                     << duration_cast<seconds>(steady_clock::now() - start).count() << " s";
  for (int fd : held) ::close(fd);
  EXPECT_EQ(c.Get("/api/nodes").status, 200);
}

TEST(CenterCrossSite, ForeignOriginAndFormPostsAreRefused) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  const std::string body = Json{{"email", "victim@example.org"}}.dump();
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"text/plain from another site",
       {"Content-Type: text/plain", "Origin: https://evil.example"},
       403},
      {"json from another site", {"Origin: https://evil.example"}, 403},
      {"opaque origin", {"Origin: null"}, 403},
      {"marked cross-site", {"Sec-Fetch-Site: cross-site"}, 403},
      {"text/plain without origin", {"Content-Type: text/plain"}, 415},
      {"form", {"Content-Type: application/x-www-form-urlencoded"}, 415},
  };
  // Straight through HttpDo: CenterProc::Post would add a JSON type.
  auto post = [&](const std::string& path, const std::string& b, std::vector<std::string> h) {
    bool typed = false;
    for (const auto& x : h) typed |= x.rfind("Content-Type:", 0) == 0;
    if (!typed) h.push_back("Content-Type: application/json");
    return HttpDo("POST", c.baseUrl() + path, b, h).status;
  };
  for (const auto& k : cases) {
    EXPECT_EQ(post("/api/auth/start", body, k.headers), k.status) << k.what;
    EXPECT_EQ(post("/api/reports", Report("x", Json::array()).dump(), k.headers), k.status)
        << k.what;
  }
  // No type at all (what a bare form post from a script sends through curl).
  EXPECT_EQ(HttpDo("POST", c.baseUrl() + "/api/auth/start", body).status, 415);
  EXPECT_EQ(c.MailCount(), 0);
  // The center's own origin and programs without one are served.
  EXPECT_EQ(c.Post("/api/auth/start", body, {"Origin: " + c.baseUrl()}).status, 200);
  EXPECT_EQ(post("/api/auth/start", Json{{"email", "b@example.org"}}.dump(),
                 {"Content-Type: application/json; charset=utf-8"}),
            200);
  EXPECT_EQ(c.MailCount(), 2);
}

TEST(CenterDownloads, LinksAndFifosAreNotServed) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  std::ofstream(c.root() + "/outside") << "secret outside the folder";
  std::ofstream(c.dlDir() + "/real.zip") << "archive";
  fs::create_symlink(c.root() + "/outside", c.dlDir() + "/link.zip");
  fs::create_symlink(c.dlDir() + "/real.zip", c.dlDir() + "/inside-link.zip");
  ASSERT_EQ(::mkfifo((c.dlDir() + "/fifo.zip").c_str(), 0644), 0);
  EXPECT_EQ(c.Get("/dl/real.zip").body, "archive");
  for (const char* name : {"/dl/link.zip", "/dl/inside-link.zip", "/dl/fifo.zip"}) {
    auto r = c.Get(name);
    EXPECT_EQ(r.status, 404) << name << " " << r.error;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << name;
  }
  // Nothing is left waiting on the FIFO.
  EXPECT_EQ(c.Get("/api/nodes").status, 200);
}

TEST(CenterLog, StampedLinesWithoutSecretsLinksOrLibraryHtml) {
  CenterProc c;
  ASSERT_TRUE(c.ok());
  const std::string secret = "S3cretHandoffValue0123456789abcdefABCDEF";
  std::string url = PostReport(c, Report("log", Json::array()).dump());
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(c.Get(url).status, 200);
  EXPECT_EQ(c.Get("/api/reports/" + url.substr(3)).status, 200);
  EXPECT_EQ(c.Get("/h/" + secret).status, 410);
  EXPECT_EQ(c.Post("/h/" + secret, "{}").status, 405);
  // A request cut off in its body, and one the library refuses itself.
  int fd = Connect(c.port());
  ASSERT_GE(fd, 0);
  std::string cut = "POST /h/" + secret + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab";
  (void)!::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(milliseconds(200));
  ::close(fd);
  fd = Connect(c.port());
  ASSERT_GE(fd, 0);
  std::string bad = "GET /x HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n";
  (void)!::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
  ClosedByPeer(fd, 2000);
  ::close(fd);
  std::this_thread::sleep_for(milliseconds(300));

  const std::string log = c.Log();
  EXPECT_EQ(log.find(secret.substr(0, 16)), std::string::npos) << log;
  EXPECT_EQ(log.find(url.substr(3)), std::string::npos) << log;
  EXPECT_EQ(log.find("<html"), std::string::npos) << log;
  EXPECT_EQ(log.find("<title"), std::string::npos) << log;
  // Every request line: time stamp, client address, method, path, status.
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 (GET|POST|HEAD) /\S* \d{3} )");
  int requests = 0;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )")))
        << l;
    if (std::regex_search(l, line)) ++requests;
  }
  EXPECT_GE(requests, 6) << log;
  EXPECT_NE(log.find("/h/<hidden>"), std::string::npos) << log;
}

TEST(CenterMail, NoLoginOrCodeWithoutTls) {
  FakeSmtp smtp;
  CenterProc c({.mailArgs = SmtpArgs(smtp, "/tmp/velmora-smtp-auth-" + std::to_string(getpid()))});
  ASSERT_TRUE(c.ok());
  auto r = c.Post("/api/auth/start", Json{{"email", "plain@example.org"}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  auto until = steady_clock::now() + seconds(10);
  while (smtp.sessionsEnded() == 0 && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GE(smtp.sessionsEnded(), 1);
  for (const auto& l : smtp.lines()) {
    EXPECT_EQ(l.rfind("AUTH", 0), std::string::npos) << l;
    EXPECT_EQ(l.rfind("MAIL", 0), std::string::npos) << l;
    EXPECT_NE(l, "DATA");
  }
  EXPECT_NE(c.Log().find("mail to plain@example.org failed"), std::string::npos) << c.Log();
  smtp.Close();
  fs::remove("/tmp/velmora-smtp-auth-" + std::to_string(getpid()));
}

TEST(CenterMail, SlowMailServerDoesNotHoldSignIns) {
  FakeSmtp smtp(seconds(6));
  const std::string auth = "/tmp/velmora-smtp-auth-slow-" + std::to_string(getpid());
  CenterProc c({.mailArgs = SmtpArgs(smtp, auth)});
  ASSERT_TRUE(c.ok());
  // Eight sign-ins at once: each is answered before the server even greets.
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<std::pair<long, steady_clock::time_point>> answers;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = c.Post("/api/auth/start",
                      Json{{"email", "user" + std::to_string(i) + "@example.org"}}.dump());
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back({r.status, steady_clock::now()});
    });
  }
  for (auto& t : ts) t.join();
  auto greeted = smtp.firstGreeting();
  for (const auto& [status, when] : answers) {
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(greeted == steady_clock::time_point{} || when < greeted);
  }
  smtp.Close();
  fs::remove(auth);
}

TEST(CenterSetup, UnusableFoldersFailAtStartAndTheDatabaseIsPrivate) {
  char tmpl[] = "/tmp/velmora-setup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::ofstream(root + "/file") << "x";
  fs::create_directory(root + "/data");
  fs::create_directory(root + "/mail");
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {VELMORA_CENTER_BIN, "--listen", "127.0.0.1:0", "--data",
                                     root + "/data"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, 10);
  };
  // A mail folder that cannot be written (not even by root: its parent is a
  // file) and a download folder that is missing stop the start.
  auto mail = run({"--mail-dir", root + "/file/mail"});
  EXPECT_EQ(mail.code, 1) << mail.err;
  EXPECT_NE(mail.err.find("--mail-dir"), std::string::npos) << mail.err;
  auto dl = run({"--mail-dir", root + "/mail", "--dl-dir", root + "/missing"});
  EXPECT_EQ(dl.code, 1) << dl.err;
  EXPECT_NE(dl.err.find("--dl-dir"), std::string::npos) << dl.err;
  fs::remove_all(root);

  // The data folder exists before the first start (as CenterProc makes it).
  CenterProc c;
  ASSERT_TRUE(c.ok());
  struct stat sb {};
  ASSERT_EQ(::stat((c.dataDir() + "/center.db").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(CenterSetup, HstsUnderTlsOnly) {
  CenterProc tls({.tls = true});
  ASSERT_TRUE(tls.ok());
  EXPECT_NE(tls.Get("/").headers.find("Strict-Transport-Security: max-age="), std::string::npos);
  CenterProc plain;
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.Get("/").headers.find("Strict-Transport-Security"), std::string::npos);
}

TEST(CenterList, GzipEtagAndTheClientsUseOfThem) {
  const std::string key = "node-key-aaaaaaaaaaaaaaaa";
  CenterProc c({.nodeKeys = {key}});
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 30; ++i) {
    Json n = {{"id", "n" + std::to_string(i)},
              {"name", "节点"},
              {"host", "198.18.0.2"},
              {"mode", "full"},
              {"ports", "8080"},
              {"version", "0.1.0"}};
    ASSERT_EQ(c.Post("/api/nodes/announce", n.dump(), {"Authorization: Bearer " + key}).status,
              200);
  }
  auto plain = c.Get("/api/nodes");
  ASSERT_EQ(plain.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(plain.headers, m, std::regex("ETag: (\"[^\"\r\n]+\")")));
  const std::string etag = m[1];
  auto gz = c.Get("/api/nodes", {"Accept-Encoding: gzip"});
  ASSERT_EQ(gz.status, 200);
  EXPECT_NE(gz.headers.find("Content-Encoding: gzip"), std::string::npos);
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_LT(gz.body.size(), plain.body.size() / 3);
  EXPECT_EQ(c.Get("/api/nodes", {"Accept-Encoding: gzip;q=0"}).body, plain.body);
  // Unchanged: 304 without a body; after an announce the list is new.
  auto same = c.Get("/api/nodes", {"If-None-Match: " + etag});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  Json n = {{"id", "late"},   {"name", "节点"},  {"host", "198.18.0.3"},
            {"mode", "full"}, {"ports", "8080"}, {"version", "0.1.0"}};
  ASSERT_EQ(c.Post("/api/nodes/announce", n.dump(), {"Authorization: Bearer " + key}).status, 200);
  auto changed = c.Get("/api/nodes", {"If-None-Match: " + etag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find("\"late\""), std::string::npos);

  // The client: through a redirect, gzip asked for and decoded, and the
  // second fetch answered by a 304 with the remembered list.
  Redirector moved(c.baseUrl());
  centerclient::Client client;
  auto first =
      centerclient::GetNodeList(client, Context::Background(), moved.base(), seconds(10), 1 << 20);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->code, 200);
  EXPECT_EQ(first->body, changed.body);
  auto second =
      centerclient::GetNodeList(client, Context::Background(), c.baseUrl(), seconds(10), 1 << 20);
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto third =
      centerclient::GetNodeList(client, Context::Background(), c.baseUrl(), seconds(10), 1 << 20);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->code, 200);
  EXPECT_EQ(third->body, changed.body);
  EXPECT_GE(moved.served(), 1);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_NE(c.Log().find("GET /api/nodes 304"), std::string::npos) << c.Log();
}

// A center moved behind a redirect is followed, within five hops, and never
// from HTTPS down to plain HTTP (the list and the token would then travel in
// the clear).
TEST(CenterList, RedirectsAreFollowedAtMostFiveTimesAndNeverToPlainHttp) {
  CenterProc plain;
  CenterProc tls({.tls = true});
  ASSERT_TRUE(plain.ok() && tls.ok());
  // Both HTTPS redirectors show the center's own certificate: one CA to trust.
  Redirector toTls(tls.baseUrl(), true, 302, &tls.pki());
  Redirector toPlain(plain.baseUrl(), true, 301, &tls.pki());
  Redirector loop("", false, 307);
  Redirector upgrade(tls.baseUrl(), false, 301);
  auto listed = [&] {  // list requests the plain center has answered
    std::string log = plain.Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("GET /api/nodes", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = listed();
  struct Case {
    std::string what, url;
    bool ok;
    std::string error;  // part of the error text when refused
  };
  const std::vector<Case> cases = {
      {"https to https", toTls.base(), true, ""},
      {"http up to https", upgrade.base(), true, ""},
      {"https down to http", toPlain.base(), false, "Protocol \"http\" not supported"},
      {"a loop", loop.base(), false, "Maximum (5) redirects followed"},
  };
  centerclient::Client client;
  client.caFile = tls.caFile();
  for (const auto& c : cases) {
    auto r = centerclient::GetNodeList(client, Context::Background(), c.url, seconds(10), 1 << 20);
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? std::string("ok") : r.error().text());
    if (r.ok()) {
      EXPECT_EQ(r->code, 200) << c.what;
      EXPECT_EQ(r->body, "[]") << c.what;
    } else {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos)
          << c.what << ": " << r.error().text();
    }
  }
  EXPECT_EQ(toPlain.served(), 1);  // asked once, and its answer not followed
  EXPECT_EQ(loop.served(), 6);     // the first request and five redirects
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(listed(), before) << plain.Log();
}

}  // namespace
}  // namespace velmora::testing
