// Clean-up.
#include "center/keeper.h"

#include "center/http/http.h"
#include "center/http/reply.h"

namespace velmora::center {

namespace {

using namespace std::chrono;

// Rate-limit events are kept as long as the longest window.
constexpr auto kEventsKept = hours(24);
// Also the length of one wait when the store is not shared; on a shared store the waits last
// nodeRefresh, and a sweep runs in the first round after this much time.
constexpr auto kSweepEvery = seconds(60);

}  // namespace

void Keeper::Start() {
  thread_ = std::thread([this] { keep(); });
}

void Keeper::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, or a call without Start,
  // do nothing.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Keeper::sweep() {
  const SysTime now = SysNow();
  if (auto st = store_.Sweep(toNs(now), ns(kEventsKept)); !st) {
    LogLine("center: sweep: " + st.error().text());
  }
  if (cfg_.anonKeepDays > 0) {
    auto gone = store_.PruneAnonymousReports(toNs(now - hours(24) * cfg_.anonKeepDays));
    if (!gone.ok()) LogLine("center: sweep: " + gone.error().text());
  }
  nodes_.Prune(now);
}

void Keeper::keep() {
  auto nextSweep = steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (steady_clock::now() >= nextSweep) {
      // No store work runs under mu_, so Stop can set the flag meanwhile; its join still waits for
      // the sweep to end.
      lock.unlock();
      sweep();
      lock.lock();
      nextSweep = steady_clock::now() + kSweepEvery;
    }
    if (shared_) {
      lock.unlock();
      nodes_.Reload();
      lock.lock();
    }
    wake_.wait_for(lock, shared_ ? cfg_.nodeRefresh : kSweepEvery, [&] { return stopping_; });
  }
}

}  // namespace velmora::center
