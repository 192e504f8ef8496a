// A stream over a fuzz input's bytes, for driving a protocol's parsers and
// state machines without sockets or waits: reads hand the bytes out in
// pieces of a chosen size and then end as a peer would (end of data, a
// reset, a time-out); writes are taken until a budget is used up and then
// fail as a reset peer's do.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/net.h"

namespace velmora::fuzz {

class BytesStream final : public Stream {
 public:
  enum class End { kEof, kReset, kTimeout };

  // `shape` picks the piece size (1..64 bytes), the ending and the write
  // budget, so one input byte varies how the same bytes arrive.
  BytesStream(std::span<const uint8_t> in, uint8_t shape)
      : in_(in),
        piece_(1 + (shape & 0x3f)),
        end_(static_cast<End>((shape >> 6) % 3)),
        room_(size_t{1} << (8 + (shape >> 6) * 3)) {}

  Expected<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (at_ >= in_.size()) return ending();
    const size_t n = std::min({buf.size(), piece_, in_.size() - at_});
    std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    return n;
  }
  Expected<size_t> Write(std::span<const uint8_t> buf) override {
    if (written_ >= room_) return Error::FromErrno("write", ECONNRESET);
    written_ += buf.size();
    return buf.size();
  }
  Status CloseWrite() override { return Status::Ok(); }
  void Close() override {}

 private:
  Error ending() const {
    switch (end_) {
      case End::kReset:
        return Error::FromErrno("read", ECONNRESET);
      case End::kTimeout:
        return Error::Timeout();
      case End::kEof:
        break;
    }
    return kErrEOF;
  }

  std::span<const uint8_t> in_;
  size_t at_ = 0;
  size_t piece_;
  End end_;
  size_t room_;
  size_t written_ = 0;
};

}  // namespace velmora::fuzz
