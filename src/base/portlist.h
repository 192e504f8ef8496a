// The port-list syntax shared by the node's port options and the run inputs:
// fields cut at blanks, commas and semicolons (ASCII and full-width) and "、",
// each a port or a low-high range. Fields that do not read are ignored.
#pragma once

#include <string_view>
#include <vector>

namespace velmora {

// Distinct ports in ascending order.
std::vector<int> ParsePorts(std::string_view text);

}  // namespace velmora
