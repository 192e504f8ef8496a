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

// What a failed socket call's code says about the peer or the path. The code
// is the system's own (errno; on Windows a Winsock code or the C library's
// errno), so the class never depends on the language of the error's text.
enum class CodeClass {
  kOther,
  kRefused,      // a reset to the connection attempt (nothing listens)
  kReset,        // a reset on a connection or datagram flow
  kTimedOut,     // the system gave up waiting for an answer
  kUnreachable,  // no route to the network or host
};
CodeClass ClassOfCode(int code);

// The wake-up behind Context::WakeFd: a socket-like handle that turns readable
// for good once signalled. -1 when none could be made.
int OpenWake();
void SignalWake(int wake);
void CloseWake(int wake);

}  // namespace velmora::sys
