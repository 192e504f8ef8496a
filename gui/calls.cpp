// The call pump shared by the window shells and the stdio server.
#include "gui/calls.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velmora::gui {

struct Calls::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable idle;
  int inFlight = 0;       // guarded by mu
  bool taking = true;     // guarded by mu
  bool answering = true;  // guarded by mu
};

Calls::Calls(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

Calls::~Calls() = default;

void Calls::Take(std::string_view message) {
  const Options& o = state_->options;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->taking) return;
  }
  Refusal refusal;
  std::optional<Call> call = ReadCall(message, o.methods, &refusal, o.encoding);
  if (!call) {
    if (!refusal.reply.empty() && (refusal.answersCall || o.answerUnnamed) && o.sink) {
      o.sink(std::move(refusal.reply));
    }
    return;
  }
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->taking) return;
    ++state_->inFlight;
  }
  std::thread([s = state_, call = std::move(*call)]() {
    const Options& o = s->options;
    Expected<nlohmann::json> result =
        o.serve ? o.serve(call.method, call.args)
                : Expected<nlohmann::json>(Error::New("velmora: no backend"));
    std::string answer = AnswerMessage(call.id, result, o.encoding);
    bool deliver;
    {
      std::lock_guard<std::mutex> l(s->mu);
      deliver = s->answering;
    }
    // The sink is not called under the lock: it may take a while (a write
    // to a slow pipe) and other calls answer meanwhile.
    if (deliver && o.sink) o.sink(std::move(answer));
    if (deliver && o.answered) o.answered();
    std::lock_guard<std::mutex> l(s->mu);
    if (--s->inFlight == 0) s->idle.notify_all();
  }).detach();
}

bool Calls::Close(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> l(state_->mu);
  state_->taking = false;
  auto none = [this] { return state_->inFlight == 0; };
  bool drained = true;
  if (grace == std::chrono::milliseconds::max()) {
    state_->idle.wait(l, none);  // now + max would overflow the clock
  } else {
    drained = state_->idle.wait_for(l, grace, none);
  }
  state_->answering = false;
  return drained;
}

int Calls::InFlight() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->inFlight;
}

}  // namespace velmora::gui
