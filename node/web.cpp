// The node's web test interface: GET /pb/down streams a paced body, POST
// /pb/up counts and confirms a body. HTTP/1.1 with keep-alive; heads and
// bodies are bounded, and anything malformed gets a 4xx and a close.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "node/server_impl.h"

namespace velmora::node {
namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr uint64_t kMaxBody = 64ull << 20;

// Bytes read past a request head stay here for the body.
class Reader {
 public:
  explicit Reader(Stream& s) : s_(s), buf_(256 * 1024) {}

  // Reads one request head (through the blank line). Empty on a clean close
  // before any byte; an error text when too large or broken.
  enum class HeadResult { kOk, kClosed, kTooLarge, kError };
  HeadResult ReadHead(std::string& head) {
    for (;;) {
      std::string_view have(reinterpret_cast<const char*>(buf_.data() + pos_), len_ - pos_);
      if (auto e = have.find("\r\n\r\n"); e != std::string_view::npos) {
        if (e + 4 > kMaxHead) return HeadResult::kTooLarge;  // arrived whole, still too big
        head.assign(have.substr(0, e + 4));
        pos_ += e + 4;
        return HeadResult::kOk;
      }
      if (have.size() >= kMaxHead) return HeadResult::kTooLarge;
      compact();
      auto n = s_.Read(std::span<uint8_t>(buf_.data() + len_, buf_.size() - len_));
      if (!n.ok())
        return have.empty() && n.error().Is(kErrEOF) ? HeadResult::kClosed : HeadResult::kError;
      len_ += *n;
    }
  }

  // Consumes up to `want` body bytes (buffered first), returning how many.
  Expected<size_t> Body(uint64_t want) {
    if (pos_ < len_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(want, len_ - pos_));
      pos_ += n;
      return n;
    }
    pos_ = len_ = 0;
    size_t cap = static_cast<size_t>(std::min<uint64_t>(want, buf_.size()));
    auto n = s_.Read(std::span<uint8_t>(buf_.data(), cap));
    if (!n.ok()) return n.error();
    return *n;  // read straight through; nothing left over
  }

 private:
  void compact() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
  }
  Stream& s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

struct Request {
  std::string method, path, query;
  uint64_t contentLength = 0;
  bool hasLength = false;
  bool chunked = false;
  bool close = false;
  bool expectContinue = false;
  uint64_t testId = 0;  // t: the test's id (hex), never 0
};

std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseRequest(const std::string& head, Request& r) {
  size_t eol = head.find("\r\n");
  std::string_view line(head.data(), eol);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return false;
  r.method = std::string(line.substr(0, a));
  std::string_view target = line.substr(a + 1, b - a - 1);
  std::string_view version = line.substr(b + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (version == "HTTP/1.0") r.close = true;
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  size_t at = eol + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == at) break;
    std::string_view h(head.data() + at, e - at);
    at = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string name = lower(h.substr(0, colon));
    std::string_view value = trim(h.substr(colon + 1));
    if (name == "content-length") {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || p != value.data() + value.size()) return false;
      if (r.hasLength && v != r.contentLength) return false;
      r.contentLength = v;
      r.hasLength = true;
    } else if (name == "transfer-encoding") {
      r.chunked = true;
    } else if (name == "connection") {
      if (lower(value) == "close") r.close = true;
    } else if (name == "expect") {
      if (lower(value) == "100-continue") r.expectContinue = true;
    }
  }
  return true;
}

// The value of key in an a=1&b=2 query, if present.
std::optional<std::string_view> queryValue(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

template <class T>
std::optional<T> number(std::optional<std::string_view> v, int base = 10) {
  if (!v || v->empty()) return std::nullopt;
  T x{};
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), x, base);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return x;
}

const char* reasonOf(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// One connection of the web test interface: its reader and its answers.
class WebConn {
 public:
  WebConn(Server::Impl& srv, Stream& s, int observedPort, const std::string& peer, bool busy)
      : srv_(srv),
        s_(s),
        in_(s),
        port_(observedPort),
        peer_(peer),
        busy_(busy),
        nodeHeaders_(Format("X-Velmora-Port: %d\r\nX-Velmora-Node: %s\r\n", observedPort,
                            srv.cfg.id.c_str())) {}

  // Reads the next request and checks its path, method and test id. Nothing
  // when the connection ends: closed, or answered with an error.
  std::optional<Request> next() {
    std::string head;
    switch (in_.ReadHead(head)) {
      case Reader::HeadResult::kOk:
        break;
      case Reader::HeadResult::kTooLarge:
        return refuse(431);
      default:
        return std::nullopt;
    }
    Request req;
    if (!parseRequest(head, req)) return refuse(400);
    const bool down = req.path == "/pb/down", up = req.path == "/pb/up";
    if (!down && !up) return refuse(404);
    if ((down && req.method != "GET") || (up && req.method != "POST")) return refuse(405);
    auto testId = number<uint64_t>(queryValue(req.query, "t"), 16);
    if (!testId || *testId == 0) return refuse(400);
    req.testId = *testId;
    return req;
  }

  // GET /pb/down. Whether the connection stays open for another request.
  bool download(const Request& req) {
    auto ms = number<uint64_t>(queryValue(req.query, "ms"));
    auto kbps = queryValue(req.query, "kbps") ? number<uint32_t>(queryValue(req.query, "kbps"))
                                              : std::optional<uint32_t>(0);
    if (!ms || *ms == 0 || !kbps || req.hasLength || req.chunked) {
      return end(400);
    }
    if (busy_) return end(503, true);
    if (!srv_.groups.Admit(req.testId, peer_, Format("tcp/%d", port_), "down")) {
      return reply(503, "", true, req.close) && !req.close;
    }
    Slot slot(&srv_.groups);
    BindFor bound(s_, &slot.ctx(), &srv_.ctx);
    // Clamp in milliseconds first: a huge "ms" would overflow nanoseconds.
    const Duration dur =
        milliseconds(std::min<uint64_t>(*ms, static_cast<uint64_t>(WholeMs(srv_.cfg.maxTestDur))));
    sendPaced(dur, *kbps, slot);
    return false;
  }

  // POST /pb/up. Whether the connection stays open for another request.
  bool upload(const Request& req) {
    if (req.chunked || !req.hasLength) return end(411);
    if (req.contentLength > kMaxBody) return end(413);
    if (busy_ || !srv_.groups.Admit(req.testId, peer_, Format("tcp/%d", port_), "up")) {
      // The body is not wanted; close rather than read it.
      return end(503, true);
    }
    Slot slot(&srv_.groups);
    uint64_t got = 0;
    {
      BindFor bound(s_, &slot.ctx(), &srv_.ctx);
      if (!readBody(req, slot, &got)) return false;
    }
    slot.reset();
    const std::string body = Format("{\"bytes\":%llu}", static_cast<unsigned long long>(got));
    return reply(200, body, true, req.close) && !req.close;
  }

 private:
  bool write(const void* data, size_t n) {
    return s_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n)).ok();
  }

  bool reply(int code, const std::string& body, bool withNode, bool close) {
    std::string head =
        Format("HTTP/1.1 %d %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n", code,
               reasonOf(code), body.size());
    if (!body.empty()) head += "Content-Type: application/json\r\n";
    if (withNode) head += nodeHeaders_;
    if (close) head += "Connection: close\r\n";
    head += "\r\n" + body;
    s_.SetWriteDeadline(Clock::now() + seconds(10));
    return write(head.data(), head.size());
  }

  // Answers code with no body and closes: the connection ends (false).
  bool end(int code, bool withNode = false) {
    reply(code, "", withNode, true);
    return false;
  }
  std::optional<Request> refuse(int code) {
    end(code);
    return std::nullopt;
  }

  // An upload's body, counted as it comes (100 Continue first when asked).
  bool readBody(const Request& req, Slot& slot, uint64_t* got) {
    if (req.expectContinue && req.contentLength > 0) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!write(kContinue, sizeof kContinue - 1)) return false;
    }
    s_.SetReadDeadline(Clock::now() + seconds(60));
    while (*got < req.contentLength) {
      auto n = in_.Body(req.contentLength - *got);
      if (!n.ok()) return false;
      *got += *n;
      slot.Add(*n);
    }
    return true;
  }

  // The download's body: paced at kbps (0: as fast as it goes) for dur, then
  // the write side closed.
  void sendPaced(Duration dur, uint32_t kbps, Slot& slot) {
    // The body runs for a time, not a size: it ends when the connection
    // closes, which also spares the per-chunk framing.
    const std::string h =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
        "no-store\r\n" +
        nodeHeaders_ + "Connection: close\r\n\r\n";
    const TimePoint start = Clock::now(), end = start + dur;
    s_.SetWriteDeadline(end + seconds(5));
    if (!write(h.data(), h.size())) return;
    size_t chunk = kChunk;
    if (kbps > 0) chunk = std::clamp<size_t>(size_t(kbps) * 125 / 100, 1400, kChunk);
    wire::Pacer pacer(kbps, start);
    while (Clock::now() < end && !slot.ctx().Done()) {
      if (!write(srv_.payload.data(), chunk)) return;
      slot.Add(chunk);
      if (!pacer.Wait(static_cast<int64_t>(chunk), &slot.ctx(), end)) break;
    }
    (void)s_.CloseWrite();
  }

  Server::Impl& srv_;
  Stream& s_;
  Reader in_;
  const int port_;
  const std::string& peer_;
  const bool busy_;
  const std::string nodeHeaders_;
};

}  // namespace

void Server::Impl::web(Stream& s, int observedPort, const std::string& peer, TimePoint until,
                       bool busy) {
  WebConn conn(*this, s, observedPort, peer, busy);
  for (bool first = true;; first = false) {
    // A kept-alive connection gets as long for its next request as a new one.
    s.SetReadDeadline(first ? until : Clock::now() + cfg.handshakeTimeout);
    auto req = conn.next();
    if (!req) return;
    if (!(req->path == "/pb/down" ? conn.download(*req) : conn.upload(*req))) return;
  }
}

}  // namespace velmora::node
