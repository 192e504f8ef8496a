// The center's HTTP transport in memory and on loopback: what the log shows
// of a path, requests parked on the handler pool, the rate-limit address key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "center/http/http.h"
#include "center/http/limits.h"

namespace velmora::center {
namespace {

// The value of a result that must have one.
template <class T>
T V(Expected<T> e) {
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
  return std::move(e).value();
}

TEST(CenterHttp, LoggedPaths) {
  const std::vector<std::string> hidden = {"/h/", "/r/"};
  EXPECT_EQ(LoggedPath("/h/secret", hidden), "/h/<hidden>");
  EXPECT_EQ(LoggedPath("/r/abc", hidden), "/r/<hidden>");
  EXPECT_EQ(LoggedPath("/h/", hidden), "/h/");
  EXPECT_EQ(LoggedPath("/api/nodes", hidden), "/api/nodes");
  EXPECT_EQ(LoggedPath("/a b\n", hidden), "/a\\x20b\\x0a");
}

// One GET over a fresh loopback connection: the whole answer, or "" when
// none came within the time limit.
std::string fetch(int port, const std::string& path, int limitSec = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{limitSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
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
    if (req.path != "/quick") return std::nullopt;
    Response r;
    r.body = "quick answer";
    return r;
  };
  h.slow = [&](const Request& req) {
    std::unique_lock<std::mutex> lock(mu);
    ++parked;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    Response r;
    r.body = "slow answer " + req.path;
    return r;
  };
  HttpConfig cfg;
  cfg.threads = 1;
  cfg.handlerThreads = 3;
  cfg.log = false;
  auto server = V(HttpServer::Start(cfg, h));
  const int port = server->port();

  std::vector<std::string> slow(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] { slow[i] = fetch(port, "/slow" + std::to_string(i)); });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return parked == 3; }))
        << "only " << parked << " requests reached the handler pool";
  }
  std::string quick = fetch(port, "/quick", 5);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_NE(quick.find("200 OK"), std::string::npos) << quick;
  EXPECT_NE(quick.find("quick answer"), std::string::npos) << quick;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(slow[i].find("slow answer /slow" + std::to_string(i)), std::string::npos) << slow[i];
  }
  server->Stop(1000);
}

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

}  // namespace
}  // namespace velmora::center
