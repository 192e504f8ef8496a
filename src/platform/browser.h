// The user's web browser (Linux: xdg-open; Windows: the shell).
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// True when a graphical session is there to open a browser in.
bool HaveDisplay();

// Opens url in the user's default browser.
Status OpenInBrowser(const std::string& url);

}  // namespace velmora::platform
