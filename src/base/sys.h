// The few operating-system calls base builds on, one implementation per
// system: sys_posix.cpp and sys_windows.cpp. Socket handles are ints on every
// system: a Windows SOCKET is a kernel handle, whose value fits in 32 bits.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::sys {

// Text for an OS error code (errno; on Windows also a Winsock or system code).
std::string ErrorText(int code);
// True for the codes that mean an operation timed out or would have blocked.
bool IsTimeoutCode(int code);

// The calling thread's last socket error.
int LastSocketError();
// True when a socket call failed only because it would block or was interrupted.
bool SocketRetryable(int code);
// Non-blocking send (never raising SIGPIPE) and receive on a socket: the count
// moved, 0 for end of stream on receive, -1 with LastSocketError() on failure.
long SocketSend(int fd, const void* data, size_t len);
long SocketRecv(int fd, void* data, size_t len, bool peek);

// The wake-up behind Context::WakeFd: a socket-like handle that turns readable
// for good once signalled. -1 when none could be made.
int OpenWake();
void SignalWake(int wake);
void CloseWake(int wake);

}  // namespace velmora::sys
