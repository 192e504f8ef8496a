// The desktop window on Windows comes with a later version (WebView2 plugs in
// here); until then velmora-gui.exe serves the page bridge with --stdio only.
#include <iostream>

#include "gui/shell.h"

namespace velmora::gui {

int RunWindow(int, char**, WindowConfig) {
  std::cerr << "velmora-gui: this Windows build has no window yet; --stdio serves the page bridge\n";
  return 2;
}

}  // namespace velmora::gui
