// The state of App's one watch: its thread, context and what the page asks
// about. Fields are guarded by mu_; the thread is joined by Stop, never
// while mu_ is held.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/rfc3339.h"

namespace velmora::app {

class WatchRunner {
 public:
  WatchRunner() = default;
  ~WatchRunner();
  WatchRunner(const WatchRunner&) = delete;
  WatchRunner& operator=(const WatchRunner&) = delete;

  // Ends the watch (its round in flight after the current test) and joins it.
  void Stop();

  std::mutex startMu_;  // one start or stop at a time
  std::mutex mu_;
  bool running_ = false;                 // guarded by mu_
  std::string name_;                     // guarded by mu_
  SysTime next_{};                       // guarded by mu_
  Context ctx_ = Context::Background();  // guarded by mu_
  std::thread thread_;                   // guarded by mu_
};

}  // namespace velmora::app
