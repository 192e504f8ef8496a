// An Error of a Win32 error code, for the Windows implementations.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/win32.h"

namespace velmora::platform {

// "<context>: <system text for code>" for a Win32 error code (GetLastError()).
// Win32 codes and C library errno values overlap below 10000; the text is made
// here so FromErrno's reading of small codes as errno does not apply.
inline Error FromWin32(std::string_view context, unsigned long code) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += Win32Text(code);
  if (IsWin32Timeout(code)) return Error::WithCause(std::move(text), Error::Timeout());
  return Error::New(std::move(text));
}

}  // namespace velmora::platform
