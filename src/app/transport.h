// What a transport (the window, the stdio server) offers the application
// object once it is up. Any member may be empty.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace velmora::app {

struct Transport {
  // Sends a named event to the page. `args` is the list of listener
  // parameters (a JSON array); any other value travels as a single
  // parameter. May be called from any thread.
  std::function<void(const std::string& name, const nlohmann::json& args)> emit;
  // Opens an http or https URL in the user's default browser.
  std::function<void(const std::string& url)> openURL;
  // Ends the application (the window closes).
  std::function<void()> quit;
};

}  // namespace velmora::app
