// The stop request on Windows: a console control event (Ctrl+C, Ctrl+Break,
// the console closing, log-off or shut-down) ends WaitForStop and calls the
// interrupt callback. The handler runs on a thread of its own that the system
// starts.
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
bool stopRequested = false;         // guarded by mu
std::function<void()> interruptFn;  // set once before the handler is registered

BOOL WINAPI onConsoleEvent(DWORD) {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopRequested = true;
  }
  cv.notify_all();
  if (interruptFn) interruptFn();
  // Handled: without this the system's default handler ends the process at
  // once with no word and a status the caller cannot tell from success.
  return TRUE;
}

}  // namespace

// Windows has no SIGPIPE and delivers console events to a handler thread,
// never to the program's own threads: registering the handler is all.
void BlockStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void WaitForStop() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [] { return stopRequested; });
}

void OnInterrupt(std::function<void()> fn) {
  interruptFn = std::move(fn);
  // A process started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP) gets it
  // back: the user asked for it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  BlockStopSignals();
}

}  // namespace velmora::platform
