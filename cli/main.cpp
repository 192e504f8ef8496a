// velmora-cli entry: hand the arguments to the command runner. Ctrl-C stops
// the command under way: its measurement or request is cancelled, the program
// says so and ends with status 130 (128 + SIGINT, what a shell reports for a
// program that SIGINT ended). A command that does not stop within a few
// seconds (a transfer that only looks at the clock between its reads), or a
// second Ctrl-C, ends the process there and then.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace {

constexpr int kExitInterrupted = 130;
constexpr auto kStopGrace = std::chrono::seconds(5);

std::atomic<int> interrupts{0};

}  // namespace

int main(int argc, char** argv) {
  // --version names the build settings too: the default center and whether
  // this build checks signed updates.
  const auto& id = velmora::buildinfo::Current();
  velmora::flags::SetVersionText(id.version + "\n" + velmora::buildinfo::SettingsText(id));
  velmora::platform::PrepareProcess();
  const velmora::Context root = velmora::Context::Background().WithCancel();
  velmora::platform::OnInterrupt([root] {
    if (interrupts.fetch_add(1) > 0) std::_Exit(kExitInterrupted);
    std::cerr << "\nvelmora-cli: 已中断 (interrupted), stopping\n" << std::flush;
    root.Cancel();
    std::this_thread::sleep_for(kStopGrace);
    std::_Exit(kExitInterrupted);
  });
  std::vector<std::string> args = velmora::platform::Arguments(argc, argv);
#ifdef _WIN32
  // "/?" asks for help on Windows, as with the system's own tools.
  for (auto& a : args) {
    if (a == "/?") a = "--help";
  }
#endif
  // JSON and CSV stay UTF-8 wherever they go; text for a person is written
  // in the console's code page when it goes to a file or a pipe.
  bool machine = false;
  for (const auto& a : args) machine = machine || a == "--json" || a == "--csv";
  if (!machine) velmora::platform::TextOutputInConsoleCodePage();
  int status =
      velmora::cli::Run(args, std::cout, std::cerr, velmora::platform::StdoutIsTerminal(), root);
  std::cout << std::flush;
  if (interrupts.load() > 0) return kExitInterrupted;
  return status;
}
