// Windows-only helpers of the system layer: Winsock start-up, UTF-8 <->
// UTF-16, command-line quoting and Win32 error text. The Windows code above
// base reaches them through base/win32.h (platform/win32_error.h makes an
// Error of a Win32 code).
#pragma once

#include <string>
#include <string_view>

namespace velmora::sys {

// Starts Winsock once per process; every socket call comes after it.
void StartSockets();

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Appends arg to a command line, quoted for CommandLineToArgvW and the C
// runtime's parser (backslashes doubled only before a quote).
void AppendQuoted(std::wstring& line, const std::wstring& arg);

// The system's text for a Win32 error code (GetLastError()), and whether the
// code means a wait timed out.
std::string Win32Text(unsigned long code);
bool IsWin32Timeout(unsigned long code);

}  // namespace velmora::sys
