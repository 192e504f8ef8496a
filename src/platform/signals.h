// The stop request of a server program that runs until told to end (Linux:
// SIGINT or SIGTERM), and the interrupt of a command-line run (Ctrl-C). A
// program blocks the stop signals once, before it starts any thread, so no
// thread is interrupted by them and only WaitForStop or the interrupt
// callback sees them; a peer that closes early (SIGPIPE) never ends the
// process.
#pragma once

#include <functional>

namespace velmora::platform {

// Call at the start of main, before any thread is started.
void BlockStopSignals();

// Returns when a stop signal arrives (or one was already pending).
void WaitForStop();

// Calls fn, on a thread of its own, at every interrupt from the terminal:
// Ctrl-C (SIGINT) and SIGTERM on Linux; Ctrl-C, Ctrl-Break and the console
// closing on Windows. The process then goes on; ending it is fn's to decide.
// Call once at the start of main, before any thread is started.
void OnInterrupt(std::function<void()> fn);

}  // namespace velmora::platform
