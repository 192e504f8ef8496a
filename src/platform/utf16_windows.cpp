/*
 * Hands both conversions on to Widen and Narrow, keeping no state.
 */
#include "base/win32.h"
#include "platform/utf16.h"

namespace velmora::platform {

std::wstring Utf16(std::string_view utf8) { return Widen(utf8); }

std::string Utf8(std::wstring_view utf16) { return Narrow(utf16); }

}  // namespace velmora::platform
