// The sign-in mail as it goes out.
#include <gtest/gtest.h>

#include "center/mail.h"

namespace velmora::center {
namespace {

// Renders one mail and searches the text for each header and the body, so header order stays free.
TEST(CenterMail, MessageForm) {
  Mail m{"bob@example.com", "velmora 验证码 123456", "你的验证码是：123456\n第二行"};
  std::string text = RenderMail(m, "velmora <noreply@example.org>");
  EXPECT_NE(text.find("From: velmora <noreply@example.org>\r\n"), std::string::npos);
  EXPECT_NE(text.find("To: bob@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(text.find("@example.org>\r\n"), std::string::npos);  // Message-ID domain
  EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  // The empty line ends the headers; the body's bare \n becomes \r\n, and its last line gains one
  // too.
  EXPECT_NE(text.find("\r\n\r\n你的验证码是：123456\r\n第二行\r\n"), std::string::npos);
  EXPECT_EQ(text.find("验证码 123456\r\n"), std::string::npos);  // subject only encoded
}

}  // namespace
}  // namespace velmora::center
