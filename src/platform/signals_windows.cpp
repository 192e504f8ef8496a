// The stop request on Windows: a console control event (Ctrl+C, Ctrl+Break,
// the console closing, log-off or shut-down) ends WaitForStop. The handler
// runs on a thread of its own that the system starts; it only signals.
// clang-format off
#include <windows.h>
// clang-format on

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace velmora::platform {

namespace {

std::mutex mu;
std::condition_variable cv;
bool stopRequested = false;  // guarded by mu

BOOL WINAPI onConsoleEvent(DWORD) {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopRequested = true;
  }
  cv.notify_all();
  return TRUE;  // handled: the program ends by returning from main
}

}  // namespace

// Windows has no SIGPIPE and delivers console events to a handler thread,
// never to the program's own threads: registering the handler is all.
void BlockStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void WaitForStop() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [] { return stopRequested; });
}

}  // namespace velmora::platform
