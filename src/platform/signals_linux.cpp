/*
 * Takes stop signals synchronously: BlockStopSignals blocks them in the calling thread, threads
 * started later inherit that mask, and WaitForStop collects one with sigwait.
 */
#include <pthread.h>
#include <signal.h>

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

}  // namespace velmora::platform
