// `velmora-gui --stdio`: the page bridge as JSON lines, for scripts, tests and
// machines without a display.
//
// In:  {"id": <int>, "method": "<Name>", "args": [ ... ]}, one per line.
// Out: {"id": <id>, "result": <JSON>} or {"id": <id>, "error": "<text>"} per
//      call, and {"event": "<name>", "args": [ ... ]} per event; whole lines,
//      never interleaved. Calls run concurrently.
#pragma once

#include <iosfwd>

#include "app/app.h"

namespace velmora::gui {

// Serves until the end of input, then waits for the calls in flight. Returns
// the exit status (0). A quit request (an installed update) ends the process
// right after the answer of the call that asked for it.
int ServeStdio(app::App& app, std::istream& in, std::ostream& out);

}  // namespace velmora::gui
