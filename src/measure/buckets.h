// Per-100 ms byte accounting shared by every session, and the live progress
// task that reads it. Writers only do one atomic add per read or write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "measure/measure.h"

namespace velmora::measure {

// One signed 64-bit counter per 100 ms of the transfer, plus two spare slots.
// Add is safe from any thread; it never allocates or locks.
class Buckets {
 public:
  explicit Buckets(Duration dur);
  // Slot count for a planned duration: whole ms / 100 + 2.
  static size_t SlotsFor(Duration dur);

  // Counts n bytes completed at `now` into the slot of (now - start); bytes
  // whose slot falls outside the array are dropped.
  void Add(TimePoint start, TimePoint now, int64_t n) { AddAt(WholeMs(now - start), n); }
  void AddAt(int64_t elapsedMs, int64_t n) {
    if (elapsedMs < 0) return;
    auto k = static_cast<size_t>(elapsedMs / 100);
    if (k >= n_) return;
    slots_[k].fetch_add(n, std::memory_order_relaxed);
  }

  // Counts n bytes that arrived evenly between fromUs and toUs (microseconds
  // since the start) into the slots that span covers, in proportion; the
  // total stays exactly n. An empty or backward span counts at toUs.
  void Spread(int64_t fromUs, int64_t toUs, int64_t n);

  size_t size() const { return n_; }
  int64_t slot(size_t k) const { return slots_[k].load(std::memory_order_relaxed); }
  int64_t Total() const;

 private:
  size_t n_;
  std::unique_ptr<std::atomic<int64_t>[]> slots_;
};

// How often the progress task ticks, and how long past the planned duration
// it keeps ticking (a transfer may run over) before it ends by itself.
struct ProgressTicks {
  Duration every = milliseconds(200);
  Duration grace = seconds(2);
};

// The live progress task; Stop (or destruction) ends it and joins.
class ProgressWatch {
 public:
  ProgressWatch() = default;
  ProgressWatch(const Buckets* b, TimePoint start, Duration dur,
                std::function<void(const Progress&)> cb, ProgressTicks ticks = {});
  ~ProgressWatch() { Stop(); }
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;
  void Stop();
  // Waits for the task to end by itself: after the first tick past the
  // duration and its grace.
  void Wait();

 private:
  void run(const Buckets* b, TimePoint start, Duration dur, std::function<void(const Progress&)> cb,
           ProgressTicks ticks);
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// Starts the progress task, or nothing when cb is null.
std::unique_ptr<ProgressWatch> watchProgress(const Buckets& b, TimePoint start, Duration dur,
                                             std::function<void(const Progress&)> cb,
                                             ProgressTicks ticks = {});

// One Progress point from two snapshots; tick is skipped (nullopt) when the
// interval is not positive. Exposed so its arithmetic can be tested.
std::optional<Progress> progressPoint(int64_t totalNow, int64_t totalPrev, Duration sinceStart,
                                      Duration interval);

// The samples of a transfer that ran for `elapsed`.
std::vector<Sample> toSamples(const Buckets& b, Duration elapsed);

}  // namespace velmora::measure
