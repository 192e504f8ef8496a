// The node's UDP side: hellos answered to their source, paced downloads with
// an end datagram, and counted uploads answered with a summary. Sessions are
// keyed by the client's address; their number is bounded, idle ones expire,
// and anything that does not parse is ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "node/server_impl.h"

namespace velmora::node {

namespace {

constexpr uint32_t kDefaultKbps = 50000;
constexpr Duration kUploadIdle = seconds(10);
constexpr Duration kLinger = seconds(5);  // answers late end datagrams again

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool operator<(const Addr& o) const {
    if (len != o.len) return len < o.len;
    return std::memcmp(&ss, &o.ss, len) < 0;
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

}  // namespace

struct UdpSession {
  uint64_t testId = 0;
  uint8_t mode = 0;
  Slot slot;
  TimePoint lastSeen;
  // Upload counters.
  uint64_t bytes = 0, packets = 0, highest = 0;
  TimePoint first, last;
  bool ended = false;
  // Download sender.
  std::thread sender;
  std::atomic<bool> done{false};
};

Status Server::Impl::openUdp() {
  for (int p : cfg.udpPorts) {
    std::string addrText = cfg.listen;
    sockaddr_storage ss{};
    socklen_t len;
    if (inet_pton(AF_INET, addrText.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(p));
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      if (inet_pton(AF_INET6, addrText.c_str(), &a->sin6_addr) != 1) {
        return Error::New("node: listen address " + addrText + " is not an IP address");
      }
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(p));
      len = sizeof(sockaddr_in6);
    }
    Fd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Error::FromErrno("socket", errno);
    int buf = 4 << 20;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Error::FromErrno("listen udp " + JoinHostPort(addrText, p) + ": bind", errno);
    }
    sockaddr_storage bound{};
    socklen_t bl = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bl);
    int port = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    udp.push_back({std::move(fd), port});
  }
  return Status::Ok();
}

namespace {

// Paced data datagrams to one client, then the end datagram.
void sendDownload(int fd, Addr to, wire::Hello h, Duration dur, uint32_t maxKbps,
                  const Context& ctx, std::atomic<bool>& done) {
  size_t size = h.payload < 32 ? 1200 : std::min<size_t>(h.payload, 65507);
  std::vector<uint8_t> buf(std::max(size, wire::kUdpHeaderSize), 0);
  const uint32_t rate = std::min(h.rateKbps != 0 ? h.rateKbps : kDefaultKbps, maxKbps);
  const TimePoint start = Clock::now(), end = start + dur;
  wire::Pacer pacer(rate, start);
  uint64_t seq = 0;
  while (Clock::now() < end && !ctx.Done()) {
    wire::PutUdpHeader(buf, wire::kTypeData, seq, static_cast<uint64_t>(UnixNanos()));
    ssize_t n = ::sendto(fd, buf.data(), buf.size(), 0, to.sa(), to.len);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) break;
    if (n < 0) {
      // Our own queue is full: let it drain instead of spinning.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    ++seq;
    if (!pacer.Wait(n, &ctx, end)) break;
  }
  std::array<uint8_t, wire::kUdpHeaderSize> endDgram;
  // The end carries the last data number, so a lost tail counts as loss.
  wire::PutUdpHeader(endDgram, wire::kTypeEnd, seq == 0 ? 0 : seq - 1,
                     static_cast<uint64_t>(UnixNanos()));
  for (int i = 0; i < 3 && !ctx.Done(); ++i) {
    ::sendto(fd, endDgram.data(), endDgram.size(), 0, to.sa(), to.len);
    if (i < 2) ctx.SleepFor(milliseconds(20));
  }
  done = true;
}

}  // namespace

void Server::Impl::udpLoop() {
  std::vector<pollfd> fds;
  for (auto& u : udp) fds.push_back({u.fd.get(), POLLIN, 0});
  fds.push_back({ctx.WakeFd(), POLLIN, 0});
  // One table per port, keyed by the client's address.
  std::vector<std::map<Addr, std::unique_ptr<UdpSession>>> sessions(udp.size());
  auto count = [&] {
    size_t n = 0;
    for (auto& m : sessions) n += m.size();
    return n;
  };
  // Datagrams longer than a slot are cut when stored, but MSG_TRUNC reports
  // their full length, which is all the counters need.
  constexpr size_t kSlot = 2048;
  std::vector<uint8_t> buf(64 * kSlot);

  auto reply = [&](int fd, const Addr& to, std::span<const uint8_t> b) {
    ::sendto(fd, b.data(), b.size(), 0, to.sa(), to.len);
  };
  auto ack = [&](size_t i, const Addr& to, uint8_t status) {
    wire::Ack a;
    a.Status = status;
    a.ObservedPort = static_cast<uint16_t>(udp[i].port);
    a.NodeID = cfg.id;
    a.ServerNanos = UnixNanos();
    std::array<uint8_t, wire::kAckSize> out;
    wire::Marshal(a, out);
    reply(udp[i].fd.get(), to, out);
  };
  auto summary = [&](size_t i, const Addr& to, const UdpSession& s) {
    std::array<uint8_t, wire::kUdpSummarySize> out{};
    wire::PutUdpHeader(out, wire::kTypeSummary, 0, static_cast<uint64_t>(UnixNanos()));
    wire::Summary sum;
    sum.Bytes = s.bytes;
    sum.Packets = s.packets;
    sum.HighestSeq = s.highest;
    sum.DurMs = s.packets > 0 ? static_cast<uint32_t>(WholeMs(s.last - s.first)) : 0;
    wire::Marshal(sum, std::span<uint8_t, wire::kSummarySize>(out.data() + wire::kUdpHeaderSize,
                                                                wire::kSummarySize));
    reply(udp[i].fd.get(), to, out);
  };

  auto handleHello = [&](size_t i, const Addr& from, const wire::Hello& h) {
    auto& table = sessions[i];
    auto it = table.find(from);
    if (h.mode == wire::kModeProbe) {
      ack(i, from, wire::kStatusAccept);
      return;
    }
    if (h.mode != wire::kModeDown && h.mode != wire::kModeUp) return;
    if (it != table.end() && it->second->testId == h.testId && it->second->mode == h.mode) {
      ack(i, from, wire::kStatusAccept);  // a retransmitted hello
      return;
    }
    if (it != table.end() || count() >= static_cast<size_t>(cfg.maxUdpSessions)) {
      ack(i, from, 1);  // a second test from the same address, or too many: refuse
      return;
    }
    if (!groups.Admit(h.testId)) {
      ack(i, from, wire::kStatusBusy);
      return;
    }
    auto s = std::make_unique<UdpSession>();
    s->testId = h.testId;
    s->mode = h.mode;
    s->slot = Slot(&groups);
    s->lastSeen = Clock::now();
    ack(i, from, wire::kStatusAccept);
    if (h.mode == wire::kModeDown) {
      Duration dur = std::min<Duration>(milliseconds(h.durMs), cfg.maxTestDur);
      UdpSession* raw = s.get();
      s->sender = std::thread([this, fd = udp[i].fd.get(), from, h, dur, raw] {
        sendDownload(fd, from, h, dur, cfg.maxUdpKbps, ctx, raw->done);
      });
    }
    table.emplace(from, std::move(s));
  };

  auto handleDatagram = [&](size_t i, const Addr& from, std::span<const uint8_t> d, size_t full,
                            TimePoint now) {
    auto it = sessions[i].find(from);
    UdpSession* s = it == sessions[i].end() ? nullptr : it->second.get();
    if (s != nullptr && s->mode == wire::kModeUp) {
      // Within an upload, a 40-byte datagram naming the session's test id
      // is a retransmitted hello; anything else is test traffic.
      if (full == wire::kHelloSize && wire::getU64(d.data() + 24) == s->testId) {
        if (auto h = wire::ParseHello(d); h.ok()) {
          handleHello(i, from, *h);
          return;
        }
      }
      auto h = wire::ParseUDPHeader(d);
      if (!h.ok()) return;
      s->lastSeen = now;
      if (h->type == wire::kTypeData) {
        if (s->packets == 0) s->first = now;
        s->last = now;
        s->packets += 1;
        s->bytes += full;
        s->highest = std::max(s->highest, h->seq);
      } else if (h->type == wire::kTypeEnd) {
        // The test is over: free the node for the next group, but keep
        // answering repeated end datagrams for a while.
        s->ended = true;
        s->slot.reset();
        summary(i, from, *s);
      }
      return;
    }
    if (full != wire::kHelloSize) return;
    if (auto h = wire::ParseHello(d); h.ok()) handleHello(i, from, *h);
  };

  auto expire = [&] {
    TimePoint now = Clock::now();
    for (auto& table : sessions) {
      for (auto it = table.begin(); it != table.end();) {
        UdpSession& s = *it->second;
        bool gone = s.mode == wire::kModeDown
                        ? s.done.load()
                        : now - s.lastSeen > (s.ended ? kLinger : kUploadIdle);
        if (gone) {
          if (s.sender.joinable()) s.sender.join();
          it = table.erase(it);
        } else {
          ++it;
        }
      }
    }
  };

  while (!ctx.Done()) {
    int n = ::poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) break;
    if (fds.back().revents) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // A few batches, then look at the other ports.
      for (int round = 0; round < 8; ++round) {
        constexpr size_t kBatch = 64;
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iov{};
        std::array<Addr, kBatch> froms{};
        for (size_t m = 0; m < kBatch; ++m) {
          iov[m] = {buf.data() + m * kSlot, kSlot};
          msgs[m].msg_hdr.msg_iov = &iov[m];
          msgs[m].msg_hdr.msg_iovlen = 1;
          msgs[m].msg_hdr.msg_name = &froms[m].ss;
          msgs[m].msg_hdr.msg_namelen = sizeof froms[m].ss;
        }
        int got = ::recvmmsg(udp[i].fd.get(), msgs.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got <= 0) break;
        const TimePoint now = Clock::now();
        for (int m = 0; m < got; ++m) {
          Addr& from = froms[static_cast<size_t>(m)];
          from.len = msgs[static_cast<size_t>(m)].msg_hdr.msg_namelen;
          const size_t full = msgs[static_cast<size_t>(m)].msg_len;
          std::span<const uint8_t> d(buf.data() + static_cast<size_t>(m) * kSlot,
                                     std::min(full, kSlot));
          handleDatagram(i, from, d, full, now);
        }
        if (got < static_cast<int>(kBatch)) break;
      }
    }
    expire();
  }
  // Stop: senders see the cancelled context and end.
  for (auto& table : sessions) {
    for (auto& [addr, s] : table) {
      if (s->sender.joinable()) s->sender.join();
    }
  }
}

}  // namespace velmora::node
