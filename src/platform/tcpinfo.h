// The kernel's own counters of one TCP connection, in the units the engine
// wants. Linux reads getsockopt(TCP_INFO) by field; Windows hands over its
// TCP_INFO_v0 record as bytes, which the engine reads (measure/tcpinfo_v0.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::platform {

struct TcpCounters {
  uint32_t rttUs = 0;        // smoothed round-trip time
  uint32_t minRttUs = 0;     // smallest round-trip time seen (0: unknown)
  uint32_t retransSegs = 0;  // segments retransmitted over the connection's life
  uint32_t cwndSegs = 0;     // congestion window in segments (0: not reported so)
  uint32_t cwndBytes = 0;    // congestion window in bytes (0: not reported so)
  uint32_t mss = 0;          // sender's maximum segment size
  uint64_t bytesOut = 0;     // bytes sent (or acknowledged, where only that is counted)
};

// Counters of the TCP socket fd read by field, or nothing when they cannot be
// read so (always nothing on Windows).
std::optional<TcpCounters> ReadTcpCounters(int fd);

// The TCP_INFO_v0 record of the TCP socket fd as the system gave it
// (SIO_TCP_INFO, Windows 10 1703 and later); nothing where there is none
// (Linux, older Windows, Wine).
std::optional<std::vector<uint8_t>> ReadTcpInfoV0(int fd);

// Bytes the peer has acknowledged on the TCP socket fd, that is what the path
// delivered so far (an acknowledged FIN counts as one more); nothing when the
// system does not count them.
std::optional<uint64_t> ReadBytesAcked(int fd);

// Bytes that have come in on the TCP socket fd, counted as they arrive off
// the wire whether or not a gap before them holds them back from the reader:
// data segments received times the peer's segment size. An estimate (a
// short last segment counts as a full one); nothing when the system does
// not count them.
std::optional<uint64_t> ReadBytesArrived(int fd);

// The sending end's counterpart: segments the peer has received, selective
// acknowledgements included, times the segment size. Unlike ReadBytesAcked
// it keeps counting while a lost segment holds the cumulative ack back.
std::optional<uint64_t> ReadBytesDeliveredSacked(int fd);

}  // namespace velmora::platform
