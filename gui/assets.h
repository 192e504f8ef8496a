// The page files built into the program: the HTML, its stylesheets and
// script modules, and the logo.
#pragma once

#include <optional>
#include <string_view>

namespace velmora::gui {

struct Asset {
  std::string_view data;
  std::string_view mime;
};

// The file at `path` ("/index.html", "/main.js"; "/" means index.html), or
// nothing when the program has no such file.
std::optional<Asset> FindAsset(std::string_view path);

}  // namespace velmora::gui
