// Text for a console that takes no escape codes (a classic Windows console,
// or one that refuses virtual-terminal processing): the one sequence the
// programs print, ESC [ K (erase to the end of the line, after a carriage
// return that went back to its start), done by the console's own calls, every
// other escape sequence left out. Plain code, built on every system so its
// table test runs everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// A piece of text to write, then whether to erase from the cursor to the end
// of its line.
struct ConsolePiece {
  std::string text;
  bool eraseLine = false;
};

// Appends the pieces of text to out and answers how many bytes of text it
// took: an escape sequence cut at the end is left for the next call, with
// the bytes that follow it.
size_t PlainConsolePieces(std::string_view text, std::vector<ConsolePiece>& out);

}  // namespace velmora::platform
