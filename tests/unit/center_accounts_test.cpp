// Sign-in addresses: the one form an e-mail address is kept and compared in.
#include <gtest/gtest.h>

#include "center/center.h"

namespace velmora::center {
namespace {

// Each row pairs an input with the form NormalEmail must return: outer spaces trimmed, letters
// lowered, and an empty string for a refused address, such as one whose line break would start a
// second mail header.
TEST(CenterNames, Emails) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"alice@example.com", "alice@example.com"},
      {"  Alice.B+tag@Mail.Example.COM ", "alice.b+tag@mail.example.com"},
      {"o'neil@example.co.uk", "o'neil@example.co.uk"},
      {"", ""},
      {"alice", ""},
      {"alice@localhost", ""},
      {"a@b@example.com", ""},
      {".a@example.com", ""},
      {"a..b@example.com", ""},
      {"a@-example.com", ""},
      {"a@example..com", ""},
      {"a b@example.com", ""},
      {"a@example.com\r\nBcc: x@example.com", ""},
      {"\"quoted\"@example.com", ""},
      {"<a@example.com>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalEmail(c.in), c.out) << c.in;
  // 65 letters exceed by one the 64 octets SMTP allows before the @.
  EXPECT_EQ(NormalEmail(std::string(65, 'a') + "@example.com"), "");
}

}  // namespace
}  // namespace velmora::center
