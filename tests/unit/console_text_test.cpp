// Text for a console without escape codes: the line erase kept in its place,
// every other escape sequence left out, a sequence cut at the end kept for
// the next write.
#include "platform/console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

// The pieces as "text|" for a piece that erases its line, "text" otherwise.
std::string shown(const std::vector<ConsolePiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.text + (p.eraseLine ? "|" : "") + ";";
  return out;
}

TEST(PlainConsolePieces, Table) {
  struct Case {
    const char* in;
    const char* pieces;
    size_t taken;
  } cases[] = {
      {"plain line\n", "plain line\n;", 11},
      {"\r\x1b[K  1.0 s  95.00 Mbit/s", "\r|;  1.0 s  95.00 Mbit/s;", 25},
      {"\r\x1b[Knode busy\r\x1b[K", "\r|;node busy\r|;", 17},
      {"\x1b[1mbold\x1b[0m", "bold;", 12},  // colours left out
      {"\x1b[2K", "", 4},                   // another erase: left out
      {"a\x1b]", "a;", 3},                  // a two-byte escape
      {"ends in\x1b", "ends in;", 7},       // cut: the ESC waits
      {"ends in\x1b[", "ends in;", 7},
      {"ends in\x1b[12", "ends in;", 7},
      {"中文\r\x1b[K", "中文\r|;", 10},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    std::vector<ConsolePiece> pieces;
    const std::string in = c.in;
    EXPECT_EQ(PlainConsolePieces(in, pieces), c.taken) << in;
    EXPECT_EQ(shown(pieces), c.pieces) << in;
  }
}

}  // namespace
}  // namespace velmora::platform
