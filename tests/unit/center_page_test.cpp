// The report page: whatever a report holds is shown as text, never as markup.
#include <gtest/gtest.h>

#include "base/format.h"
#include "center/page.h"
#include "center/reports.h"

namespace velmora::center {
namespace {

TEST(CenterPage, OddValuesRenderWithoutMarkup) {
  // Values of unexpected types read as empty; texts never leave as markup.
  const std::string doc =
      R"({"schema":"velmora/v1","title":"<i>t</i>","node":{"id":"'\"><svg onload=x>"},)"
      R"("created_at":"not a time","client":{"version":7},"tests":[{"port":"x","samples":)"
      R"([{"t_ms":"a","mbps":null},{"mbps":1e308},{"mbps":-4}],"reach":"weird"}],)"
      R"("verdict":{"kind":"<u>","title":["x"],"evidence":[1,"<e>"],"control_ports":["a",7]},)"
      R"("trace":{"hops":[{"ttl":"1","ip":"<ip>"}]},"ping":{"sent":"4"},"method":5})";
  ASSERT_TRUE(CheckReport(doc).ok());
  std::string html = ReportPage(doc, "/api/reports/x\"y");
  for (const char* raw : {"<i>", "<svg onload", "<u>", "<e>", "<ip>", "x\"y"}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(html.find("&lt;e&gt;"), std::string::npos);
  EXPECT_NE(html.find("not a time"), std::string::npos);
  EXPECT_EQ(EscapeHtml(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Text cut to a byte limit ends on a character; text that is not UTF-8 is
// shown with replacement characters, never passed on as broken bytes.
TEST(CenterPage, BrokenTextIsCutAndEscapedWhole) {
  EXPECT_EQ(Utf8Prefix("abc", 3), "abc");
  EXPECT_EQ(Utf8Prefix("ab中", 3), "ab");
  EXPECT_EQ(Utf8Prefix("ab中", 4), "ab");
  EXPECT_EQ(Utf8Prefix("ab中d", 5), "ab中");
  EXPECT_EQ(Utf8Prefix("😀😀", 7), "😀");
  EXPECT_EQ(EscapeHtml("a\xe4\xb8<\xff中"), "a\xEF\xBF\xBD\xEF\xBF\xBD&lt;\xEF\xBF\xBD中");
  EXPECT_EQ(EscapeHtml("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace velmora::center
