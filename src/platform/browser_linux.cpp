/*
 * Checks the environment for a display and passes the URL to xdg-open as a single argument.
 */
#include <cstdlib>

#include "platform/browser.h"
#include "platform/process.h"

namespace velmora::platform {

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset.
  return (x != nullptr && x[0] != '\0') || (w != nullptr && w[0] != '\0');
}

Status OpenInBrowser(const std::string& url) { return SpawnDetached({"xdg-open", url}); }

}  // namespace velmora::platform
