// The raw socket calls for code that moves a socket's bytes itself instead of
// through TcpConn (the TLS library's socket BIO): one non-blocking send or
// receive, and the error it left. Passed up from the system layer
// (sys/socket_calls.h), which code above base reaches only through base.
#pragma once

#include "sys/socket_calls.h"

namespace velmora {

using sys::LastSocketError;
using sys::SocketRecv;
using sys::SocketRetryable;
using sys::SocketSend;

}  // namespace velmora
