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

// A program left running in the background with its stdout in a pipe (stderr
// stays the test's, or joins stdout with `withStderr`). Killed (SIGKILL) on
// destruction if still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool withStderr = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Reads stdout until a line contains `text`; false on end of output or
  // after `timeoutSec`. Everything read so far is in output().
  bool WaitFor(const std::string& text, double timeoutSec);
  const std::string& output() const { return out_; }
  // Sends `sig` and waits up to `timeoutSec` for the exit; returns the status
  // as RunProcess does, or -1 when it had to be killed.
  int Stop(int sig, double timeoutSec);
  // Waits up to `timeoutSec` for it to end by itself; as Stop.
  int Wait(double timeoutSec) { return Stop(0, timeoutSec); }

 private:
  int pid_ = -1;
  int outFd_ = -1;
  std::string out_;
};

}  // namespace velmora::testing
