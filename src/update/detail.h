// Helpers shared by the update sources; not part of the module's interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::update::detail {

// The folder part of path ("." when it has none).
std::string DirOf(const std::string& path);

// Writes bytes to path as a new executable file (0755) and flushes it to disk;
// removes the partial file on failure.
Status WriteProgram(const std::string& path, std::string_view bytes);

// An RFC 3339 time shown in the display zone as "YYYY-MM-DD hh:mm"; any other
// text comes back unchanged.
std::string ShowPublished(const std::string& text);

}  // namespace velmora::update::detail
