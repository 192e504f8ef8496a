// The few operating-system calls base builds on below its sockets (error
// text, the wake-up behind Context), one implementation per system:
// sys_posix.cpp and sys_windows.cpp. The socket calls are in socket_calls.h.
#pragma once

#include <string>

namespace velmora::sys {

// Text for an OS error code (errno; on Windows also a Winsock or system code).
std::string ErrorText(int code);
// True for the codes that mean an operation timed out or would have blocked.
bool IsTimeoutCode(int code);

// The wake-up behind Context::WakeFd: a socket-like handle that turns readable
// for good once signalled. -1 when none could be made.
int OpenWake();
void SignalWake(int wake);
void CloseWake(int wake);

}  // namespace velmora::sys
