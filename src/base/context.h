// Cancellation and deadlines for blocking operations.
//
// A Context is a cheap handle; copies share state. Children inherit their
// parent's cancellation and the earlier of the two deadlines; cancelling a
// child never touches its parent. Blocking I/O polls WakeFd() beside its own
// descriptor so a cancel interrupts it at once. Thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace velmora {

extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded" (a timeout)

class Context {
 public:
  // A context that never ends.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Duration d) const;
  Context WithDeadline(TimePoint t) const;

  // Ends this context and all its descendants. Idempotent.
  void Cancel() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded; requires Done().
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Sleeps for d; returns false when the context ended first.
  bool SleepFor(Duration d) const;
  // A descriptor that turns readable on Cancel (not on the deadline);
  // -1 for the background context.
  int WakeFd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velmora
