// Reading Windows' TCP_INFO_v0 record (the answer to SIO_TCP_INFO) from its
// bytes, by field offset. Kept apart from the system call so the reading can
// be checked anywhere against recorded records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/tcpinfo.h"

namespace velmora::platform {

// Size of the version 0 record.
inline constexpr size_t kTcpInfoV0Size = 88;

// The counters in a TCP_INFO_v0 record; nothing when the record is short.
// The congestion window comes in bytes (cwndSegs stays 0); the retransmitted
// bytes are counted in segments of the connection's MSS, rounded up.
std::optional<TcpCounters> ParseTcpInfoV0(std::span<const uint8_t> record);

}  // namespace velmora::platform
