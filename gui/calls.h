// The call pump every transport shares: it reads the messages a transport
// hands it (gui/bridge.h), runs each call on a worker thread of its own so
// calls overlap, hands the answers back through the transport's sink, counts
// the calls in flight and drains them at close.
//
// One rule for the count: a call stops counting on its worker, right after
// its answer went to the sink. Closing takes no more calls, waits a grace
// period for the calls in flight to answer and drops the answers that come
// later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/bridge.h"

namespace velmora::gui {

class Calls {
 public:
  // Serves one call; runs on the call's worker thread.
  using Serve = std::function<Expected<nlohmann::json>(const std::string& method,
                                                       const nlohmann::json& args)>;
  // Takes one message for the other side (an answer, or the refusal of a
  // message that is not a call) and moves it to where it is written: the UI
  // thread, a locked line. Called from the thread that handed the pump the
  // message (refusals) and from the workers (answers).
  using Sink = std::function<void(std::string message)>;

  struct Options {
    std::vector<std::string> methods;  // the names a call may use
    Serve serve;
    Sink sink;
    Encoding encoding = Encoding::kAscii;
    // Refusals of messages without an id go to the sink too (a line
    // protocol says why; a web view's page has nobody to tell).
    bool answerUnnamed = false;
    // Runs on the worker after a call's answer went to the sink, while the
    // call still counts.
    std::function<void()> answered;
  };

  explicit Calls(Options options);
  // Calls still running keep what they need: the pump may go first.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Reads one message; a call starts on a worker, anything else is refused
  // through the sink at once. Ignored once closed.
  void Take(std::string_view message);

  // Takes no more calls and waits up to `grace` for the calls in flight to
  // answer (milliseconds::max(): for as long as they run); answers after
  // that are dropped. True when none is left running.
  bool Close(std::chrono::milliseconds grace);

  // The calls running now.
  int InFlight() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::gui
