// velmora-cli entry: hand the arguments to the command runner.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmora::cli::Run(args, std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
}
