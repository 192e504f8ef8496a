// Runs a program to completion in tests: argument vector, no shell.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessResult {
  int code = -1;  // exit status, or 128 + signal; -1 when it could not start
  std::string out, err;
};

// Starts argv[0] (searched in PATH when it has no '/'), collects its stdout
// and stderr, and waits for it; kills it after `timeoutSec`.
ProcessResult RunProcess(const std::vector<std::string>& argv, double timeoutSec = 60);

}  // namespace velmora::testing
