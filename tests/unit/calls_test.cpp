// The call pump every transport shares: calls overlap on their workers,
// answers and refusals go to the sink, a call counts until its answer is out,
// and closing drains or drops what still runs.
#include "gui/calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A backend whose "Hold" calls wait until released, one by one or all, and a
// sink that records what the pump hands it.
class Rig {
 public:
  explicit Rig(bool answerUnnamed = false, Encoding encoding = Encoding::kAscii) {
    Calls::Options o;
    o.methods = {"Hold", "Echo"};
    o.encoding = encoding;
    o.answerUnnamed = answerUnnamed;
    o.serve = [this](const std::string& method, const json& args) -> Expected<json> {
      if (method == "Echo") return args;
      std::unique_lock<std::mutex> l(mu_);
      ++started_;
      cv_.notify_all();
      int me = args.at(0).get<int>();
      cv_.wait(l, [&] { return released_.count(me) > 0; });
      ++finished_;
      cv_.notify_all();
      if (me < 0) return Error::New("失败 " + std::to_string(me));
      return json{{"n", me}};
    };
    o.sink = [this](std::string message) {
      int inFlight = calls->InFlight();
      std::lock_guard<std::mutex> l(mu_);
      messages_.push_back(json::parse(message));
      raw_.push_back(message);
      countedAtSink_.push_back(inFlight);
      cv_.notify_all();
    };
    calls = std::make_unique<Calls>(std::move(o));
  }

  void Release(int n) {
    std::lock_guard<std::mutex> l(mu_);
    released_.insert(n);
    cv_.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return started_ >= n; });
  }
  bool WaitMessages(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return messages_.size() >= n; });
  }
  std::vector<json> Messages() {
    std::lock_guard<std::mutex> l(mu_);
    return messages_;
  }
  std::vector<std::string> Raw() {
    std::lock_guard<std::mutex> l(mu_);
    return raw_;
  }
  std::vector<int> CountedAtSink() {
    std::lock_guard<std::mutex> l(mu_);
    return countedAtSink_;
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return finished_ >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }

  std::unique_ptr<Calls> calls;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  std::set<int> released_;
  std::vector<json> messages_;
  std::vector<std::string> raw_;
  std::vector<int> countedAtSink_;
};

std::string HoldCall(int id, int n) {
  return json{{"id", id}, {"method", "Hold"}, {"args", {n}}}.dump();
}

TEST(CallPump, OverlappingCallsAnswerInTheOrderTheyFinish) {
  Rig rig;
  for (int i = 1; i <= 4; ++i) rig.calls->Take(HoldCall(i, i * 10));
  // All four run at once: none can finish before every one has started.
  ASSERT_TRUE(rig.WaitStarted(4));
  EXPECT_EQ(rig.calls->InFlight(), 4);
  rig.calls->Take(R"({"id":9,"method":"Echo","args":["不等"]})");
  ASSERT_TRUE(rig.WaitMessages(1));
  EXPECT_EQ(rig.Messages()[0], (json{{"id", 9}, {"result", {"不等"}}}));
  size_t answered = 1;
  for (int n : {30, 10, 40, 20}) {
    rig.Release(n);
    ASSERT_TRUE(rig.WaitMessages(++answered));
  }
  std::vector<json> got = rig.Messages();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], (json{{"id", 3}, {"result", {{"n", 30}}}}));
  EXPECT_EQ(got[2], (json{{"id", 1}, {"result", {{"n", 10}}}}));
  EXPECT_EQ(got[3], (json{{"id", 4}, {"result", {{"n", 40}}}}));
  EXPECT_EQ(got[4], (json{{"id", 2}, {"result", {{"n", 20}}}}));
  // A call still counts while its answer goes to the sink, and stops after.
  for (int counted : rig.CountedAtSink()) EXPECT_GE(counted, 1);
  EXPECT_TRUE(rig.calls->Close(5s));
  EXPECT_EQ(rig.calls->InFlight(), 0);
  // The web views' channels get plain ASCII.
  for (const auto& line : rig.Raw()) {
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
  }
}

TEST(CallPump, RefusesWhatIsNotACall) {
  struct Case {
    const char* message;
    bool answerUnnamed;
    json want;  // null: nothing reaches the sink
  } cases[] = {
      {R"({"id":5,"method":"Nope","args":[]})",
       false,
       {{"id", 5}, {"error", "velmora: unknown method \"Nope\""}}},
      {R"({"id":6,"method":"Echo","args":{"a":1}})",
       false,
       {{"id", 6}, {"error", "velmora: the arguments of Echo are not a list"}}},
      {"{not json", false, nullptr},
      {R"({"method":"Echo"})", false, nullptr},
      {"{not json", true, {{"id", nullptr}, {"error", "velmora: not a JSON message"}}},
      {R"({"id":"7","method":"Echo"})",
       true,
       {{"id", nullptr},
        {"error",
         "velmora: a call carries a numeric id: {\"id\": 1, \"method\": \"Version\", \"args\": "
         "[]}"}}},
  };
  for (const auto& c : cases) {
    Rig rig(c.answerUnnamed);
    rig.calls->Take(c.message);
    // Refusals go out at once, on the thread that handed the message over.
    std::vector<json> got = rig.Messages();
    if (c.want.is_null()) {
      EXPECT_TRUE(got.empty()) << c.message;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.message;
      EXPECT_EQ(got[0], c.want) << c.message;
    }
    EXPECT_EQ(rig.calls->InFlight(), 0);
    EXPECT_EQ(rig.Started(), 0);
  }
}

TEST(CallPump, ClosingWithoutGraceDropsLateAnswersAndTakesNoMoreCalls) {
  Rig rig;
  rig.calls->Take(HoldCall(1, 1));
  rig.calls->Take(HoldCall(2, -2));
  ASSERT_TRUE(rig.WaitStarted(2));
  rig.Release(-2);
  ASSERT_TRUE(rig.WaitMessages(1));
  EXPECT_EQ(rig.Messages()[0], (json{{"id", 2}, {"error", "失败 -2"}}));
  // The window closed while call 1 runs: it is reported, not waited for.
  EXPECT_FALSE(rig.calls->Close(0ms));
  EXPECT_EQ(rig.calls->InFlight(), 1);
  rig.calls->Take(HoldCall(3, 3));
  rig.calls->Take(R"({"id":4,"method":"Nope"})");
  rig.Release(1);
  // Call 1 finishes after the close: it stops counting, its answer is dropped.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (rig.calls->InFlight() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.calls->InFlight(), 0);
  EXPECT_EQ(rig.Messages().size(), 1u);
  EXPECT_EQ(rig.Started(), 2);
}

TEST(CallPump, ClosingWithGraceWaitsForTheCallsInFlight) {
  Rig rig(true, Encoding::kUtf8);
  rig.calls->Take(HoldCall(1, 1));
  rig.calls->Take(HoldCall(2, 2));
  ASSERT_TRUE(rig.WaitStarted(2));
  // The end of input while both run: the close waits for their answers.
  auto closed = std::async(std::launch::async,
                           [&] { return rig.calls->Close(std::chrono::milliseconds::max()); });
  rig.calls->Take(HoldCall(3, 3));  // racing the close; taken or not, never lost in between
  rig.Release(2);
  ASSERT_TRUE(rig.WaitMessages(1));
  EXPECT_EQ(closed.wait_for(0ms), std::future_status::timeout);
  rig.Release(1);
  rig.Release(3);
  EXPECT_TRUE(closed.get());
  std::vector<json> got = rig.Messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(rig.Started()));
  EXPECT_EQ(got[0], (json{{"id", 2}, {"result", {{"n", 2}}}}));
  EXPECT_EQ(rig.calls->InFlight(), 0);
}

TEST(CallPump, TheLineEncodingKeepsUtf8AndAPumpMayGoBeforeItsCalls) {
  Rig rig(true, Encoding::kUtf8);
  rig.calls->Take(R"({"id":1,"method":"Echo","args":["香港"]})");
  ASSERT_TRUE(rig.WaitMessages(1));
  EXPECT_EQ(rig.Raw()[0], R"({"id":1,"result":["香港"]})");
  rig.calls->Take(HoldCall(2, 2));
  ASSERT_TRUE(rig.WaitStarted(1));
  EXPECT_FALSE(rig.calls->Close(0ms));
  rig.calls.reset();  // the window is gone; the worker keeps the pump's state
  rig.Release(2);
  EXPECT_TRUE(rig.WaitFinished(1));
  EXPECT_EQ(rig.Messages().size(), 1u);
}

}  // namespace
}  // namespace velmora::gui
