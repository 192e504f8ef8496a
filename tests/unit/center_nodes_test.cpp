// Node ids: ASCII only, so no id can look like another.
#include <gtest/gtest.h>

#include "center/nodes.h"

namespace velmora::center {
namespace {

TEST(CenterNames, NodeIdsAreAsciiOnly) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"n1", true},
      {"hk-1.edge_2", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"-n1", false},
      {".n1", false},
      {"n1\u200b", false},  // zero-width space
      {"\uff4e1", false},   // full-width n
      {"n\u202e1", false},  // right-to-left override
      {"n\u0131", false},   // dotless i
      {"n 1", false},
      {"n/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainNodeId(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace velmora::center
