// The HTTP session's pieces, exposed for tests: authority text, the header
// sets, the spreading of confirmed upload bytes over the 100 ms slots, and the
// adaptive chunk of an upload stream.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "measure/buckets.h"

namespace velmora::measure::detail {

inline constexpr Duration kHttpMaxDur = seconds(15);
inline constexpr size_t kHttpPayload = 8 << 20;

// host, or host:port unless the port is the scheme's own; IPv6 in brackets.
std::string webAuthority(const std::string& scheme, const std::string& host, int port);
// Header lines ("Name: value") of a set; "tool" or browser. Uploads of the
// tool set add Content-Type. The tool set never names a User-Agent: the
// library's own token goes out.
std::vector<std::string> headerSet(bool tool, const std::string& baseUrl, bool uploadChunk);
// Adds `bytes` to the slots between from and to (since the transfer start),
// in proportion to the overlap.
void spread(Buckets& b, Duration from, Duration to, int64_t bytes);

// The upload chunk: its start and ceiling for a rate, and the next size after
// a request that took `took`.
struct Chunking {
  size_t chunk;
  size_t ceiling;
};
Chunking chunkStart(uint32_t rateKbps);
size_t nextChunk(size_t chunk, size_t ceiling, Duration took);

}  // namespace velmora::measure::detail
