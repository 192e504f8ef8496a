// velmora-gui entry: the desktop window by default; `--stdio` serves the same
// page bridge as JSON lines.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "buildinfo/buildinfo.h"
#include "gui/shell.h"
#include "gui/stdio_server.h"

namespace {

constexpr const char* kUsage =
    "usage: velmora-gui [--stdio] [--ca FILE] [--automation]\n"
    "  --stdio       serve the page bridge as JSON lines on standard input and output\n"
    "  --ca FILE     also trust this PEM CA file (a private center or node)\n"
    "  --automation  let WebKitWebDriver drive the window\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  velmora::buildinfo::Current();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool stdio = false;
  bool automation = false;
  velmora::app::AppOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stdio") {
      stdio = true;
    } else if (args[i] == "--automation") {
      automation = true;
    } else if (args[i] == "--ca" && i + 1 < args.size()) {
      opts.caFile = args[++i];
    } else if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "velmora-gui: unknown argument " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  velmora::app::App app(opts);
  if (stdio) {
    std::ios::sync_with_stdio(false);
    return velmora::gui::ServeStdio(app, std::cin, std::cout);
  }
  velmora::gui::WindowConfig cfg;
  cfg.automation = automation;
  cfg.methods = velmora::app::App::Methods();
  cfg.call = [&app](const std::string& method, const nlohmann::json& a) { return app.Call(method, a); };
  cfg.startup = [&app](velmora::gui::WindowHooks h) {
    app.Startup(velmora::app::Shell{std::move(h.emit), std::move(h.openURL), std::move(h.quit)});
  };
  int status = velmora::gui::RunWindow(argc, argv, std::move(cfg));
  app.Shutdown();  // ends queue waits and requests of calls still running
  return status;
}
