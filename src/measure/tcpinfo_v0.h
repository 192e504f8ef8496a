// Reading Windows' TCP_INFO_v0 record (the answer to SIO_TCP_INFO, which
// platform::ReadTcpInfoV0 fetches) from its bytes, by field offset. Plain byte
// parsing, built on every system so it is checked anywhere against recorded
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/tcpinfo.h"

namespace velmora::measure {

// Size of the version 0 record.
inline constexpr size_t kTcpInfoV0Size = 88;

// The counters in a TCP_INFO_v0 record; nothing when the record is short.
// The congestion window comes in bytes (cwndSegs stays 0); the retransmitted
// bytes are counted in segments of the connection's MSS, rounded up.
std::optional<platform::TcpCounters> ParseTcpInfoV0(std::span<const uint8_t> record);

// The kernel's counters of the TCP socket fd on this system: Linux's TCP_INFO
// or Windows' TCP_INFO_v0 record; nothing when the system gives neither.
std::optional<platform::TcpCounters> ReadKernelCounters(int fd);

}  // namespace velmora::measure
