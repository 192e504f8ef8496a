// The stop request of a server program that runs until told to end (Linux:
// SIGINT or SIGTERM). A program blocks the stop signals once, before it starts
// any thread, so no thread is interrupted by them and only WaitForStop sees
// them; a peer that closes early (SIGPIPE) never ends the process.
#pragma once

namespace velmora::platform {

// Call at the start of main, before any thread is started.
void BlockStopSignals();

// Returns when a stop signal arrives (or one was already pending).
void WaitForStop();

}  // namespace velmora::platform
