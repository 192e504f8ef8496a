#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/signals.h"

namespace velmora::platform {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStop() {
  const sigset_t set = stopSet();
  int sig = 0;
  sigwait(&set, &sig);
}

void OnInterrupt(std::function<void()> fn) {
  BlockStopSignals();
  // Every later thread inherits the blocked set, so only this one takes the
  // signals, and fn runs outside any signal handler.
  std::thread([fn = std::move(fn)] {
    for (;;) {
      WaitForStop();
      fn();
    }
  }).detach();
}

}  // namespace velmora::platform
