// TCP counters from WSAIoctl(SIO_TCP_INFO), version 0 (Windows 10 1703 and
// later). Systems that refuse the call (older Windows, Wine) have no counters.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#ifndef SIO_TCP_INFO  // declared only for newer targets than ours
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

#include <cstdint>
#include <vector>

#include "platform/tcpinfo.h"

namespace velmora::platform {

// Only the version 0 record, read by offset above platform.
std::optional<TcpCounters> ReadTcpCounters(int) { return std::nullopt; }

std::optional<std::vector<uint8_t>> ReadTcpInfoV0(int fd) {
  if (fd < 0) return std::nullopt;
  DWORD version = 0;
  alignas(8) uint8_t record[88] = {};  // the size of the version 0 record
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(fd), SIO_TCP_INFO, &version, sizeof version, record,
               sizeof record, &got, nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(record, record + got);
}

// TCP_INFO_v0 counts bytes sent, not bytes acknowledged: senders fall back to
// counting what the socket took.
std::optional<uint64_t> ReadBytesAcked(int) { return std::nullopt; }

// TCP_INFO_v0 has no count of segments as they come off the wire (its BytesIn
// does not say whether data held back behind a gap counts), nor of selectively
// acknowledged ones: the series fall back to what the socket passed on.
std::optional<uint64_t> ReadBytesArrived(int) { return std::nullopt; }
std::optional<uint64_t> ReadBytesDeliveredSacked(int) { return std::nullopt; }

}  // namespace velmora::platform
