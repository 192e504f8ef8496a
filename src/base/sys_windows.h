// Windows-only helpers shared by the Windows implementations in base and
// platform: Winsock start-up, UTF-8 <-> UTF-16 and Win32 error text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::sys {

// Starts Winsock once per process; every socket call comes after it.
void StartSockets();

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);

// Appends arg to a command line, quoted for CommandLineToArgvW and the C
// runtime's parser (backslashes doubled only before a quote).
void AppendQuoted(std::wstring& line, const std::wstring& arg);
std::string Narrow(std::wstring_view wide);

// "<context>: <system text for code>" for a Win32 error code (GetLastError()).
Error FromWin32(std::string_view context, unsigned long code);

}  // namespace velmora::sys
