// The system layer's Windows text helpers for the Windows code above base
// (platform's Windows files, the Windows window): UTF-8 <-> UTF-16,
// command-line quoting and the system's text for a Win32 error code. Code
// above base reaches sys/ only through base, and this is its way there.
#pragma once

#ifndef _WIN32
#error "base/win32.h is for the Windows build only"
#endif

#include "sys/win32.h"

namespace velmora {

using sys::AppendQuoted;
using sys::IsWin32Timeout;
using sys::Narrow;
using sys::Widen;
using sys::Win32Text;

}  // namespace velmora
