// Codes and tokens: fresh, well formed, compared in constant time.
#include <gtest/gtest.h>

#include "center/secrets.h"

namespace velmora::center {
namespace {

// Draws tokens and codes and checks their length, alphabet and freshness, then the hash and the
// comparison on fixed inputs.
TEST(CenterSecrets, FreshAndWellFormed) {
  auto a = RandomToken(32), b = RandomToken(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // About one code in ten should start with 0, so 200 draws would almost surely expose lost
  // leading zeros.
  for (int i = 0; i < 200; ++i) {
    auto c = RandomCode();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 6u);
    EXPECT_EQ(c->find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_EQ(HashHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
}

}  // namespace
}  // namespace velmora::center
