// libmicrohttpd behind the Request/Response records.
#include "center/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace velmora::center {

// Serves HTTP or HTTPS with libmicrohttpd, which calls access several times per request. The first
// call, once the headers are in, hangs a Conn on conCls and fills its Request; later calls add the
// body, and the last one runs the handler and queues its Response. An oversized Content-Length
// goes to the handler at once, marked tooLarge. completed then logs the request and frees the
// Conn. Handlers run on the daemon's own threads, several at a time, so they must bear concurrent
// calls. inFlight_ counts live Conns and lets Stop wait for them.
const std::string& Request::header(const std::string& lowerName) const {
  // Static, so the reference returned for a missing header outlives the call.
  static const std::string kEmpty;
  auto it = headers.find(lowerName);
  return it == headers.end() ? kEmpty : it->second;
}

// Per-request state, from the headers to the completion callback.
struct HttpServer::Conn {
  Request req;
  // Taken when the headers are in, so the logged time leaves out how long they took to arrive.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool answered = false;
  // 0 in the log means that the request ended before it got an answer.
  int status = 0;
  std::string logPath;
};

namespace {

// ASCII only, whatever the locale; header names are stored in this form, which Request::header
// expects.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A path fit for the log: control characters and non-ASCII as escapes,
// cut to a sane length.
std::string loggable(const std::string& p) {
  std::string out;
  // Cuts before escaping, so 200 bytes can grow to 800 characters. A space is escaped too, as
  // \x20, which keeps the path one field of the log line.
  for (unsigned char c : p.substr(0, 200)) {
    if (c < 0x21 || c >= 0x7f || c == '"' || c == '\\') {
      out += Format("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (p.size() > 200) out += "...";
  return out;
}

// A repeated name keeps its last value. Once 64 names are held, further headers are ignored
// without failing the request.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<Request*>(cls);
  if (key && req->headers.size() < 64) req->headers[lower(key)] = value ? value : "";
  return MHD_YES;
}

std::string clientIp(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char host[NI_MAXHOST] = {0};
  socklen_t len = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                           : sizeof(sockaddr_in);
  // Numeric form only, so no DNS lookup holds up the thread.
  if (getnameinfo(info->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

MHD_Result queue(MHD_Connection* c, HttpServer::Conn* st, Response r) {
  MHD_Response* resp;
  if (r.fileFd >= 0) {
    resp = MHD_create_response_from_fd(r.fileSize, r.fileFd);  // owns the fd now
    if (!resp) ::close(r.fileFd);
  } else {
    // Copied because r, which owns the bytes, is gone when this function returns, before the
    // response is sent.
    resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  // Drops only our reference; a queued response lives on until it is sent, and a file's descriptor
  // is closed with it.
  MHD_destroy_response(resp);
  st->answered = true;
  st->status = r.status;
  if (!r.logPath.empty()) st->logPath = r.logPath;
  return ok;
}

}  // namespace

// The libmicrohttpd callbacks, with the server's private state in reach.
struct HttpGlue {
  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* uploadSize,
                           void** conCls);
  static void completed(void* cls, MHD_Connection* c, void** conCls,
                        MHD_RequestTerminationCode why);
};

MHD_Result HttpGlue::access(void* cls, MHD_Connection* c, const char* url, const char* method,
                            const char*, const char* upload, size_t* uploadSize, void** conCls) {
  auto* self = static_cast<HttpServer*>(cls);
  using Conn = HttpServer::Conn;
  auto* st = static_cast<Conn*>(*conCls);
  if (!st) {
    // Headers are in: set up the request, refuse an oversized body early.
    st = new Conn;
    *conCls = st;
    self->inFlight_.fetch_add(1);
    st->req.method = method ? method : "";
    st->req.path = url ? url : "";
    st->logPath = loggable(st->req.path);
    st->req.tls = !self->cfg_.certPem.empty();
    st->req.clientIp = clientIp(c);
    MHD_get_connection_values(c, MHD_HEADER_KIND, collectHeader, &st->req);
    const std::string& len = st->req.header("content-length");
    if (!len.empty()) {
      // strtoull reports overflow through errno and never clears an older value.
      errno = 0;
      char* end = nullptr;
      unsigned long long n = std::strtoull(len.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || n > self->cfg_.maxBody) {
        st->req.tooLarge = true;
        return queue(c, st, self->handler_(st->req));
      }
      // n is at most maxBody here, which bounds the memory reserved up front.
      st->req.body.reserve(static_cast<size_t>(n));
    }
    return MHD_YES;
  }
  if (st->answered) {
    *uploadSize = 0;  // the rest of a refused body is discarded
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    // A chunked body announces no length to check early, so the total is checked before each
    // append.
    if (st->req.body.size() + *uploadSize > self->cfg_.maxBody) {
      // For the log line only: no response is queued.
      st->status = 400;
      return MHD_NO;  // a chunked body past the limit: drop the connection
    }
    st->req.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  // No upload bytes in this call: the body is complete, or there was none, and the handler gets
  // the whole request.
  return queue(c, st, self->handler_(st->req));
}

void HttpGlue::completed(void* cls, MHD_Connection*, void** conCls,
                         MHD_RequestTerminationCode why) {
  auto* self = static_cast<HttpServer*>(cls);
  using Conn = HttpServer::Conn;
  auto* st = static_cast<Conn*>(*conCls);
  if (!st) return;
  *conCls = nullptr;
  if (self->cfg_.log) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          st->start)
                    .count();
    std::string line = Format("%s %s %d %.1fms%s\n", loggable(st->req.method).c_str(),
                              st->logPath.c_str(), st->status, ms,
                              why == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (cut)");
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  delete st;
  // Comes last, so that when Stop sees zero the log lines are written and the Conns freed.
  self->inFlight_.fetch_sub(1);
}

Expected<std::unique_ptr<HttpServer>> HttpServer::Start(const HttpConfig& cfg, Handler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer);
  s->cfg_ = cfg;
  s->handler_ = std::move(handler);
  auto listener = TcpListener::Listen(cfg.host, cfg.port, 1024);
  if (!listener.ok()) return Error::Wrap("center", listener.error());
  s->listener_.emplace(std::move(listener).value());

  // MHD_USE_ITC lets other threads wake the event threads; MHD_quiesce_daemon in Stop needs it.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  const bool tls = !cfg.certPem.empty();
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, s->listener_->fd(), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(cfg.maxConns), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(cfg.idleTimeoutSec), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(cfg.connMemory), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(cfg.threads < 1 ? 1 : cfg.threads),
       nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpGlue::completed), s.get()},
  };
  if (tls) {
    // These point into s->cfg_, which lives as long as the server, not into the caller's cfg.
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s->cfg_.certPem.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s->cfg_.keyPem.c_str())});
    // Drops every protocol version, then allows TLS 1.3 and 1.2 again.
    opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                    const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  // The port argument of 0 is not used: the listening socket comes with opts.
  MHD_Daemon* d = MHD_start_daemon(
      flags, 0, nullptr, nullptr,
      &HttpGlue::access, s.get(),
      MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
  if (!d) {
    s->listener_.reset();
    return Error::New(tls ? "center: the HTTP server did not start (check the TLS certificate "
                            "and key)"
                          : "center: the HTTP server did not start");
  }
  s->daemon_ = d;
  return s;
}

HttpServer::~HttpServer() { Stop(0); }

void HttpServer::Stop(int drainMs) {
  auto* d = static_cast<MHD_Daemon*>(daemon_);
  // Already stopped: the destructor calls Stop again after an explicit one.
  if (!d) return;
  MHD_quiesce_daemon(d);  // stop accepting; the listening socket stays ours
  // The worker threads drop the listening socket from their epoll sets only
  // some time after the quiesce, so it may not be closed before they are
  // joined: its number could be reused meanwhile and a worker would then
  // change another descriptor's registration. Shutting it down keeps the
  // number but ends the listening at once, so new clients are refused while
  // the requests in progress finish.
  if (listener_) ::shutdown(listener_->fd(), SHUT_RDWR);
  // Waits at most drainMs, looking every 10 ms; with 0, as from the destructor, not at all.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
  while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joins the threads. Requests still open are cut and pass through completed, which uses this
  // object, so its members must still be whole here.
  MHD_stop_daemon(d);
  daemon_ = nullptr;
  listener_.reset();
}

}  // namespace velmora::center
