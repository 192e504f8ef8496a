// The HTTP session on libcurl: downloads are long GETs, uploads a stream of
// POSTs whose bodies the node confirms. Every connection goes to Host:Port of
// the options while the URL, Host header and TLS name carry the server name.
#include "measure/http.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "measure/sessions.h"
#include "tls/random.h"
#include "tls/tls.h"
#include "transfer/curl.h"
#include "wire/wire.h"

namespace velmora::measure::detail {

std::string webAuthority(const std::string& scheme, const std::string& host, int port) {
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  return JoinHostPort(host, port);
}

std::vector<std::string> headerSet(bool tool, const std::string& baseUrl, bool uploadChunk) {
  if (tool) {
    std::vector<std::string> h = {"X-Velmora-Client: velmora"};
    if (uploadChunk) h.push_back("Content-Type: application/octet-stream");
    return h;
  }
  // The user agent is one header split over two literals.
  return {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/140.0.0.0 Safari/537.36",
      "Accept: */*",
      "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8",
      "Accept-Encoding: gzip, deflate",
      "Origin: " + baseUrl,
      "Referer: " + baseUrl + "/pb/t80",
      "X-Velmora-Client: velmora-web80",
  };
}

void spread(Buckets& b, Duration from, Duration to, int64_t bytes) {
  double a = static_cast<double>(from.count()) / 1e8;
  double e = static_cast<double>(to.count()) / 1e8;
  if (a >= e) e = a + 0.001;
  for (int64_t i = static_cast<int64_t>(a); static_cast<double>(i) < e; ++i) {
    double overlap = std::min(e, static_cast<double>(i + 1)) - std::max(a, static_cast<double>(i));
    if (i >= 0 && static_cast<size_t>(i) < b.size()) {
      b.AddAt(i * 100, static_cast<int64_t>(static_cast<double>(bytes) * overlap / (e - a)));
    }
  }
}

Chunking chunkStart(uint32_t rateKbps) {
  if (rateKbps == 0) return {262144, kHttpPayload};
  size_t ceiling = std::max<size_t>(size_t(rateKbps) * 125 / 4, 16384);
  return {std::min<size_t>(ceiling, 262144), ceiling};
}

size_t nextChunk(size_t chunk, size_t ceiling, Duration took) {
  if (took < milliseconds(250) && chunk * 2 <= ceiling && chunk * 2 <= kHttpPayload)
    return chunk * 2;
  if (took > seconds(1) && chunk > 16384) return chunk / 2;
  return chunk;
}

namespace {

// What one request of the session needs from its callbacks.
struct Exchange {
  int observedPort = 0;
  std::string nodeId;
  long code = 0;  // of the latest status line
  // Download body accounting.
  Buckets* buckets = nullptr;
  TimePoint start;
  Duration stopAfter{};
  // Small bodies (upload answers).
  std::string body;
};

// An error status from the node's web interface: the node's answer, not the path's.
Error nodeStatusError(std::string text) {
  return Error::WithCause(std::move(text), ErrNodeRefused);
}

void onHeader(Exchange* x, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
    }
    x->code = code;
    return;
  }
  auto value = [&](std::string_view name) -> std::optional<std::string_view> {
    if (line.size() <= name.size() + 1) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    }
    if (line[name.size()] != ':') return std::nullopt;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    return v;
  };
  if (auto v = value("x-velmora-port"); v && x->observedPort == 0) {
    int port = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
    if (ec == std::errc() && ptr == v->data() + v->size() && port > 0 && port <= 65535) {
      x->observedPort = port;
    }
  }
  // The peer's text: bounded, clean UTF-8, no control bytes.
  if (auto v = value("x-velmora-node"); v && x->nodeId.empty())
    x->nodeId = PeerText(Utf8Prefix(*v, 64));
}

// false stops the download once its planned time (plus grace) is over.
bool onBody(Exchange* x, std::string_view data) {
  if (x->buckets != nullptr) {
    if (x->code != 200) return true;  // an error page is not test traffic
    TimePoint now = Clock::now();
    x->buckets->Add(x->start, now, static_cast<int64_t>(data.size()));
    return now - x->start <= x->stopAfter;
  }
  if (x->body.size() < 4096)
    x->body.append(data.data(), std::min(data.size(), 4096 - x->body.size()));
  return true;
}

// One client per stream: a keep-alive connection to Host:Port of the options.
class Client {
 public:
  Client(const Options& o, const std::string& urlHost) : o_(o), c_(setup(o, urlHost)) {}

  // Runs one request. headers: the set's lines; body: for POST (may be empty).
  Status Do(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
            const uint8_t* body, size_t bodyLen, bool post, Duration limit, Exchange& x,
            long* code) {
    transfer::Request req;
    req.url = url;
    req.post = post;
    if (body != nullptr) req.body = std::string_view(reinterpret_cast<const char*>(body), bodyLen);
    req.headers = headers;
    req.limit = limit;
    req.headerLimit = o_.Timeout + seconds(5);
    req.onHeader = [&x](std::string_view line) { onHeader(&x, line); };
    req.onBody = [&x](std::string_view data) { return onBody(&x, data); };
    auto reply = c_.Do(ctx, req);
    if (!reply) return reply.error();
    *code = reply->code;
    return Status::Ok();
  }

 private:
  static transfer::Setup setup(const Options& o, const std::string& urlHost) {
    transfer::Setup s;
    s.connectTo = JoinHostPort(urlHost, o.Port) + ":" + JoinHostPort(o.Host, o.Port);
    s.connectTimeout = o.Timeout;
    s.bigBuffers = true;  // large reads and sends, like the framed session's
    if (o.TLS) {
      s.caFile = o.TLS->caFile;
      s.verifyName = o.TLS->verifyName;
    }
    return s;
  }

  const Options& o_;
  transfer::Client c_;
};

// What the streams of one test share, under one lock.
struct Shared {
  std::mutex mu;
  std::optional<Error> firstErr;  // guarded by mu
  bool busy = false;              // guarded by mu
  int observedPort = 0;           // guarded by mu
  std::string nodeId;             // guarded by mu
  int64_t confirmed = 0;          // guarded by mu
  Duration lastDone{};            // guarded by mu

  void Record(const Error& e, bool isBusy) {
    std::lock_guard<std::mutex> l(mu);
    if (!firstErr) firstErr = e;
    busy |= isBusy;
  }
  void Seen(const Exchange& x) {
    std::lock_guard<std::mutex> l(mu);
    if (observedPort == 0 && x.observedPort != 0) observedPort = x.observedPort;
    if (nodeId.empty()) nodeId = x.nodeId;
  }
};

struct UploadOutcome {
  int64_t confirmed = 0;
  Duration last{};
  bool busy = false;
  std::optional<Error> err;
};

UploadOutcome uploadStream(const Context& ctx, Client& client, const std::string& url,
                           const std::vector<std::string>& headers,
                           const std::vector<uint8_t>& payload, uint32_t rateKbps, TimePoint start,
                           Duration dur, Buckets& b) {
  UploadOutcome out;
  auto [chunk, ceiling] = chunkStart(rateKbps);
  wire::Pacer pacer(rateKbps, Clock::now());
  const TimePoint end = start + dur;
  while (Clock::now() < end) {
    (void)pacer.Wait(static_cast<int64_t>(chunk), &ctx, end);  // a cancel fails the request below
    if (Clock::now() >= end) break;
    TimePoint t0 = Clock::now();
    Exchange x;
    long code = 0;
    Status st = client.Do(ctx, url, headers, payload.data(), chunk, true, end - t0, x, &code);
    if (!st) {
      if (out.confirmed == 0 && Clock::now() < end) out.err = st.error();
      return out;
    }
    int64_t bytes = -1;
    auto j = nlohmann::json::parse(x.body, nullptr, false);
    if (j.is_object() && j.contains("bytes") && j["bytes"].is_number_integer()) {
      bytes = j["bytes"].get<int64_t>();
      // The node cannot have taken more than this request carried.
      bytes = std::min<int64_t>(bytes, static_cast<int64_t>(chunk));
    }
    if (code == 503) {
      if (out.confirmed == 0) {
        out.err = Error::New("measure: 节点忙");
        out.busy = true;
      }
      return out;
    }
    if (code != 200 || bytes < 0) {
      if (out.confirmed == 0) out.err = nodeStatusError(Format("measure: 节点返回 HTTP %ld", code));
      return out;
    }
    TimePoint t1 = Clock::now();
    out.last = t1 - start;
    spread(b, t0 - start, t1 - start, bytes);
    chunk = nextChunk(chunk, ceiling, t1 - t0);
    out.confirmed += bytes;
  }
  return out;
}

std::string hexId(uint64_t id) { return Format("%llx", static_cast<unsigned long long>(id)); }

// One HTTP test, either direction: the node's address as URLs see it, the
// state the streams share and the one set of buckets they count into.
class HttpRun {
 public:
  HttpRun(const Context& ctx, const Options& o)
      : ctx(ctx),
        o(o),
        tool(o.Headers == "tool"),
        urlHost(o.TLS ? o.TLS->serverName : o.Host),
        base(std::string(o.TLS ? "https" : "http") + "://" +
             webAuthority(o.TLS ? "https" : "http", urlHost, o.Port)),
        id(hexId(o.TestID)),
        buckets(o.Dur) {}

  // Runs stream on o.Streams threads, each with a client of its own, with
  // live progress from now on; returns when every stream has ended.
  void RunStreams(const std::function<void(Client&)>& stream) {
    start = Clock::now();
    auto progress = watchProgress(buckets, start, o.Dur, o.OnProgress);
    std::vector<std::thread> tasks;
    for (int i = 0; i < o.Streams; ++i) {
      tasks.emplace_back([&] {
        Client client(o, urlHost);
        stream(client);
      });
    }
    for (auto& t : tasks) t.join();
    if (progress) progress->Stop();
  }

  // r from `counted` bytes over dur; when nothing was counted, the node's
  // busy answer or the first failure instead.
  Result Finish(Result r, int64_t counted, Duration dur) {
    if (counted == 0) {
      if (shared.busy) {
        r.Reach = Reach::kOk;
        r.Err = shared.firstErr ? shared.firstErr->text() : "节点忙";
        r.busy = true;
        return r;
      }
      if (shared.firstErr) {
        failResult(r, *shared.firstErr);
        return r;
      }
    }
    r.Reach = Reach::kOk;
    r.ObservedPort = shared.observedPort;
    r.NodeID = shared.nodeId;
    r.Bytes = counted;
    if (dur > Duration::zero()) r.Mbps = static_cast<double>(counted) * 8 / Seconds(dur) / 1e6;
    r.Samples = toSamples(buckets, Clock::now() - start);
    return r;
  }

  const Context& ctx;
  const Options& o;
  const bool tool;
  const std::string urlHost, base, id;
  Shared shared;
  Buckets buckets;
  TimePoint start;
};

// Download: long GETs, one per stream, counted as the body arrives.
Result httpDownload(HttpRun& run, Result r) {
  const Options& o = run.o;
  run.RunStreams([&](Client& client) {
    std::string url = Format("%s/pb/down?ms=%lld&t=%s", run.base.c_str(),
                             static_cast<long long>(WholeMs(o.Dur)), run.id.c_str());
    if (o.RateKbps != 0) url += Format("&kbps=%u", o.RateKbps);
    Exchange x;
    x.buckets = &run.buckets;
    x.start = run.start;
    x.stopAfter = o.Dur + seconds(2);
    long code = 0;
    Status st = client.Do(run.ctx, url, headerSet(run.tool, run.base, false), nullptr, 0, false,
                          o.Dur + o.Timeout + seconds(15), x, &code);
    if (!st) {
      run.shared.Record(st.error(), false);
      return;
    }
    run.shared.Seen(x);
    if (code != 200) {
      run.shared.Record(nodeStatusError(Format("measure: 节点返回 HTTP %ld", code)), code == 503);
    }
  });
  return run.Finish(std::move(r), run.buckets.Total(), o.Dur);
}

// Upload: a first request asks whether the node takes the test, then every
// stream posts chunks the node confirms; only confirmed bytes count.
Result httpUpload(HttpRun& run, Result r) {
  const Options& o = run.o;
  {
    Client client(o, run.urlHost);
    Exchange x;
    long code = 0;
    Status st =
        client.Do(run.ctx, run.base + "/pb/up?t=" + run.id, headerSet(run.tool, run.base, false),
                  nullptr, 0, true, o.Timeout + seconds(15), x, &code);
    if (!st) {
      failResult(r, st.error());
      return r;
    }
    run.shared.Seen(x);
    if (code == 503) {
      r.Reach = Reach::kOk;
      r.Err = "节点忙";
      r.busy = true;
      return r;
    }
    if (code != 200) {
      Error e = nodeStatusError(Format("measure: 节点拒绝了上行测试（HTTP %ld）", code));
      failResult(r, e);
      return r;
    }
  }
  std::vector<uint8_t> payload(kHttpPayload);
  (void)CryptoRandom(payload);

  run.RunStreams([&](Client& client) {
    UploadOutcome u = uploadStream(run.ctx, client, run.base + "/pb/up?t=" + run.id,
                                   headerSet(run.tool, run.base, true), payload, o.RateKbps,
                                   run.start, o.Dur, run.buckets);
    std::lock_guard<std::mutex> l(run.shared.mu);
    run.shared.confirmed += u.confirmed;
    run.shared.lastDone = std::max(run.shared.lastDone, u.last);
    if (u.err && !run.shared.firstErr) run.shared.firstErr = u.err;
    run.shared.busy |= u.busy;
  });
  Duration dur = o.Dur;
  const Duration lastDone = run.shared.lastDone;
  if (lastDone > Duration::zero() && lastDone < o.Dur) dur = lastDone;
  return run.Finish(std::move(r), run.shared.confirmed, dur);
}

}  // namespace

Result throughputHTTP(const Context& ctx, const Options& in) {
  Options o = in;
  o.Dur = std::min<Duration>(o.Dur, kHttpMaxDur);
  Result r = startResult(o);
  r.Proto = "tcp";
  HttpRun run(ctx, o);
  const TimePoint began = Clock::now();
  r = o.Dir == "up" ? httpUpload(run, std::move(r)) : httpDownload(run, std::move(r));
  r.Interrupted = ctx.Done() && Clock::now() - began < o.Dur;
  return r;
}

}  // namespace velmora::measure::detail
