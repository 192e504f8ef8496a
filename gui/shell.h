// The desktop window: one web view that shows the built-in page and binds the
// application's methods to it.
//
// The window code is platform specific (gtk/ on Linux, WebKitGTK; windows/ on
// Windows, WebView2), around one bridge (bridge.h) and one call pump
// (calls.h); everything the rest of the program needs of it is this header.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "app/transport.h"
#include "base/error.h"

namespace velmora::gui {

// The window's title.
inline constexpr char kWindowTitle[] = "velmora — 端口级链路检测";

struct WindowConfig {
  // Allow WebKitWebDriver to drive the window (the program's --automation;
  // Linux only).
  bool automation = false;
  // The method names the page may call, each becoming an async function of
  // window.velmora.App.
  std::vector<std::string> methods;
  // Serves one page call; runs on a worker thread of its own, so calls overlap.
  // `args` is the JSON array of the call's arguments.
  std::function<Expected<nlohmann::json>(const std::string& method, const nlohmann::json& args)>
      call;
  // Called once on the UI thread when the window is up, with the window's
  // side of the application's Transport: every member may be called from any
  // thread (work that touches the window moves to the UI thread), quit closes
  // the window and so ends RunWindow, and calls after the window has closed
  // do nothing.
  std::function<void(app::Transport)> startup;
};

// Opens the window and runs until it closes. Returns the exit status for the
// process: 0 after the window closed, 1 when the window could not be created
// (the reason is written to stderr). Page calls still running when the window
// closes are not waited for: the process ends at once in that case.
int RunWindow(int argc, char** argv, WindowConfig config);

// Connects standard input, output and error to the console the program was
// started from where it inherited none (a Windows program of the GUI
// subsystem started from a command prompt); pipes and files it was given stay.
// Does nothing elsewhere.
void InheritConsole();

// True for the URLs OpenURL hands to the browser: absolute http or https.
bool IsBrowserURL(const std::string& url);

}  // namespace velmora::gui
