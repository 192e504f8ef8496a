// The socket calls of each system, thin enough that the sockets with
// deadlines in base/net.cpp (waiting, dialing, listening) are written once
// above them: socket_posix.cpp and socket_windows.cpp. Handles are ints on
// every system: a Windows SOCKET's value fits in 32 bits. A call that fails
// returns -1 (or false) and leaves its code in LastSocketError(). The
// system's own declarations stay out of this header (socket_api.h has them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct addrinfo;
struct sockaddr;
struct sockaddr_storage;

namespace velmora::sys {

// The calling thread's last socket error.
int LastSocketError();
// True when a socket call failed only because it would block or was interrupted.
bool SocketRetryable(int code);
// True when a call was only interrupted and is simply made again.
bool SocketInterrupted(int code);
// True when a non-blocking connect was started and is still under way.
bool ConnectPending(int code);
// True when accept failed for that one connection only (it was aborted).
bool AcceptRetryable(int code);

// A non-blocking socket that programs we start do not inherit; -1 on failure.
int OpenSocket(int family, int type, int protocol);
void CloseSocket(int fd);
// Makes an adopted socket non-blocking and not inherited.
void PrepareSocket(int fd);

// Non-blocking send (never raising SIGPIPE) and receive on a socket: the count
// moved, 0 for end of stream on receive, -1 on failure.
long SocketSend(int fd, const void* data, size_t len);
long SocketRecv(int fd, void* data, size_t len, bool peek);
// Receives and drops up to len bytes of a stream without waiting, with the
// result of SocketRecv. On Linux the kernel drops them without copying them
// out, and scratch is left as it was; elsewhere they are read into it.
long SocketDiscard(int fd, void* scratch, size_t len);
// One datagram without waiting: its length, cut to len when it was longer.
long RecvDatagram(int fd, void* data, size_t len);
// Up to bufs.size() datagrams without waiting: lens[i] gets each length and
// wallNanos[i] its arrival (ns since 1970; the kernel's stamp where
// EnableTimestamps turned it on). The count, or -1.
long RecvDatagrams(int fd, std::span<std::span<uint8_t>> bufs, std::span<size_t> lens,
                   std::span<int64_t> wallNanos);

// connect(2); a non-blocking one fails with a code ConnectPending accepts.
bool Connect(int fd, const sockaddr* addr, size_t len);
// The error a finished non-blocking connect left on the socket (0: none).
int PendingError(int fd);
bool Bind(int fd, const sockaddr* addr, size_t len);
bool Listen(int fd, int backlog);
// A pending connection, already non-blocking and not inherited; -1 when none.
int Accept(int fd);
// Ends our sending direction.
bool ShutdownSend(int fd);
bool LocalAddress(int fd, sockaddr_storage* out);
bool PeerAddress(int fd, sockaddr_storage* out);

// Socket options, each where this system has it.
void SetNoDelay(int fd);
// Keeps at most bytes of unsent data in the kernel (TCP_NOTSENT_LOWAT); a
// system without the option keeps its default.
void LimitUnsent(int fd, int bytes);
// Closing sends an RST instead of a FIN.
void ResetOnClose(int fd);
// A listener may rebind its port at once, and no other program may take it.
void ReuseListenAddress(int fd);
// An IPv6 listener takes IPv4 too.
void ServeBothFamilies(int fd);
void SetRecvBuffer(int fd, int bytes);
void EnableTimestamps(int fd);

// What WaitSocket waits for (the values of POLLIN and POLLOUT on Linux).
enum : short { kWaitRead = 0x1, kWaitWrite = 0x4 };
// Waits up to timeoutMs (-1: no limit) for fd to be ready for events, or for
// the wake handle (when >= 0) to turn readable. 1 when fd is ready, 2 when the
// wake fired, 0 when the time ran out, -1 on failure.
int WaitSocket(int fd, short events, int wake, int timeoutMs);

// getaddrinfo for host (null: any) and port; 0 or the resolver's code.
int Resolve(const char* host, const char* port, const addrinfo* hints, addrinfo** out);
// Why Resolve failed: a system error code (errno, Winsock) to report as
// such, or 0 with the resolver's own text in *text.
int ResolveErrorCode(int rc, std::string* text);

}  // namespace velmora::sys
