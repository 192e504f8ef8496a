// The port-list syntax shared by the node's port options and the run inputs:
// fields cut at blanks, commas and semicolons (ASCII and full-width) and "、",
// each a port or a low-high range. ParsePorts ignores fields that do not
// read; UnreadPortFields names them, for inputs a person typed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Distinct ports in ascending order.
std::vector<int> ParsePorts(std::string_view text);
// The fields that are no port or range (out of 1-65535, reversed, not a
// number), trimmed, in the order typed.
std::vector<std::string> UnreadPortFields(std::string_view text);

}  // namespace velmora
