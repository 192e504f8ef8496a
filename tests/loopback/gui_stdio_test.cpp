// The stdio transport of the call pump through the real velmora-gui --stdio:
// calls overlap, a quick call answers past slow ones, and the end of input
// while calls run waits for their answers before the program exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "base/net.h"
#include "support/gui_driver.h"
#include "support/peers.h"

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A center on loopback that holds every request until released, then
// answers 503.
class HeldCenter {
 public:
  explicit HeldCenter(int requests) : node_(requests, [this](TcpConn& c, int) { serve(c); }) {}
  ~HeldCenter() { Release(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(node_.port()); }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return arrived_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve(TcpConn& c) {
    std::string head;
    uint8_t buf[4096];
    c.SetReadDeadline(Clock::now() + seconds(20));
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(std::span<uint8_t>(buf, sizeof buf));
      if (!n) return;
      head.append(reinterpret_cast<const char*>(buf), *n);
    }
    {
      std::unique_lock<std::mutex> l(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait_for(l, 60s, [&] { return released_; });
    }
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)c.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    c.Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
  testing::FakeNode node_;  // last: its threads use the members above
};

TEST(GuiStdio, CallsOverlapAndTheEndOfInputWaitsForThoseInFlight) {
  constexpr int kHeld = 3;
  HeldCenter center(kHeld);
  char tmpl[] = "/tmp/velmora-stdio-XXXXXX";
  std::string config = mkdtemp(tmpl);
  testing::GuiDriver gui({}, {"XDG_CONFIG_HOME=" + config});
  ASSERT_TRUE(gui.ok());
  int ids[kHeld];
  for (int& id : ids) id = gui.Send("ListNodes", {center.base()});
  // Every call reached the center while none was answered: they run at once.
  ASSERT_TRUE(center.WaitArrived(kHeld));
  EXPECT_TRUE(gui.Call("DefaultCenter", json::array(), 20)["result"].is_string());
  // A bad line is answered past the held calls too.
  gui.SendRaw("{not json");
  EXPECT_TRUE(gui.AwaitNullId()["error"].is_string());

  // The input ends while the three calls run: the program waits for them.
  auto finished = std::async(std::launch::async, [&] { return gui.Finish(60); });
  EXPECT_EQ(finished.wait_for(500ms), std::future_status::timeout);
  center.Release();
  EXPECT_EQ(finished.get(), 0);
  for (int id : ids) {
    json a = gui.Await(id, 10);
    ASSERT_TRUE(a["error"].is_string()) << a.dump();
    EXPECT_NE(a["error"].get<std::string>().find("503"), std::string::npos) << a.dump();
  }
  EXPECT_TRUE(gui.BadLines().empty());
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace velmora
