// The desktop window: one web view that shows the built-in page and binds the
// application's methods to it.
//
// The window code is platform specific (shell_gtk.cpp on Linux, WebKitGTK);
// everything the rest of the program needs of it is this header.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::gui {

// What the window offers the application once it is up. Every member may be
// called from any thread; work that touches the window is moved to the UI
// thread. Calls after the window has closed do nothing.
struct WindowHooks {
  // Sends a named event to the page. `args` is the list of listener
  // parameters (a JSON array); any other value travels as a single parameter.
  std::function<void(const std::string& name, const nlohmann::json& args)> emit;
  // Opens an http or https URL in the user's default browser.
  std::function<void(const std::string& url)> openURL;
  // Closes the window, which ends RunWindow.
  std::function<void()> quit;
};

struct WindowConfig {
  // Allow WebKitWebDriver to drive the window (the program's --automation).
  bool automation = false;
  // The method names the page may call, each becoming an async function of
  // window.velmora.App.
  std::vector<std::string> methods;
  // Serves one page call; runs on a worker thread of its own, so calls overlap.
  // `args` is the JSON array of the call's arguments.
  std::function<Expected<nlohmann::json>(const std::string& method, const nlohmann::json& args)> call;
  // Called once on the UI thread when the window is up.
  std::function<void(WindowHooks)> startup;
};

// Opens the window and runs until it closes. Returns the exit status for the
// process: 0 after the window closed, 1 when the window could not be created
// (the reason is written to stderr). Page calls still running when the window
// closes are not waited for: the process ends at once in that case.
int RunWindow(int argc, char** argv, WindowConfig config);

// Builds the script that delivers one event to the page's listeners (exposed
// for tests). The result is plain ASCII with every value JSON-encoded.
std::string EventScript(const std::string& name, const nlohmann::json& args);

// True for the URLs OpenURL hands to the browser: absolute http or https.
bool IsBrowserURL(const std::string& url);

}  // namespace velmora::gui
