#include "platform/console_text.h"

namespace velmora::platform {

size_t PlainConsolePieces(std::string_view text, std::vector<ConsolePiece>& out) {
  std::string run;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\x1b') {
      run += c;
      ++i;
      continue;
    }
    // ESC alone at the end, or a control sequence without its final byte:
    // wait for the rest.
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != '[') {
      i += 2;  // a two-byte escape: left out
      continue;
    }
    size_t j = i + 2;
    while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x3f) {
      ++j;  // parameter and intermediate bytes
    }
    if (j >= text.size()) break;
    const char final = text[j];
    if (final == 'K' && j == i + 2) {
      out.push_back({std::move(run), true});
      run.clear();
    }
    i = j + 1;
  }
  if (!run.empty()) out.push_back({std::move(run), false});
  return i;
}

}  // namespace velmora::platform
