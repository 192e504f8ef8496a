// The system's socket and address declarations (getaddrinfo, inet_ntop,
// sockaddr_in, ...), from wherever this system keeps them.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
