// velmora-cli entry: hand the arguments to the command runner.
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  velmora::platform::PrepareProcess();
  std::vector<std::string> args = velmora::platform::Arguments(argc, argv);
  return velmora::cli::Run(args, std::cout, std::cerr, velmora::platform::StdoutIsTerminal());
}
