// velmora-gui entry: the desktop window by default; `--stdio` serves the same
// page bridge as JSON lines.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "gui/shell.h"
#include "gui/stdio/server.h"
#include "platform/process.h"
#include "update/update.h"

int main(int argc, char** argv) {
  velmora::gui::InheritConsole();
  velmora::platform::PrepareProcess();
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  bool stdio = false;
  bool automation = false;
  velmora::app::AppOptions opts;
  velmora::flags::Parser p("velmora-gui",
                           "The desktop window; with --stdio the same page bridge as JSON lines.");
  p.Switch("stdio", &stdio, "serve the page bridge as JSON lines on standard input and output");
  p.Text("ca", &opts.caFile, "FILE", "also trust this PEM CA file (a private center or node)");
#ifndef _WIN32
  p.Switch("automation", &automation, "let WebKitWebDriver drive the window");
#endif
  if (auto code = p.Parse(velmora::platform::Arguments(argc, argv), std::cout, std::cerr)) {
    return *code;
  }
  // Leftovers of an earlier self-update (the previous program, a stray new
  // file), removed off the main thread; failures are tried again next start.
  std::thread([] { velmora::update::Cleanup(); }).detach();
  velmora::app::App app(opts);
  if (stdio) {
    // One JSON text and a line feed per answer, as on every system.
    velmora::platform::BinaryStdio();
    std::ios::sync_with_stdio(false);
    return velmora::gui::ServeStdio(app, std::cin, std::cout);
  }
  velmora::gui::WindowConfig cfg;
  cfg.automation = automation;
  cfg.methods = velmora::app::App::Methods();
  cfg.call = [&app](const std::string& method, const nlohmann::json& a) {
    return app.Call(method, a);
  };
  cfg.startup = [&app](velmora::app::Transport shell) { app.Startup(std::move(shell)); };
  int status = velmora::gui::RunWindow(argc, argv, std::move(cfg));
  app.Shutdown();  // ends queue waits and requests of calls still running
  return status;
}
