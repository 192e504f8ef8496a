/*
 * Performs HTTP requests one after another on a libcurl easy handle that is kept between them, so
 * a connection can be reused. The constructor sets what holds for the whole client; Do sets what
 * belongs to one request, so nothing carries over from the previous one, and then runs the
 * transfer. During it the callbacks share one Exchange on Do's stack, where they note why they
 * stopped it, since libcurl's result code alone does not tell. Do turns those notes and the code
 * into a Reply or an Error.
 */
#include "transfer/curl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "transfer/curl_lib.h"

namespace velmora::transfer {

namespace {

bool canGunzip() {
  static const bool yes =
      (detail::curl().version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
  return yes;
}

#ifdef _WIN32
constexpr long kSystemRootsOption = CURLSSLOPT_NATIVE_CA;
#else
constexpr long kSystemRootsOption = 0;
#endif

}  // namespace

void Deleter::operator()(CURL* c) const { detail::curl().easy_cleanup(c); }
void Deleter::operator()(curl_slist* l) const { detail::curl().slist_free_all(l); }

// libcurl's global set-up must come before the first easy handle; call_once keeps clients created
// on several threads from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { detail::curl().global_init(CURL_GLOBAL_DEFAULT); });
}

std::string LibraryToken() {
  return std::string("libcurl/") + detail::curl().version_info(CURLVERSION_NOW)->version;
}

// Prefers the detailed text in errbuf to the generic one for rc. A timeout is tested before the OS
// error, so it carries Error::Timeout() as its cause even when an errno was recorded too.
Error fromCurl(CURLcode rc, const char* errbuf, CURL* easy) {
  std::string text = "http: ";
  text += (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : detail::curl().easy_strerror(rc);
  long osErr = 0;
  if (easy != nullptr) detail::curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WithCause(text, Error::Timeout());
  if (osErr != 0) return Error::WithCause(text, Error::FromErrno("", static_cast<int>(osErr)));
  return Error::New(text);
}

std::string ReasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

// What one exchange's callbacks share.
struct Exchange {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  TimePoint started;
  // Set by the first header line of any response, a redirect's included; from then on headerLimit
  // no longer applies.
  bool gotHeaders = false;
  bool headerTimedOut = false;
  bool tooSlow = false;
  // (time, bytes moved both ways) at most every 100 ms, back to the first
  // sample at least lowSpeedTime old.
  std::deque<std::pair<TimePoint, curl_off_t>> moved;
  bool stopped = false;
  std::string statusLine;  // the last "HTTP/..." line, trimmed
};

// libcurl passes one header line at a time, without a terminating NUL, and any return value other
// than len aborts the transfer. Each status line replaces the last, so after redirects the final
// response's remains: "HTTP/1.1 200 OK\r\n" is kept as "HTTP/1.1 200 OK".
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  x->gotHeaders = true;
  if (line.rfind("HTTP/", 0) == 0) {
    std::string_view s = line;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
      s.remove_suffix(1);
    x->statusLine = std::string(s);
  }
  if (x->req->onHeader) x->req->onHeader(line);
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  // Without an onBody the data is dropped. A false from it ends the transfer as a write error,
  // which Do turns back into success by way of stopped.
  if (x->req->onBody && !x->req->onBody(std::string_view(data, len))) {
    x->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// A nonzero return aborts the transfer. libcurl also calls this about once a second while nothing
// moves, so cancellation, the header limit and the speed limit work on a silent connection too.
int onProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(p);
  if (x->ctx != nullptr && x->ctx->Done()) return 1;
  const TimePoint now = Clock::now();
  if (!x->gotHeaders && x->req->headerLimit > Duration::zero() &&
      now - x->started > x->req->headerLimit) {
    x->headerTimedOut = true;
    return 1;
  }
  const Duration window = x->req->lowSpeedTime;
  if (x->req->lowSpeedBytes > 0 && window > Duration::zero()) {
    // Fewer than lowSpeedBytes a second over the last `window`: give up.
    const curl_off_t total = dlnow + ulnow;
    if (x->moved.empty() || now - x->moved.back().first >= milliseconds(100)) {
      x->moved.push_back({now, total});
    } else {
      // Only the byte count is refreshed. Moving the time as well would let frequent calls
      // postpone the next sample again and again.
      x->moved.back().second = total;
    }
    while (x->moved.size() > 1 && now - x->moved[1].first >= window) x->moved.pop_front();
    // After the trimming above, the front is the newest sample at least a window old, if there is
    // one. With a 10 s window and samples at 0.0 and 0.1 s, a call at 10.1 s drops the first and
    // measures from the second.
    const auto& [then, before] = x->moved.front();
    if (now - x->started >= window && now - then >= window) {
      const double secs = std::chrono::duration<double>(now - then).count();
      // The real span is used, as it can exceed the window. At 1000 bytes a second, a span of 10 s
      // needs 10000 bytes: 9000 aborts, 10000 passes. A span of 12 s needs 12000.
      if (static_cast<double>(total - before) < static_cast<double>(x->req->lowSpeedBytes) * secs) {
        x->tooSlow = true;
        return 1;
      }
    }
  }
  return 0;
}

// The client's own TLS settings on each new context: the extra trust
// anchors, and the name the certificate must carry when it is not the URL's.
CURLcode prepareTls(CURL*, void* sslctx, void* p) {
  // p is the client's setup_. The anchors are added to the store libcurl has already set up, and
  // the required name is inherited by sessions made from ctx, so it applies to redirect targets as
  // well.
  const auto* s = static_cast<const Setup*>(p);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!s->caFile.empty() &&
      X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), s->caFile.c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (!s->verifyName.empty()) {
    X509_VERIFY_PARAM* vp = SSL_CTX_get0_param(ctx);
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s->verifyName.c_str());
    int ok = 0;
    if (ip) {
      ok = X509_VERIFY_PARAM_set1_ip(vp, ASN1_STRING_get0_data(ip), ASN1_STRING_length(ip));
      ASN1_OCTET_STRING_free(ip);
    } else {
      ok = X509_VERIFY_PARAM_set1_host(vp, s->verifyName.c_str(), 0);
    }
    if (ok != 1) return CURLE_SSL_CONNECT_ERROR;
  }
  return CURLE_OK;
}

// "404 Not Found" from the status line "HTTP/1.1 404 Not Found"; the reason
// from our own table when the line has none (HTTP/2).
std::string statusText(const std::string& line, long code) {
  std::string rest;
  if (auto sp = line.find(' '); sp != std::string::npos) rest = line.substr(sp + 1);
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found", which has text after its space and is
  // returned. "HTTP/2 404" leaves only "404", so the reason comes from the table; a code the table
  // lacks gives the bare number.
  if (auto sp = rest.find(' '); sp != std::string::npos && sp + 1 < rest.size()) return rest;
  std::string reason = ReasonPhrase(code);
  return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

}  // namespace

Client::Client(const Setup& s) : setup_(s) {
  GlobalInit();
  easy_.reset(detail::curl().easy_init());
  CURL* c = easy_.get();
  if (!setup_.connectTo.empty()) {
    // libcurl does not copy the list, so connect_ has to live as long as the handle uses it.
    connect_.reset(detail::curl().slist_append(nullptr, setup_.connectTo.c_str()));
    detail::curl().easy_setopt(c, CURLOPT_CONNECT_TO, connect_.get());
  }
  detail::curl().easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // At least 1, because 0 would select libcurl's own default of 300 seconds.
  detail::curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             std::max<long>(1, static_cast<long>(WholeMs(setup_.connectTimeout))));
  detail::curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  detail::curl().easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  detail::curl().easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  if (setup_.bigBuffers) {
    detail::curl().easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    detail::curl().easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  }
  // The handle keeps the addresses of errbuf_ and, further down, setup_, so both must stay in
  // place while it is in use.
  detail::curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
  detail::curl().easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
  detail::curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  detail::curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl never calls onProgress, and cancellation and both limits there would stop
  // working.
  detail::curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  detail::curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  detail::curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  detail::curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  detail::curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // A separate verify name: the chain check requires it (prepareTls), in
  // place of libcurl's check against the URL's host.
  detail::curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, setup_.verifyName.empty() ? 2L : 0L);
  detail::curl().easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // Trust what the system trusts: the distribution's CA bundle, which libcurl
  // finds by itself, or the Windows ROOT store, which it must be told to read.
  if (kSystemRootsOption != 0)
    detail::curl().easy_setopt(c, CURLOPT_SSL_OPTIONS, kSystemRootsOption);
  if (!setup_.caFile.empty() || !setup_.verifyName.empty()) {
    detail::curl().easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, prepareTls);
    detail::curl().easy_setopt(c, CURLOPT_SSL_CTX_DATA, &setup_);
  }
}

Expected<Reply> Client::Do(const Context& ctx, const Request& req) {
  CURL* c = easy_.get();
  if (c == nullptr) return Error::New("http: cannot start the HTTP client");
  SlistPtr list;
  bool hasUa = false;
  for (const auto& h : req.headers) {
    // slist_append returns the head of the extended list, usually the same pointer. Releasing it
    // first keeps reset from freeing the list it is about to hold.
    list.reset(detail::curl().slist_append(list.release(), h.c_str()));
    hasUa |= h.rfind("User-Agent:", 0) == 0;
  }
  // No 100-continue round trip before a body.
  list.reset(detail::curl().slist_append(list.release(), "Expect:"));
  const std::string token = LibraryToken();
  detail::curl().easy_setopt(c, CURLOPT_USERAGENT, hasUa ? nullptr : token.c_str());
  detail::curl().easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  detail::curl().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  if (req.post) {
    detail::curl().easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied, so it must stay valid until easy_perform returns. A null pointer
    // would make libcurl ask a read callback for the data, hence "" for an empty body; the
    // explicit size lets the body contain NUL bytes.
    detail::curl().easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    detail::curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(req.body.size()));
  } else {
    detail::curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (req.maxRedirects > 0) {
    const bool https = req.url.size() >= 8 && (req.url.compare(0, 8, "https://") == 0 ||
                                               req.url.compare(0, 8, "HTTPS://") == 0);
    detail::curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    detail::curl().easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    detail::curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    // By default libcurl turns a POST into a GET on 301 and 302; these flags keep it a POST. A 303
    // is not included and still becomes a GET.
    detail::curl().easy_setopt(c, CURLOPT_POSTREDIR,
                               static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  } else {
    detail::curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Only a libcurl built with zlib can unpack gzip: another one asks for the
  // plain body rather than fail on the answer.
  detail::curl().easy_setopt(c, CURLOPT_ACCEPT_ENCODING,
                             req.acceptGzip && canGunzip() ? "gzip" : nullptr);
  // 0 means no limit to libcurl, so a positive limit is raised to at least 1 ms.
  long limitMs =
      req.limit > Duration::zero() ? std::max<long>(1, static_cast<long>(WholeMs(req.limit))) : 0;
  detail::curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
  Exchange x;
  x.ctx = &ctx;
  x.req = &req;
  x.started = Clock::now();
  detail::curl().easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  detail::curl().easy_setopt(c, CURLOPT_HEADERDATA, &x);
  detail::curl().easy_setopt(c, CURLOPT_WRITEDATA, &x);
  errbuf_[0] = '\0';
  CURLcode rc = detail::curl().easy_perform(c);
  Reply reply;
  detail::curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.code);
  // The handle outlives list, so it must not keep a pointer to it.
  detail::curl().easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // Both conditions count: a write error can have other causes, and only stopped shows that onBody
  // asked for the end.
  if (rc == CURLE_WRITE_ERROR && x.stopped) {
    reply.stopped = true;
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    // Every abort from onProgress arrives as the same code, so the reason is looked up in turn:
    // the caller's context, then the speed limit, then the header limit. What remains is libcurl's
    // own failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Error::Wrap("http", ctx.Err());
    if (x.tooSlow) {
      return Error::WithCause(
          Format("http: fewer than %ld bytes a second moved for %lld s", req.lowSpeedBytes,
                 static_cast<long long>(WholeMs(req.lowSpeedTime) / 1000)),
          Error::Timeout());
    }
    if (x.headerTimedOut) {
      return Error::WithCause("http: timeout awaiting response headers", Error::Timeout());
    }
    return fromCurl(rc, errbuf_, c);
  }
  reply.status = statusText(x.statusLine, reply.code);
  return reply;
}

}  // namespace velmora::transfer
