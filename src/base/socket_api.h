// The system's socket and address declarations (getaddrinfo, inet_ntop,
// sockaddr_in, ...) for code above base that reads addresses itself, from the
// system layer that knows where each system keeps them.
#pragma once

#include "sys/socket_api.h"
