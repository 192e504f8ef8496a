/*
 * Keeps contexts as a tree of shared states. A child holds its parent strongly and the parent
 * holds its children weakly, so abandoned children can be freed. Cancelling walks down the tree,
 * waking sleepers through the condition variable and pollers through the wake descriptor. A
 * deadline is only compared with the clock when someone asks or sleeps, so its passing signals
 * nothing.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/sys.h"

namespace velmora {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::WithCause("context deadline exceeded", Error::Timeout());

struct Context::State {
  State() : wake(sys::OpenWake()) {}
  ~State() {
    if (wake >= 0) sys::CloseWake(wake);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const int wake;
  std::optional<TimePoint> deadline;  // fixed at construction
  std::shared_ptr<State> parent;      // fixed at construction

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                      // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
};

namespace {

// The flag is set and the children taken under the lock, but the signals and the descent happen
// after it is released, so no two states are locked at once. A state already cancelled returns
// early.
void cancelState(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> kids;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    kids.swap(s->children);
  }
  s->cv.notify_all();
  if (s->wake >= 0) sys::SignalWake(s->wake);
  for (auto& w : kids) {
    if (auto k = w.lock()) cancelState(k);
  }
}

bool isCancelled(const std::shared_ptr<Context::State>& s) {
  std::lock_guard<std::mutex> lock(s->mu);
  return s->cancelled;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (s_) {
    child->deadline = s_->deadline;
    child->parent = s_;
    bool parentDone;
    {
      // Checking the parent and linking the child under one lock leaves no gap: a concurrent
      // cancel either finds the child in the list or is seen here.
      std::lock_guard<std::mutex> lock(s_->mu);
      parentDone = s_->cancelled;
      if (!parentDone) {
        // Drop links to children that are gone so long-lived parents stay small.
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        s_->children.push_back(child);
      }
    }
    if (parentDone) cancelState(child);
  }
  return Context(child);
}

Context Context::WithDeadline(TimePoint t) const {
  Context c = WithCancel();
  // Only ever shortens: under a parent with 5 s left, a timeout of 10 s still ends after 5.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::WithTimeout(Duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const {
  if (s_) cancelState(s_);
}

bool Context::Done() const {
  if (!s_) return false;
  if (s_->deadline && Clock::now() >= *s_->deadline) return true;
  return isCancelled(s_);
}

// Cancellation wins when the deadline has passed as well.
Error Context::Err() const {
  if (s_ && isCancelled(s_)) return kErrCanceled;
  return kErrDeadlineExceeded;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

bool Context::SleepFor(Duration d) const {
  TimePoint until = Clock::now() + d;
  if (!s_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  // With 2 s to the deadline and d of 5 s, this waits 2 s and returns false.
  bool byDeadline = s_->deadline && *s_->deadline < until;
  TimePoint limit = byDeadline ? *s_->deadline : until;
  std::unique_lock<std::mutex> lock(s_->mu);
  bool cancelled = s_->cv.wait_until(lock, limit, [&] { return s_->cancelled; });
  return !cancelled && !byDeadline;
}

int Context::WakeFd() const { return s_ ? s_->wake : -1; }

}  // namespace velmora
