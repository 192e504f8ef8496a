// velmora-cli: the headless front end of the measurement engine. Kept as a
// library so tests can run commands in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"

namespace velmora::cli {

// Runs one command line (without the program name). Returns the exit status
// (flags::kExit*): 0 when the command measured and gave a result (a blocked
// port is a result), 1 when it could not measure at all, 2 on bad usage.
// `interactive` enables the live progress line. Cancelling ctx stops a
// measurement or request under way (the command then answers as it would on
// a failure).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool interactive, const Context& ctx = Context::Background());

}  // namespace velmora::cli
