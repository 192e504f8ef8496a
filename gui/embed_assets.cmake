# Writes a C++ source that holds the page files as byte arrays, with FindAsset
# looking them up by path ("/" and the file's name) and giving each its MIME
# type. Run in script mode:
#   cmake -DOUT=file.cpp -DFILES="/abs/index.html,/abs/main.js" -P embed_assets.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Keep lines short enough for any compiler.
  string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){24})" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(mime "text/html")
  elseif(name MATCHES "\\.svg$")
    set(mime "image/svg+xml")
  elseif(name MATCHES "\\.css$")
    set(mime "text/css")
  elseif(name MATCHES "\\.js$")
    set(mime "text/javascript")
  else()
    set(mime "application/octet-stream")
  endif()
  string(APPEND body "const char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", {std::string_view(kFile${i}, ${size}), \"${mime}\"}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the page sources by embed_assets.cmake; do not edit.
#include <string_view>
#include <utility>
#include \"gui/assets.h\"

namespace velmora::gui {
namespace {
${body}
const std::pair<std::string_view, Asset> kAssets[] = {
${table}};
}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  if (path.empty() || path == \"/\") path = \"/index.html\";
  for (const auto& [name, asset] : kAssets) {
    if (name == path) return asset;
  }
  return std::nullopt;
}

}  // namespace velmora::gui
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
