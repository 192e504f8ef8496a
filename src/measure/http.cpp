// The HTTP session on libcurl: downloads are long GETs, uploads a stream of
// POSTs whose bodies the node confirms. Every connection goes to Host:Port of
// the options while the URL, Host header and TLS name carry the server name.
#include "measure/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/random.h"
#include "measure/sessions.h"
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
  return {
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
  if (took < milliseconds(250) && chunk * 2 <= ceiling && chunk * 2 <= kHttpPayload) return chunk * 2;
  if (took > seconds(1) && chunk > 16384) return chunk / 2;
  return chunk;
}

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The library's own product token, e.g. "libcurl/7.88.1".
std::string libraryToken() {
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// What one request needs from its callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  TimePoint started;
  Duration headerLimit{};
  bool gotHeaders = false;
  bool headerTimedOut = false;
  int observedPort = 0;
  std::string nodeId;
  // Download body accounting.
  Buckets* buckets = nullptr;
  TimePoint start;
  Duration stopAfter{};
  bool stoppedByUs = false;
  CURL* easy = nullptr;
  // Small bodies (upload answers).
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  x->gotHeaders = true;
  auto value = [&](std::string_view name) -> std::optional<std::string_view> {
    if (line.size() <= name.size() + 1) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    }
    if (line[name.size()] != ':') return std::nullopt;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  };
  if (auto v = value("x-velmora-port"); v && x->observedPort == 0) {
    int port = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
    if (ec == std::errc() && ptr == v->data() + v->size()) x->observedPort = port;
  }
  if (auto v = value("x-velmora-node"); v && x->nodeId.empty()) x->nodeId = std::string(*v);
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (x->buckets != nullptr) {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return len;  // an error page is not test traffic
    TimePoint now = Clock::now();
    x->buckets->Add(x->start, now, static_cast<int64_t>(len));
    if (now - x->start > x->stopAfter) {
      x->stoppedByUs = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (x->body.size() < 4096) x->body.append(data, std::min(len, 4096 - x->body.size()));
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(p);
  if (x->ctx != nullptr && x->ctx->Done()) return 1;
  if (!x->gotHeaders && Clock::now() - x->started > x->headerLimit) {
    x->headerTimedOut = true;
    return 1;
  }
  return 0;
}

CURLcode addTrustAnchors(CURL*, void* sslctx, void* p) {
  const auto* file = static_cast<const std::string*>(p);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The one conversion point for libcurl failures.
Error fromCurl(CURLcode rc, const char* errbuf, CURL* easy, const Exchange& x) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && x.ctx != nullptr && x.ctx->Done()) {
    return Error::Wrap("http", x.ctx->Err());
  }
  if (x.headerTimedOut) {
    return Error::WithCause("http: timeout awaiting response headers", Error::Timeout());
  }
  std::string text = "http: ";
  text += (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(rc);
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WithCause(text, Error::Timeout());
  if (osErr != 0) return Error::WithCause(text, Error::FromErrno("", static_cast<int>(osErr)));
  return Error::New(text);
}

// One client per stream: a keep-alive connection to Host:Port of the options.
class Client {
 public:
  Client(const Options& o, const std::string& urlHost) : o_(o) {
    globalInit();
    easy_.reset(curl_easy_init());
    CURL* c = easy_.get();
    connectTo_ = JoinHostPort(urlHost, o.Port) + ":" + JoinHostPort(o.Host, o.Port);
    connect_.reset(curl_slist_append(nullptr, connectTo_.c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_.get());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(WholeMs(o.Timeout)));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    // Large reads and sends, like the framed session's.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    if (o.TLS) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
      if (!o.TLS->caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &o.TLS->caFile);
      }
    }
  }

  // Runs one request. headers: the set's lines; body: for POST (may be empty).
  Status Do(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
            const uint8_t* body, size_t bodyLen, bool post, Duration limit, Exchange& x,
            long* code) {
    CURL* c = easy_.get();
    SlistPtr list;
    bool hasUa = false;
    for (const auto& h : headers) {
      list.reset(curl_slist_append(list.release(), h.c_str()));
      hasUa |= h.rfind("User-Agent:", 0) == 0;
    }
    // No 100-continue round trip before each chunk.
    list.reset(curl_slist_append(list.release(), "Expect:"));
    const std::string token = libraryToken();
    curl_easy_setopt(c, CURLOPT_USERAGENT, hasUa ? nullptr : token.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? reinterpret_cast<const char*>(body) : "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLen));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(WholeMs(limit))));
    x.ctx = &ctx;
    x.easy = c;
    x.started = Clock::now();
    x.headerLimit = o_.Timeout + seconds(5);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    errbuf_[0] = '\0';
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, code);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_WRITE_ERROR && x.stoppedByUs) return Status::Ok();
    if (rc != CURLE_OK) return fromCurl(rc, errbuf_, c, x);
    return Status::Ok();
  }

 private:
  const Options& o_;
  CurlPtr easy_;
  std::string connectTo_;
  SlistPtr connect_;
  char errbuf_[CURL_ERROR_SIZE] = {};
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
                           const std::vector<uint8_t>& payload, uint32_t rateKbps,
                           TimePoint start, Duration dur, Buckets& b) {
  UploadOutcome out;
  auto [chunk, ceiling] = chunkStart(rateKbps);
  wire::Pacer pacer(rateKbps, Clock::now());
  const TimePoint end = start + dur;
  while (Clock::now() < end) {
    pacer.Wait(static_cast<int64_t>(chunk));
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
    }
    if (code == 503) {
      if (out.confirmed == 0) {
        out.err = Error::New("measure: 节点忙");
        out.busy = true;
      }
      return out;
    }
    if (code != 200 || bytes < 0) {
      if (out.confirmed == 0) out.err = Error::New(Format("measure: 节点返回 HTTP %ld", code));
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

}  // namespace

Result throughputHTTP(const Context& ctx, const Options& in) {
  Options o = in;
  o.Dur = std::min<Duration>(o.Dur, kHttpMaxDur);
  Result r = startResult(o);
  r.Proto = "tcp";
  const bool up = o.Dir == "up";
  const bool tool = o.Headers == "tool";
  const std::string scheme = o.TLS ? "https" : "http";
  const std::string urlHost = o.TLS ? o.TLS->serverName : o.Host;
  const std::string base = scheme + "://" + webAuthority(scheme, urlHost, o.Port);
  const std::string id = hexId(o.TestID);
  Shared shared;
  std::vector<uint8_t> payload;

  if (up) {
    Client client(o, urlHost);
    Exchange x;
    long code = 0;
    Status st = client.Do(ctx, base + "/pb/up?t=" + id, headerSet(tool, base, false), nullptr, 0,
                          true, o.Timeout + seconds(15), x, &code);
    if (!st) {
      failResult(r, st.error());
      return r;
    }
    shared.Seen(x);
    if (code == 503) {
      r.Reach = kReachOK;
      r.Err = "节点忙";
      r.busy = true;
      return r;
    }
    if (code != 200) {
      Error e = Error::New(Format("measure: 节点拒绝了上行测试（HTTP %ld）", code));
      failResult(r, e);
      return r;
    }
    payload.resize(kHttpPayload);
    (void)CryptoRandom(payload);
  }

  Buckets buckets(o.Dur);
  const TimePoint start = Clock::now();
  auto progress = watchProgress(buckets, start, o.Dur, o.OnProgress);
  std::vector<std::thread> tasks;
  for (int i = 0; i < o.Streams; ++i) {
    tasks.emplace_back([&] {
      Client client(o, urlHost);
      if (!up) {
        std::string url = Format("%s/pb/down?ms=%lld&t=%s", base.c_str(),
                                 static_cast<long long>(WholeMs(o.Dur)), id.c_str());
        if (o.RateKbps != 0) url += Format("&kbps=%u", o.RateKbps);
        Exchange x;
        x.buckets = &buckets;
        x.start = start;
        x.stopAfter = o.Dur + seconds(2);
        long code = 0;
        Status st = client.Do(ctx, url, headerSet(tool, base, false), nullptr, 0, false,
                              o.Dur + o.Timeout + seconds(15), x, &code);
        if (!st) {
          shared.Record(st.error(), false);
          return;
        }
        shared.Seen(x);
        if (code != 200) {
          shared.Record(Error::New(Format("measure: 节点返回 HTTP %ld", code)), code == 503);
        }
        return;
      }
      UploadOutcome u = uploadStream(ctx, client, base + "/pb/up?t=" + id,
                                     headerSet(tool, base, true), payload, o.RateKbps, start,
                                     o.Dur, buckets);
      std::lock_guard<std::mutex> l(shared.mu);
      shared.confirmed += u.confirmed;
      shared.lastDone = std::max(shared.lastDone, u.last);
      if (u.err && !shared.firstErr) shared.firstErr = u.err;
      shared.busy |= u.busy;
    });
  }
  for (auto& t : tasks) t.join();
  if (progress) progress->Stop();

  const int64_t counted = up ? shared.confirmed : buckets.Total();
  if (counted == 0) {
    if (shared.busy) {
      r.Reach = kReachOK;
      r.Err = shared.firstErr ? shared.firstErr->text() : "节点忙";
      r.busy = true;
      return r;
    }
    if (shared.firstErr) {
      failResult(r, *shared.firstErr);
      return r;
    }
  }
  r.Reach = kReachOK;
  r.ObservedPort = shared.observedPort;
  r.NodeID = shared.nodeId;
  Duration dur = o.Dur;
  if (up && shared.lastDone > Duration::zero() && shared.lastDone < o.Dur) dur = shared.lastDone;
  r.Bytes = counted;
  if (dur > Duration::zero()) r.Mbps = static_cast<double>(counted) * 8 / Seconds(dur) / 1e6;
  r.Samples = toSamples(buckets, Clock::now() - start);
  return r;
}

}  // namespace velmora::measure::detail
