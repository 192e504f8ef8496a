// UTF-8 and the UTF-16 of the Windows interfaces, for code that calls them
// itself (the window on Windows). Windows only.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace velmora::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Utf16(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);

}  // namespace velmora::platform

#endif
