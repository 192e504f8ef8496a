/*
 * Sends IPv4 echo requests and sorts what comes back into reply, time exceeded or unreachable.
 * Open prefers a datagram ICMP socket and falls back to a raw one; raw_ then decides where errors
 * are read, from the error queue on the first kind and among ordinary packets on the second.
 * SendEcho numbers a probe from seq_ and returns the number, which the caller hands to Await.
 * Await drains the socket through the two readers before it polls: nullopt from them means nothing
 * usable was read, a kNone answer that something was read which does not answer this probe.
 */
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/icmp.h"

namespace velmora::platform {

const Error kErrIcmpUnsupported = Error::New("measure: 本机不支持发送 ICMP");

namespace {

constexpr uint8_t kEchoReply = 0, kDestUnreach = 3, kEchoRequest = 8, kTimeExceeded = 11;

// The Internet checksum: the one's complement of the sum of big-endian 16-bit words. An echo with
// identifier 0, sequence 1 and no payload sums to 0x0801 and gives 0xF7FE. Folding loops because
// adding the carry can carry again: 0x1FFFF becomes 0x10000, then 1.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Has no members because SendEcho transmits at once here; pending_ stays null.
struct IcmpSocket::Pending {};

IcmpSocket::~IcmpSocket() = default;

Expected<std::unique_ptr<IcmpSocket>> IcmpSocket::Open() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd.valid()) {
    int one = 1;
    // Time-exceeded and unreachable answers arrive on the error queue.
    setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    return std::unique_ptr<IcmpSocket>(new IcmpSocket(std::move(fd), false, 0));
  }
  fd.reset(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return kErrIcmpUnsupported;
  // Let through only the types we read.
  icmp_filter filt{};
  // A set bit drops its type, so the mask is inverted: bits 0, 3 and 11 are clear and pass.
  // readOne checks the type itself, so it does not depend on the filter being set.
  filt.data = ~((1U << kEchoReply) | (1U << kDestUnreach) | (1U << kTimeExceeded));
  setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filt, sizeof filt);
  // An identifier others cannot guess, from the kernel's random source.
  uint8_t id[2] = {};
  (void)!::getrandom(id, sizeof id, 0);
  return std::unique_ptr<IcmpSocket>(new IcmpSocket(std::move(fd), true, be16(id)));
}

Expected<uint16_t> IcmpSocket::SendEcho(uint32_t destBE, int ttl,
                                        std::span<const uint8_t> payload) {
  // Set before each send because the socket keeps the option: a probe with ttl 3 would otherwise
  // pass its limit on to a following one with ttl 0.
  int v = ttl > 0 ? ttl : -1;  // -1: back to the route's default
  if (setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &v, sizeof v) != 0) {
    return Error::FromErrno("icmp: set ttl", errno);
  }
  // The first probe is 1; after 65535 the number wraps to 0.
  const uint16_t seq = ++seq_;
  std::vector<uint8_t> pkt(8 + payload.size());
  pkt[0] = kEchoRequest;
  pkt[4] = uint8_t(ident_ >> 8);
  pkt[5] = uint8_t(ident_);
  pkt[6] = uint8_t(seq >> 8);
  pkt[7] = uint8_t(seq);
  std::copy(payload.begin(), payload.end(), pkt.begin() + 8);
  // Must come after the other fields and the payload are in place, while bytes 2 and 3 are still
  // zero from the vector's initialization.
  uint16_t ck = checksum(pkt.data(), pkt.size());  // datagram sockets redo it
  pkt[2] = uint8_t(ck >> 8);
  pkt[3] = uint8_t(ck);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destBE;
  if (::sendto(fd_.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    return Error::FromErrno("icmp: send", errno);
  }
  return seq;
}

std::optional<IcmpAnswer> IcmpSocket::readErrQueue(uint16_t seq) {
  std::array<uint8_t, 512> data;
  std::array<uint8_t, 512> control;
  sockaddr_in from{};
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  // MSG_ERRQUEUE returns the packet that failed as the data and the reason as a control message.
  // The address put in from is the probe's destination, so the responder is taken from the control
  // message instead.
  ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 8) return std::nullopt;
  // The queued data is our own echo request: its sequence says which probe.
  if (data[0] != kEchoRequest || be16(&data[6]) != seq) return IcmpAnswer{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
    // Errors raised by this machine's own stack have another origin and name no responder.
    if (ee->ee_origin != SO_EE_ORIGIN_ICMP) continue;
    auto* off = reinterpret_cast<sockaddr_in*>(SO_EE_OFFENDER(ee));
    IcmpAnswer a;
    // The offender is the node that sent the error, for time exceeded a router on the way; 0
    // stands for an address that is not known.
    a.from = off->sin_family == AF_INET ? off->sin_addr.s_addr : 0;
    if (ee->ee_type == kTimeExceeded)
      a.kind = IcmpAnswer::kTimeExceeded;
    else if (ee->ee_type == kDestUnreach)
      a.kind = IcmpAnswer::kUnreachable;
    if (a.kind != IcmpAnswer::kNone) return a;
  }
  return IcmpAnswer{};
}

std::optional<IcmpAnswer> IcmpSocket::readOne(uint16_t seq) {
  std::array<uint8_t, 1500> b;
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(fd_.get(), b.data(), b.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fl);
  if (n <= 0) return std::nullopt;
  const uint8_t* p = b.data();
  size_t len = static_cast<size_t>(n);
  if (raw_) {  // raw sockets hand us the IP header too
    if (len < 20) return IcmpAnswer{};
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    size_t ihl = size_t(p[0] & 0x0F) * 4;
    if (ihl < 20 || len < ihl + 8) return IcmpAnswer{};
    p += ihl;
    len -= ihl;
  }
  if (len < 8) return IcmpAnswer{};
  IcmpAnswer a;
  a.from = from.sin_addr.s_addr;
  if (p[0] == kEchoReply) {
    // A raw socket also sees replies to other programs' pings, so the identifier has to match
    // there as well as the sequence.
    if (be16(p + 6) != seq || (raw_ && be16(p + 4) != ident_)) return IcmpAnswer{};
    a.kind = IcmpAnswer::kEchoReply;
    return a;
  }
  if (raw_ && (p[0] == kTimeExceeded || p[0] == kDestUnreach)) {
    // The error quotes our request: inner IP header, then its first 8 bytes.
    const uint8_t* in = p + 8;
    size_t inLen = len - 8;
    if (inLen < 20) return IcmpAnswer{};
    size_t ihl = size_t(in[0] & 0x0F) * 4;
    // With a plain 20-byte inner header at least 28 quoted bytes are needed to reach the
    // identifier and sequence. Byte 9 is the protocol, so errors about TCP or UDP traffic stop
    // here.
    if (ihl < 20 || inLen < ihl + 8 || in[9] != IPPROTO_ICMP) return IcmpAnswer{};
    const uint8_t* q = in + ihl;
    if (q[0] != kEchoRequest || be16(q + 4) != ident_ || be16(q + 6) != seq) return IcmpAnswer{};
    a.kind = p[0] == kTimeExceeded ? IcmpAnswer::kTimeExceeded : IcmpAnswer::kUnreachable;
    return a;
  }
  return IcmpAnswer{};
}

IcmpAnswer IcmpSocket::Await(uint16_t seq, TimePoint deadline, const Context* ctx) {
  for (;;) {
    // Drain what is there first; a stale answer to an earlier probe is skipped.
    for (;;) {
      auto e = raw_ ? std::nullopt : readErrQueue(seq);
      if (e && e->kind != IcmpAnswer::kNone) return *e;
      auto r = readOne(seq);
      if (r && r->kind != IcmpAnswer::kNone) return *r;
      // Stops only when neither reader got anything; a kNone answer used up one message and
      // another may wait behind it.
      if (!e && !r) break;
    }
    // Checked after draining, so an answer already queued is returned even when the deadline has
    // passed.
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return {};
    if (ctx && ctx->Done()) return {};
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and spin this loop
    // until the deadline.
    int ms = static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx ? ctx->WakeFd() : -1, POLLIN, 0}};
    ::poll(fds, fds[1].fd >= 0 ? 2 : 1, ms);  // POLLERR is always reported
  }
}

}  // namespace velmora::platform
