// The node's UDP side: hellos answered to their source, paced downloads with
// an end datagram, and counted uploads answered with a summary. Sessions are
// keyed by the client's address; their number is bounded, idle ones expire,
// and anything that does not parse is ignored.
//
// A UDP hello's source address is not proof of anything: a forged one could
// aim a download at someone else. So before a test starts, the node answers a
// hello with a cookie (an Ack of status "verify" carrying a keyed hash of the
// source address, port, test id and mode) and starts only when a hello comes
// back with that cookie, which only the real owner of the address can read.
// A verified download then stops as soon as the client goes silent (it sends
// a small "alive" datagram every 250 ms) or its address answers with ICMP
// errors. Hellos are rate-limited per source address. Plain clients, which
// cannot echo a cookie, are served only when the operator allows them.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "base/format.h"
#include "node/server_impl.h"
#include "tls/random.h"

namespace velmora::node {

namespace {

constexpr uint32_t kDefaultKbps = 50000;
constexpr Duration kLinger = seconds(5);  // answers late end datagrams again
constexpr Duration kCookieEpoch = seconds(30);
constexpr size_t kMaxSources = 65536;  // per-source hello buckets kept at most
// Receive counts kept per upload: ten minutes of 100 ms intervals, more than
// the longest test a node accepts.
constexpr size_t kMaxIntervals = 6000;

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool operator<(const Addr& o) const {
    if (len != o.len) return len < o.len;
    return std::memcmp(&ss, &o.ss, len) < 0;
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  // The address bytes alone (no port): the key of the per-source limit.
  std::string ip() const {
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      return std::string(reinterpret_cast<const char*>(&a->sin_addr), sizeof a->sin_addr);
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return std::string(reinterpret_cast<const char*>(&a->sin6_addr), sizeof a->sin6_addr);
  }
  int port() const {
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  std::string text() const {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
};

int64_t steadyNanos(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

struct UdpSession {
  uint64_t testId = 0;
  uint8_t mode = 0;
  bool verified = false;  // the client proved its address with a cookie
  Slot slot;
  TimePoint lastSeen;
  // Upload counters, and the bytes that arrived in each 100 ms from the
  // first data datagram on (sent back with the summary).
  uint64_t bytes = 0, packets = 0, highest = 0;
  std::vector<uint64_t> perInterval;
  TimePoint first, last;
  bool ended = false;
  int summaries = 0;
  // Download sender.
  std::thread sender;
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};      // ICMP error from the client's address
  std::atomic<int64_t> lastAlive{0};  // steady ns of the client's last datagram
  std::atomic<uint64_t> sentBytes{0};
};

Status Server::Impl::openUdp() {
  for (int p : cfg.udpPorts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(p);
    std::string host = cfg.listen;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) {
      return Error::New("listen udp " + JoinHostPort(cfg.listen, p) + ": " + gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    Fd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Error::FromErrno("socket", errno);
    int buf = 4 << 20;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // ICMP errors for what we send are queued with the address they concern,
    // so a download to an address that answers "unreachable" can be stopped.
    int one = 1;
    if (res->ai_family == AF_INET6) {
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    } else {
      setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    }
    if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
      return Error::FromErrno("listen udp " + JoinHostPort(cfg.listen, p) + ": bind", errno);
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

// Datagram size and rate of a download hello, after the node's defaults and cap.
size_t downSize(const wire::Hello& h) {
  return h.payload < 32 ? 1200 : std::min<size_t>(h.payload, 65507);
}
uint32_t downRate(const wire::Hello& h, uint32_t maxKbps) {
  return std::min(h.rateKbps != 0 ? h.rateKbps : kDefaultKbps, maxKbps);
}

// Paced data datagrams to one client, then the end datagram. Stops early on
// an ICMP error from the client's address, or when a verified client has
// been silent for `silence`.
void sendDownload(int fd, Addr to, wire::Hello h, Duration dur, uint32_t maxKbps, Duration silence,
                  const Context& ctx, UdpSession& s) {
  const size_t size = downSize(h);
  std::vector<uint8_t> buf(std::max(size, wire::kUdpHeaderSize), 0);
  const uint32_t rate = downRate(h, maxKbps);
  const TimePoint start = Clock::now(), end = start + dur;
  wire::Pacer pacer(rate, start);
  uint64_t seq = 0;
  while (!ctx.Done() && !s.stop) {
    const TimePoint now = Clock::now();
    if (now >= end) break;
    if (s.verified && steadyNanos(now) - s.lastAlive.load() > silence.count()) break;
    wire::PutUdpHeader(buf, wire::kTypeData, seq, static_cast<uint64_t>(UnixNanos()));
    ssize_t n = ::sendto(fd, buf.data(), buf.size(), 0, to.sa(), to.len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        // Our own queue is full: let it drain instead of spinning.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      // The socket is shared: a pending ICMP error may be about another
      // client. The error queue tells whose it is; keep sending.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH ||
          errno == EHOSTDOWN || errno == ENETDOWN || errno == EPROTO || errno == EMSGSIZE) {
        continue;
      }
      break;
    }
    ++seq;
    s.sentBytes += static_cast<uint64_t>(n);
    s.slot.Live(static_cast<uint64_t>(n));
    if (!pacer.Wait(n, &ctx, end)) break;
  }
  std::array<uint8_t, wire::kUdpHeaderSize> endDgram;
  // The end carries the last data number, so a lost tail counts as loss.
  wire::PutUdpHeader(endDgram, wire::kTypeEnd, seq == 0 ? 0 : seq - 1,
                     static_cast<uint64_t>(UnixNanos()));
  for (int i = 0; i < 3 && !ctx.Done() && !s.stop; ++i) {
    ::sendto(fd, endDgram.data(), endDgram.size(), 0, to.sa(), to.len);
    if (i < 2) ctx.SleepFor(milliseconds(20));
  }
  s.done = true;
}

// Per-source token buckets for hellos: `rate` per second, bursts of 2x.
class HelloLimit {
 public:
  explicit HelloLimit(int rate) : rate_(std::max(rate, 1)) {}
  bool Allow(const std::string& ip, TimePoint now) {
    auto it = buckets_.find(ip);
    if (it == buckets_.end()) {
      if (buckets_.size() >= kMaxSources) prune(now);
      if (buckets_.size() >= kMaxSources) return false;  // a flood from everywhere
      it = buckets_.emplace(ip, Bucket{2.0 * rate_, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = std::min(2.0 * rate_, b.tokens + Seconds(now - b.last) * rate_);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }
  void prune(TimePoint now) {
    // A bucket that has refilled completely carries no information.
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > seconds(10); });
  }

 private:
  struct Bucket {
    double tokens;
    TimePoint last;
  };
  const int rate_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace

// The node's UDP side while it runs: one poll loop over every UDP port, a
// session table per port keyed by the client's address, the cookie secret
// and the per-source hello limit. Everything here runs on the loop's thread;
// a download sender it starts touches only the atomics of its own session.
class UdpLoop {
 public:
  explicit UdpLoop(Server::Impl& node);
  // Joins the download senders still running.
  ~UdpLoop();
  // Serves until the node's context ends, then joins every sender.
  void Run();
  // One datagram from `from` as if it had just arrived on port `port`.
  void Handle(size_t port, const Addr& from, std::span<const uint8_t> d, TimePoint now) {
    handleDatagram(port, from, d.first(std::min(d.size(), kSlot)), d.size(), now);
  }
  // Ends finished downloads and idle uploads.
  void Expire() { expire(); }

 private:
  // Datagrams longer than a slot are cut when stored, but MSG_TRUNC reports
  // their full length, which is all the counters need.
  static constexpr size_t kSlot = 2048;
  static constexpr size_t kBatch = 64;

  // The keyed hash a client must echo to prove it owns its address.
  uint64_t cookieOf(const Addr& a, const wire::Hello& h, int64_t epoch) const;
  int64_t epochNow() const { return static_cast<int64_t>((Clock::now() - born_) / kCookieEpoch); }
  // This epoch's cookie or the previous one's.
  bool cookieOk(const Addr& a, const wire::Hello& h) const;
  size_t sessionCount() const;

  void reply(size_t port, const Addr& to, std::span<const uint8_t> b) const;
  void ack(size_t port, const Addr& to, uint8_t status, uint64_t cookie = 0) const;
  void summary(size_t port, const Addr& to, const UdpSession& s) const;

  void handleHello(size_t port, const Addr& from, const wire::Hello& h, TimePoint now);
  void handleDatagram(size_t port, const Addr& from, std::span<const uint8_t> d, size_t full,
                      TimePoint now);
  // A few batches of datagrams waiting on the port, then back to the others.
  void receive(size_t port);
  // ICMP errors queued on the port: stop the downloads to the addresses they name.
  void drainErrors(size_t port);
  // Ends finished downloads and idle uploads, crediting their bytes to the group.
  void expire();

  Server::Impl& n_;
  std::vector<std::map<Addr, std::unique_ptr<UdpSession>>> sessions_;
  std::vector<uint8_t> buf_;
  std::array<uint8_t, 32> key_{};
  const TimePoint born_;
  HelloLimit limit_;
  TimePoint lastPrune_;
};

UdpLoop::UdpLoop(Server::Impl& node)
    : n_(node),
      sessions_(node.udp.size()),
      buf_(kBatch * kSlot),
      born_(Clock::now()),
      limit_(node.cfg.udpHelloRate),
      lastPrune_(born_) {
  if (!CryptoRandom(key_)) {
    // Without a secret no cookie can be trusted: only plain clients could be
    // served, and only if allowed. Make every cookie fail instead.
    key_.fill(0);
  }
}

uint64_t UdpLoop::cookieOf(const Addr& a, const wire::Hello& h, int64_t epoch) const {
  uint8_t msg[16 + 2 + 8 + 1 + 8] = {};
  std::string ip = a.ip();
  std::memcpy(msg, ip.data(), std::min<size_t>(ip.size(), 16));
  wire::putU16(msg + 16, static_cast<uint16_t>(a.port()));
  wire::putU64(msg + 18, h.testId);
  msg[26] = h.mode;
  wire::putU64(msg + 27, static_cast<uint64_t>(epoch));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), msg, sizeof msg, mac, &macLen);
  uint64_t c = wire::getU64(mac);
  return c == 0 ? uint64_t{1} : c;  // 0 means "no cookie" on the wire
}

bool UdpLoop::cookieOk(const Addr& a, const wire::Hello& h) const {
  if (h.cookie == 0) return false;
  const int64_t e = epochNow();
  return h.cookie == cookieOf(a, h, e) || (e > 0 && h.cookie == cookieOf(a, h, e - 1));
}

size_t UdpLoop::sessionCount() const {
  size_t n = 0;
  for (const auto& m : sessions_) n += m.size();
  return n;
}

void UdpLoop::reply(size_t port, const Addr& to, std::span<const uint8_t> b) const {
  ::sendto(n_.udp[port].fd.get(), b.data(), b.size(), 0, to.sa(), to.len);
}

void UdpLoop::ack(size_t port, const Addr& to, uint8_t status, uint64_t cookie) const {
  wire::Ack a;
  a.status = status;
  a.observedPort = static_cast<uint16_t>(n_.udp[port].port);
  a.nodeId = n_.cfg.id;
  a.serverNanos = UnixNanos();
  std::array<uint8_t, wire::kAckSize + wire::kCookieSize> out{};
  wire::PutAck(std::span<uint8_t, wire::kAckSize>(out.data(), wire::kAckSize), a);
  if (cookie == 0) {
    reply(port, to, std::span<const uint8_t>(out.data(), wire::kAckSize));
    return;
  }
  wire::putU64(out.data() + wire::kAckSize, cookie);
  reply(port, to, out);
}

void UdpLoop::summary(size_t port, const Addr& to, const UdpSession& s) const {
  // The summary, then what arrived in each interval: a client that knows no
  // counts reads the first 56 bytes only.
  std::array<uint8_t,
             wire::kUdpSummarySize + wire::kReceiveCountsHead + 4 * wire::kMaxReceiveCounts>
      out{};
  wire::PutUdpHeader(out, wire::kTypeSummary, 0, static_cast<uint64_t>(UnixNanos()));
  wire::Summary sum;
  sum.bytes = s.bytes;
  sum.packets = s.packets;
  sum.highestSeq = s.highest;
  sum.durMs = s.packets > 0 ? static_cast<uint32_t>(WholeMs(s.last - s.first)) : 0;
  wire::PutSummary(
      std::span<uint8_t, wire::kSummarySize>(out.data() + wire::kUdpHeaderSize, wire::kSummarySize),
      sum);
  const size_t counts =
      wire::PutReceiveCounts(std::span<uint8_t>(out).subspan(wire::kUdpSummarySize), s.perInterval);
  reply(port, to, std::span<const uint8_t>(out.data(), wire::kUdpSummarySize + counts));
}

void UdpLoop::handleHello(size_t i, const Addr& from, const wire::Hello& h, TimePoint now) {
  const Config& cfg = n_.cfg;
  if (!limit_.Allow(from.ip(), now)) {
    n_.logLimit("udp-hello-rate", Format("limit: UDP hellos from %s over %d/s, dropped",
                                         from.text().c_str(), cfg.udpHelloRate));
    return;
  }
  auto& table = sessions_[i];
  auto it = table.find(from);
  if (h.mode == wire::kModeProbe) {
    ack(i, from, wire::kStatusAccept);
    return;
  }
  if (h.mode != wire::kModeDown && h.mode != wire::kModeUp) return;
  if (h.testId == 0) {  // no group to tie it to
    ack(i, from, kStatusRefused);
    return;
  }
  if (it != table.end() && it->second->testId == h.testId && it->second->mode == h.mode) {
    ack(i, from, wire::kStatusAccept);  // a retransmitted hello
    return;
  }
  const bool verified = cookieOk(from, h);
  if (!verified && (h.cookie != 0 || !cfg.udpAllowPlain)) {
    // Prove the address first: only its owner reads this cookie.
    ack(i, from, wire::kStatusVerify, cookieOf(from, h, epochNow()));
    return;
  }
  if (h.mode == wire::kModeDown) {
    // One datagram per second or slower is no test, only a long sleep.
    const uint64_t bits = uint64_t{downSize(h)} * 8;
    if (bits > uint64_t{downRate(h, cfg.maxUdpKbps)} * 1000) {
      n_.logLimit("udp-rate",
                  Format("refused: UDP download of %zu-byte datagrams at %u kbit/s from %s",
                         downSize(h), downRate(h, cfg.maxUdpKbps), from.text().c_str()));
      ack(i, from, kStatusRefused);
      return;
    }
  }
  if (it != table.end()) {
    ack(i, from, kStatusRefused);  // a second test from the same address
    return;
  }
  if (sessionCount() >= static_cast<size_t>(cfg.maxUdpSessions)) {
    n_.logLimit("udp-sessions", Format("limit: %d UDP sessions open, refused %s",
                                       cfg.maxUdpSessions, from.text().c_str()));
    ack(i, from, kStatusRefused);
    return;
  }
  if (!n_.groups.Admit(h.testId, from.text(), Format("udp/%d", n_.udp[i].port),
                       h.mode == wire::kModeDown ? "down" : "up")) {
    ack(i, from, wire::kStatusBusy);
    return;
  }
  auto s = std::make_unique<UdpSession>();
  s->testId = h.testId;
  s->mode = h.mode;
  s->verified = verified;
  s->slot = Slot(&n_.groups);
  s->lastSeen = now;
  s->lastAlive = steadyNanos(now);
  ack(i, from, wire::kStatusAccept);
  if (h.mode == wire::kModeDown) {
    Duration dur = milliseconds(std::min<int64_t>(h.durMs, WholeMs(cfg.maxTestDur)));
    UdpSession* raw = s.get();
    Server::Impl* node = &n_;
    try {
      s->sender = std::thread([node, fd = n_.udp[i].fd.get(), from, h, dur, raw] {
        sendDownload(fd, from, h, dur, node->cfg.maxUdpKbps, node->cfg.udpSilence, raw->slot.ctx(),
                     *raw);
      });
    } catch (const std::system_error&) {
      n_.logLimit("thread", "limit: no thread for a UDP download; refused");
      return;  // the session and its slot go with s
    }
  }
  table.emplace(from, std::move(s));
}

void UdpLoop::handleDatagram(size_t i, const Addr& from, std::span<const uint8_t> d, size_t full,
                             TimePoint now) {
  auto it = sessions_[i].find(from);
  UdpSession* s = it == sessions_[i].end() ? nullptr : it->second.get();
  if (s != nullptr && s->mode == wire::kModeDown) {
    // The client's "alive" datagrams keep its download going.
    auto h = wire::ParseUdpHeader(d);
    if (h.ok() && h->type == wire::kTypeAlive) {
      s->lastAlive = steadyNanos(now);
      return;
    }
  }
  if (s != nullptr && s->mode == wire::kModeUp) {
    // Within an upload, a 40-byte datagram naming the session's test id
    // is a retransmitted hello; anything else is test traffic.
    if (full == wire::kHelloSize && wire::getU64(d.data() + 24) == s->testId) {
      if (auto h = wire::ParseHello(d); h.ok()) {
        handleHello(i, from, *h, now);
        return;
      }
    }
    auto h = wire::ParseUdpHeader(d);
    if (!h.ok()) return;
    s->lastSeen = now;
    if (h->type == wire::kTypeData && !s->ended) {
      if (s->packets == 0) s->first = now;
      s->last = now;
      s->packets += 1;
      s->bytes += full;
      s->slot.Live(full);
      const auto at =
          static_cast<size_t>((now - s->first) / milliseconds(wire::kReceiveIntervalMs));
      if (at < kMaxIntervals) {
        if (s->perInterval.size() <= at) s->perInterval.resize(at + 1, 0);
        s->perInterval[at] += full;
      }
      s->highest = std::max(s->highest, h->seq);
    } else if (h->type == wire::kTypeEnd) {
      // The test is over: free the node for the next group, but keep
      // answering repeated end datagrams for a while (a few times only).
      if (!s->ended) {
        s->ended = true;
        s->slot.Record(s->bytes);
        s->slot.reset();
      }
      if (++s->summaries <= 5) summary(i, from, *s);
    }
    return;
  }
  if (full != wire::kHelloSize) return;
  if (auto h = wire::ParseHello(d); h.ok()) handleHello(i, from, *h, now);
}

void UdpLoop::receive(size_t i) {
  for (int round = 0; round < 8; ++round) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<Addr, kBatch> froms{};
    for (size_t m = 0; m < kBatch; ++m) {
      iov[m] = {buf_.data() + m * kSlot, kSlot};
      msgs[m].msg_hdr.msg_iov = &iov[m];
      msgs[m].msg_hdr.msg_iovlen = 1;
      msgs[m].msg_hdr.msg_name = &froms[m].ss;
      msgs[m].msg_hdr.msg_namelen = sizeof froms[m].ss;
    }
    int got =
        ::recvmmsg(n_.udp[i].fd.get(), msgs.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got <= 0) return;
    const TimePoint now = Clock::now();
    for (size_t m = 0; m < static_cast<size_t>(got); ++m) {
      Addr& from = froms[m];
      from.len = msgs[m].msg_hdr.msg_namelen;
      const size_t full = msgs[m].msg_len;
      std::span<const uint8_t> d(buf_.data() + m * kSlot, std::min(full, kSlot));
      handleDatagram(i, from, d, full, now);
    }
    if (got < static_cast<int>(kBatch)) return;
  }
}

void UdpLoop::drainErrors(size_t i) {
  for (int k = 0; k < 64; ++k) {
    Addr to;
    alignas(cmsghdr) char ctrl[512];
    uint8_t scratch[64];
    iovec iov{scratch, sizeof scratch};
    msghdr m{};
    m.msg_name = &to.ss;
    m.msg_namelen = sizeof to.ss;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    if (::recvmsg(n_.udp[i].fd.get(), &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    to.len = m.msg_namelen;
    bool icmp = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
      }
    }
    if (!icmp) continue;
    auto it = sessions_[i].find(to);
    if (it != sessions_[i].end() && it->second->mode == wire::kModeDown && !it->second->stop) {
      it->second->stop = true;
      n_.log(Format("udp/%d: ICMP error from %s, download stopped", n_.udp[i].port,
                    to.text().c_str()));
    }
  }
}

void UdpLoop::expire() {
  const TimePoint now = Clock::now();
  for (auto& table : sessions_) {
    for (auto it = table.begin(); it != table.end();) {
      UdpSession& s = *it->second;
      // An upload of a group the node ended goes at once (a download's
      // sender stops by itself on the group's context).
      bool gone = s.mode == wire::kModeDown
                      ? s.done.load()
                      : now - s.lastSeen > (s.ended ? kLinger : n_.cfg.udpIdle) ||
                            (!s.ended && s.slot.ctx().Done());
      if (gone) {
        if (s.sender.joinable()) s.sender.join();
        if (s.mode == wire::kModeDown) s.slot.Record(s.sentBytes.load());
        if (s.mode == wire::kModeUp && !s.ended) s.slot.Record(s.bytes);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (now - lastPrune_ > seconds(10)) {
    limit_.prune(now);
    lastPrune_ = now;
  }
}

UdpLoop::~UdpLoop() {
  for (auto& table : sessions_) {
    for (auto& [addr, s] : table) {
      if (s->sender.joinable()) s->sender.join();
    }
  }
}

void UdpLoop::Run() {
  std::vector<pollfd> fds;
  for (auto& u : n_.udp) fds.push_back({u.fd.get(), POLLIN, 0});
  fds.push_back({n_.ctx.WakeFd(), POLLIN, 0});
  while (!n_.ctx.Done()) {
    int n = ::poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) break;
    if (fds.back().revents) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents & POLLERR) drainErrors(i);
      if (fds[i].revents & POLLIN) receive(i);
    }
    expire();
  }
  // Stop: senders see the cancelled context and end; the destructor joins them.
}

void Server::Impl::udpLoop() { UdpLoop(*this).Run(); }

UdpFeed::UdpFeed(Server::Impl& node) : loop_(std::make_unique<UdpLoop>(node)) {}
UdpFeed::~UdpFeed() = default;

void UdpFeed::Datagram(size_t port, const sockaddr* from, socklen_t len,
                       std::span<const uint8_t> d) {
  Addr a;
  a.len = std::min<socklen_t>(len, sizeof a.ss);
  std::memcpy(&a.ss, from, a.len);
  loop_->Handle(port, a, d, Clock::now());
}

void UdpFeed::Expire() { loop_->Expire(); }

}  // namespace velmora::node
