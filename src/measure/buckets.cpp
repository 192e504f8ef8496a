/*
 * Counts transferred bytes per 100 ms slot and turns the counts into rates, both while a transfer
 * runs and after it. Writers add to the slots with relaxed atomics. A background thread sums the
 * slots at each tick and hands the growth since its last report to the callback as a progress
 * point. Once the transfer is over, the slots become its list of samples. The thread holds a bare
 * pointer to the counters, so they must outlive it: stop or wait for the watch first.
 */
#include "measure/buckets.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace velmora::measure {

size_t Buckets::SlotsFor(Duration dur) {
  int64_t ms = WholeMs(dur);
  // A 10 s plan gives 10000 / 100 + 2 = 102 slots, so bytes up to 200 ms late still count; a
  // negative duration gives 2.
  return static_cast<size_t>(std::max<int64_t>(ms, 0) / 100 + 2);
}

Buckets::Buckets(Duration dur) : n_(SlotsFor(dur)), slots_(new std::atomic<int64_t>[n_]) {
  for (size_t i = 0; i < n_; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

// Loads the slots one after another, so a sum taken during a transfer is not a snapshot of a
// single instant.
int64_t Buckets::Total() const {
  int64_t t = 0;
  for (size_t i = 0; i < n_; ++i) t += slot(i);
  return t;
}

void Buckets::Spread(int64_t fromUs, int64_t toUs, int64_t n) {
  constexpr int64_t kSlotUs = 100'000;
  if (toUs <= fromUs || fromUs / kSlotUs == toUs / kSlotUs) {
    AddAt(toUs / 1000, n);
    return;
  }
  int64_t left = n;
  for (int64_t t = fromUs; t < toUs;) {
    // Each piece ends at a slot border or at toUs. 1000 bytes over 50,000–250,000 us split into
    // 250, 500 and a remainder of 250.
    const int64_t until = std::min((t / kSlotUs + 1) * kSlotUs, toUs);
    // The last piece takes the remainder.
    const int64_t part = until == toUs ? left
                                       : static_cast<int64_t>(static_cast<double>(n) *
                                                              static_cast<double>(until - t) /
                                                              static_cast<double>(toUs - fromUs));
    AddAt(t / 1000, part);
    left -= part;
    t = until;
  }
}

std::optional<Progress> progressPoint(int64_t totalNow, int64_t totalPrev, Duration sinceStart,
                                      Duration interval) {
  double secs = Seconds(interval);
  if (secs <= 0) return std::nullopt;
  Progress p;
  p.TMs = static_cast<int>(WholeMs(sinceStart));
  // 5,000,000 new bytes in 0.2 s give 200 Mbps.
  p.Mbps = Round2(8.0 * static_cast<double>(totalNow - totalPrev) / secs / 1e6);
  p.TotalMB = Round2(static_cast<double>(totalNow) / (1 << 20));
  return p;
}

ProgressWatch::ProgressWatch(const Buckets* b, TimePoint start, Duration dur,
                             std::function<void(const Progress&)> cb, ProgressTicks ticks) {
  thread_ = std::thread(
      [this, b, start, dur, ticks, cb = std::move(cb)] { run(b, start, dur, cb, ticks); });
}

void ProgressWatch::run(const Buckets* b, TimePoint start, Duration dur,
                        std::function<void(const Progress&)> cb, ProgressTicks ticks) {
  const Duration tick = ticks.every;
  TimePoint prevT = start;
  int64_t prevTotal = 0;
  TimePoint next = Clock::now() + tick;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate is tested before sleeping, so a Stop that came earlier is not missed. The
      // lock is dropped before the callback runs.
      if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    TimePoint t = Clock::now();
    next += tick;
    if (next <= t) next = t + tick;  // fell behind: don't fire a burst of ticks
    int64_t total = b->Total();
    if (auto p = progressPoint(total, prevTotal, t - start, t - prevT)) {
      // Runs on the watch's own thread, so the callback must not call Stop or Wait, which would
      // join that thread to itself.
      cb(*p);
      // The baseline moves only when a point was made; bytes of a skipped tick go into the next
      // report.
      prevT = t;
      prevTotal = total;
    }
    if (t - start > dur + ticks.grace) return;
  }
}

void ProgressWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressWatch::Wait() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ProgressWatch> watchProgress(const Buckets& b, TimePoint start, Duration dur,
                                             std::function<void(const Progress&)> cb,
                                             ProgressTicks ticks) {
  if (!cb) return nullptr;
  return std::make_unique<ProgressWatch>(&b, start, dur, std::move(cb), ticks);
}

std::vector<Sample> toSamples(const Buckets& b, Duration elapsed) {
  size_t n =
      std::min<size_t>(b.size(), static_cast<size_t>(std::max<int64_t>(WholeMs(elapsed), 0) / 100));
  // Only whole slots are listed: 1,050 ms gives 10 samples. A run under 100 ms still yields one.
  if (n == 0 && b.size() > 0) n = 1;
  std::vector<Sample> out;
  out.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    out.push_back(
        {static_cast<int>(j * 100), Round2(static_cast<double>(b.slot(j)) * 8 / 0.1 / 1e6)});
  }
  return out;
}

}  // namespace velmora::measure
