// The center's HTTP transport on libmicrohttpd: an epoll thread pool, caps on
// connections (in all and per client address), idle time-outs, a deadline for
// the request head, bounded request bodies, optional TLS, and one log line per
// request. Handlers see a Request record and return a
// Response record; sockets never leave this file.
//
// Each event thread serves many connections, so nothing that can wait runs
// on it: a request the quick handler leaves unanswered is parked (its
// connection suspended) and handled on a pool of its own, and the event
// threads go on serving the others. A post waiting for its commit to reach
// the disk then holds up no listing.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace velmora::center {

struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string path;                            // percent-decoded path, no query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string clientIp;
  bool tls = false;
  bool tooLarge = false;  // the announced body exceeds the limit; body is empty
  // Turns true when the server stops and requests in progress should end
  // (long work checks it); never null for a request of the server.
  const std::atomic<bool>* stopping = nullptr;

  // The header value, or "" when absent.
  const std::string& header(const std::string& lowerName) const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> shared;  // when set: the body, sent without a copy
  int fileFd = -1;                            // when >= 0: the body is this open file (taken over)
  uint64_t fileSize = 0;
  std::string logPath;  // what the log shows instead of the path (secrets)
};

using Handler = std::function<Response(const Request&)>;

struct Handlers {
  // On the event thread: answers what needs nothing that can wait (a ready
  // buffer, a check of the request itself), and returns nothing for the rest.
  // May be empty: every request then goes to `slow`.
  std::function<std::optional<Response>(const Request&)> quick;
  // On the handler pool: everything else (the store, files, accounts).
  Handler slow;
  // Which of the slow requests are heavy work of their own (drawing a page):
  // they run on a pool of their own, so that however many wait, the store's
  // requests (publishing, sign-in, announces) keep their threads. May be
  // empty: none is.
  std::function<bool(const Request&)> heavy;
};

struct HttpConfig {
  std::string host = "127.0.0.1";  // address to bind; "::" or "0.0.0.0" for all
  int port = 0;                    // 0 picks a free port
  std::string certPem, keyPem;     // both set: HTTPS only
  size_t maxBody = 1 << 20;        // larger bodies are refused before they are read
  unsigned maxConns = 1024;        // open connections at once; more are turned away
  unsigned threads = 4;            // epoll event threads
  unsigned handlerThreads = 16;    // threads for the handlers that may wait
  unsigned heavyThreads = 2;       // threads for the heavy ones (Handlers::heavy)
  unsigned perIpConns = 32;        // open connections from one client address; 0: no cap
  unsigned idleTimeoutSec = 15;    // a connection silent this long is closed
  unsigned headTimeoutSec = 10;    // the request line and headers must be in by then
  size_t connMemory = 64 * 1024;   // per connection: request line, headers, buffers
  bool log = true;                 // one line per request to stderr
  // Paths under these prefixes carry a secret or a share id: the log shows
  // the prefix and "<hidden>" in place of the rest.
  std::vector<std::string> hiddenPrefixes;
};

// Whether the client takes a gzip body (Accept-Encoding names gzip, not
// with q=0).
bool AcceptsGzip(const Request& req);
// data as a gzip member at the given zlib level; "" if zlib fails.
std::string Gzip(std::string_view data, int level = 6);

// One line to the log (stderr), after a UTC time stamp.
void LogLine(const std::string& text);

// The path as the log shows it: hidden parts replaced, control characters and
// non-ASCII as escapes, cut to a sane length.
std::string LoggedPath(const std::string& path, const std::vector<std::string>& hiddenPrefixes);

class HttpServer {
 public:
  // Binds and starts serving on background threads: handlers.quick runs on
  // the event threads, handlers.slow on the handler pool.
  static Expected<std::unique_ptr<HttpServer>> Start(const HttpConfig& cfg, Handlers handlers);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return listener_ ? listener_->port() : 0; }
  // Stops accepting, lets requests in progress finish (up to `drainMs`), then
  // tells those still running to end (Request::stopping), answers the ones
  // still queued with 503 without running them, closes every connection and
  // joins the threads.
  void Stop(int drainMs = 10000);

  struct Conn;
  struct HeadWatch;
  struct Pool;

 private:
  HttpServer() = default;
  friend struct HttpGlue;
  void stopHeads();

  HttpConfig cfg_;
  Handlers handlers_;
  void* daemon_ = nullptr;  // MHD_Daemon
  std::optional<TcpListener> listener_;
  std::atomic<int> inFlight_{0};
  std::unique_ptr<HeadWatch> heads_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Pool> heavyPool_;
  std::atomic<bool> stopping_{false};
};

}  // namespace velmora::center
