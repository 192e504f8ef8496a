// ICMP echo with a chosen TTL, IPv4 only. On Windows the system's ICMP
// helper (IcmpSendEcho of iphlpapi.dll) sends and waits. On Linux an unprivileged ICMP
// datagram socket is used where the system allows it (ping_group_range),
// else a raw ICMP socket (root or CAP_NET_RAW). Answers are matched to the
// probe by sequence number (and identifier, on raw sockets), so stray ICMP
// never counts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace velmora::platform {

// Neither kind of ICMP socket can be opened here.
extern const Error kErrIcmpUnsupported;

struct IcmpAnswer {
  enum Kind { kNone, kEchoReply, kTimeExceeded, kUnreachable };
  Kind kind = kNone;
  uint32_t from = 0;  // responder, network byte order
};

class IcmpSocket {
 public:
  static Expected<std::unique_ptr<IcmpSocket>> Open();
  ~IcmpSocket();

  // Sends one echo request and returns its sequence number. ttl 0 keeps the
  // system default.
  Expected<uint16_t> SendEcho(uint32_t destBE, int ttl, std::span<const uint8_t> payload);
  // Waits for the answer to `seq` until the deadline; kNone when none came.
  // ctx (may be null) cuts the wait short.
  IcmpAnswer Await(uint16_t seq, TimePoint deadline, const Context* ctx);

  bool raw() const { return raw_; }

 private:
  IcmpSocket(Fd fd, bool raw, uint16_t ident) : fd_(std::move(fd)), raw_(raw), ident_(ident) {}
  std::optional<IcmpAnswer> readErrQueue(uint16_t seq);
  std::optional<IcmpAnswer> readOne(uint16_t seq);

  Fd fd_;
  bool raw_;
  uint16_t ident_;  // raw sockets only; the kernel picks it for datagram ones
  uint16_t seq_ = 0;
  struct Pending;  // Windows: the echo SendEcho named, sent by Await
  std::shared_ptr<Pending> pending_;
};

}  // namespace velmora::platform
