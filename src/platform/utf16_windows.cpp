#include "platform/sys/win32.h"
#include "platform/utf16.h"

namespace velmora::platform {

std::wstring Utf16(std::string_view utf8) { return sys::Widen(utf8); }

std::string Utf8(std::wstring_view utf16) { return sys::Narrow(utf16); }

}  // namespace velmora::platform
