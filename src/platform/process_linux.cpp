#include <signal.h>
#include <unistd.h>

#include "platform/process.h"

namespace velmora::platform {

void PrepareProcess() { signal(SIGPIPE, SIG_IGN); }

void BinaryStdio() {}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string RunningProgramFile() { return "/proc/self/exe"; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace velmora::platform
