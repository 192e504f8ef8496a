// libmicrohttpd behind the Request/Response records.
#include "center/http/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"

namespace velmora::center {

const std::string& Request::header(const std::string& lowerName) const {
  static const std::string kEmpty;
  auto it = headers.find(lowerName);
  return it == headers.end() ? kEmpty : it->second;
}

// Per-request state, from the headers to the completion callback.
struct HttpServer::Conn {
  Request req;
  MHD_Connection* conn = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool answered = false;
  bool parked = false;            // handed to the pool, connection suspended
  std::optional<Response> ready;  // the pool's answer, queued once resumed
  int status = 0;
  std::string logPath;
};

namespace {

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

// UTC wall time with milliseconds, for the front of every log line.
std::string stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv {};
  gmtime_r(&ts.tv_sec, &tmv);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
  return buf;
}

// libmicrohttpd's own messages, one line each, with the time stamp. Some of
// them quote the HTML error page sent to the client: the markup is dropped.
void libraryLog(void*, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text;
  bool inTag = false;
  for (const char* p = buf; *p; ++p) {
    char c = *p;
    if (c == '<') inTag = true;
    if (!inTag) text += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (c == '>') inTag = false;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty()) LogLine("center: http: " + loggable(text));
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<Request*>(cls);
  if (key && req->headers.size() < 64) req->headers[lower(key)] = value ? value : "";
  return MHD_YES;
}

std::string clientIp(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char host[NI_MAXHOST] = {0};
  socklen_t len =
      info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(info->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

void releaseShared(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

MHD_Result queue(MHD_Connection* c, HttpServer::Conn* st, Response r, bool tls) {
  MHD_Response* resp;
  if (r.shared) {
    // The response keeps its own reference to the ready buffer until sent.
    auto* keep = new std::shared_ptr<const std::string>(r.shared);
    resp = MHD_create_response_from_buffer_with_free_callback_cls(
        (*keep)->size(), const_cast<char*>((*keep)->data()), releaseShared, keep);
    if (!resp) delete keep;
  } else if (r.fileFd >= 0) {
    resp = MHD_create_response_from_fd(r.fileSize, r.fileFd);  // owns the fd now
    if (!resp) ::close(r.fileFd);
  } else {
    resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  if (tls) MHD_add_response_header(resp, "Strict-Transport-Security", "max-age=31536000");
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  st->answered = true;
  st->status = r.status;
  if (!r.logPath.empty()) st->logPath = r.logPath;
  return ok;
}

}  // namespace

bool AcceptsGzip(const Request& req) {
  std::string v = lower(req.header("accept-encoding"));
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string item = v.substr(pos, end - pos);
    pos = end + 1;
    std::string name = item.substr(0, item.find(';'));
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != "gzip") continue;
    size_t q = item.find("q=");
    if (q == std::string::npos) return true;
    return std::strtod(item.c_str() + q + 2, nullptr) > 0;
  }
  return false;
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

void LogLine(const std::string& text) {
  std::string line = stamp() + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string LoggedPath(const std::string& path, const std::vector<std::string>& hiddenPrefixes) {
  for (const std::string& p : hiddenPrefixes) {
    if (path.size() > p.size() && path.compare(0, p.size(), p) == 0) {
      return loggable(p) + "<hidden>";
    }
  }
  return loggable(path);
}

// Connections whose request head is still coming in, with the time it is
// due. A thread shuts down the socket of any that miss it (the socket stays
// open until libmicrohttpd closes it, so its number cannot be reused under
// us); a client trickling header bytes cannot hold a connection for longer.
struct HttpServer::HeadWatch {
  struct Entry {
    int fd = -1;
    bool inHead = true;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;                                 // guarded by mu
  std::unordered_map<MHD_Connection*, Entry> conns;  // guarded by mu
  std::thread thread;

  void Started(MHD_Connection* c, int fd, std::chrono::seconds limit) {
    std::lock_guard<std::mutex> lock(mu);
    conns[c] = Entry{fd, true, std::chrono::steady_clock::now() + limit};
  }
  // The head is in; inHead false until the next request on the connection.
  void HeadDone(MHD_Connection* c) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(c);
    if (it != conns.end()) it->second.inHead = false;
  }
  void NextRequest(MHD_Connection* c, std::chrono::seconds limit) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.inHead = true;
    it->second.due = std::chrono::steady_clock::now() + limit;
  }
  void Closed(MHD_Connection* c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      cv.wait_for(lock, std::chrono::milliseconds(250));
      auto now = std::chrono::steady_clock::now();
      for (auto& [c, e] : conns) {
        if (e.inHead && now >= e.due) {
          ::shutdown(e.fd, SHUT_RDWR);
          e.inHead = false;
        }
      }
    }
  }
};

// A pool of handler threads: parked requests and the threads that answer
// them. Stop() answers whatever is still queued (late: without running its
// handler), so every suspended connection is resumed before the daemon
// closes it.
struct HttpServer::Pool {
  using Job = std::function<void(bool late)>;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;  // guarded by mu
  bool stop = false;     // guarded by mu
  bool late = false;     // guarded by mu: queued jobs are answered, not run
  std::vector<std::thread> threads;

  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { Run(); });
  }
  // Suspends the connection and queues its job, or does neither once the
  // pool is stopping: a connection parked then would stay suspended when
  // the daemon stops, which libmicrohttpd does not allow.
  bool Park(MHD_Connection* c, Job job) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) return false;
      MHD_suspend_connection(c);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    return true;
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping, and nothing left to answer
      Job job = std::move(jobs.front());
      jobs.pop_front();
      const bool isLate = late;
      lock.unlock();
      job(isLate);
      lock.lock();
    }
  }
  // lateJobs: what is still queued is answered without being run.
  void Stop(bool lateJobs) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
      late = lateJobs;
    }
    cv.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

namespace {

// The answer to a request still queued when the drain time is up.
Response stoppingReply() {
  Response r;
  r.status = 503;
  r.body = R"({"error":"中心正在停止，请稍后再试"})";
  r.headers.push_back({"Retry-After", "5"});
  return r;
}

}  // namespace

// The libmicrohttpd callbacks, with the server's private state in reach.
struct HttpGlue {
  // The request is in: answer it here, or park it on the pool.
  static MHD_Result answer(HttpServer* self, MHD_Connection* c, HttpServer::Conn* st);
  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* uploadSize,
                           void** conCls);
  static void completed(void* cls, MHD_Connection* c, void** conCls,
                        MHD_RequestTerminationCode why);
  static void connection(void* cls, MHD_Connection* c, void** socketCtx,
                         MHD_ConnectionNotificationCode what);
};

void HttpGlue::connection(void* cls, MHD_Connection* c, void**,
                          MHD_ConnectionNotificationCode what) {
  auto* self = static_cast<HttpServer*>(cls);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info)
      self->heads_->Started(c, info->connect_fd, std::chrono::seconds(self->cfg_.headTimeoutSec));
  } else {
    self->heads_->Closed(c);
  }
}

MHD_Result HttpGlue::access(void* cls, MHD_Connection* c, const char* url, const char* method,
                            const char*, const char* upload, size_t* uploadSize, void** conCls) {
  auto* self = static_cast<HttpServer*>(cls);
  using Conn = HttpServer::Conn;
  auto* st = static_cast<Conn*>(*conCls);
  if (!st) {
    // Headers are in: set up the request, refuse an oversized body early.
    self->heads_->HeadDone(c);
    st = new Conn;
    *conCls = st;
    st->conn = c;
    self->inFlight_.fetch_add(1);
    st->req.method = method ? method : "";
    st->req.path = url ? url : "";
    st->logPath = LoggedPath(st->req.path, self->cfg_.hiddenPrefixes);
    st->req.tls = !self->cfg_.certPem.empty();
    st->req.clientIp = clientIp(c);
    st->req.stopping = &self->stopping_;
    MHD_get_connection_values(c, MHD_HEADER_KIND, collectHeader, &st->req);
    const std::string& len = st->req.header("content-length");
    if (!len.empty()) {
      errno = 0;
      char* end = nullptr;
      unsigned long long n = std::strtoull(len.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || n > self->cfg_.maxBody) {
        // Answered here, before any of the body is read, so that the rest
        // can be discarded as it comes; not parked, as a parked connection
        // reads nothing. Most handlers refuse such a request without
        // touching the store.
        st->req.tooLarge = true;
        std::optional<Response> r;
        if (self->handlers_.quick) r = self->handlers_.quick(st->req);
        if (!r) r = self->handlers_.slow(st->req);
        return queue(c, st, std::move(*r), !self->cfg_.certPem.empty());
      }
      st->req.body.reserve(static_cast<size_t>(n));
    }
    return MHD_YES;
  }
  if (st->answered) {
    *uploadSize = 0;  // the rest of a refused body is discarded
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (st->req.body.size() + *uploadSize > self->cfg_.maxBody) {
      st->status = 400;
      return MHD_NO;  // a chunked body past the limit: drop the connection
    }
    st->req.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  return answer(self, c, st);
}

MHD_Result HttpGlue::answer(HttpServer* self, MHD_Connection* c, HttpServer::Conn* st) {
  const bool tls = !self->cfg_.certPem.empty();
  if (st->ready) {
    // Resumed: the pool's answer was written before it resumed us.
    Response r = std::move(*st->ready);
    st->ready.reset();
    return queue(c, st, std::move(r), tls);
  }
  if (st->parked) return MHD_YES;
  if (self->handlers_.quick) {
    if (std::optional<Response> r = self->handlers_.quick(st->req)) {
      return queue(c, st, std::move(*r), tls);
    }
  }
  st->parked = true;
  HttpServer::Pool* pool = self->handlers_.heavy && self->handlers_.heavy(st->req)
                               ? self->heavyPool_.get()
                               : self->pool_.get();
  const bool parked = pool->Park(c, [self, c, st](bool late) {
    st->ready = late ? stoppingReply() : self->handlers_.slow(st->req);
    MHD_resume_connection(c);
  });
  // Stopping: the last requests of kept-alive connections are answered here.
  if (!parked) return queue(c, st, self->handlers_.slow(st->req), tls);
  return MHD_YES;
}

void HttpGlue::completed(void* cls, MHD_Connection* c, void** conCls,
                         MHD_RequestTerminationCode why) {
  auto* self = static_cast<HttpServer*>(cls);
  using Conn = HttpServer::Conn;
  auto* st = static_cast<Conn*>(*conCls);
  if (!st) return;
  *conCls = nullptr;
  if (why == MHD_REQUEST_TERMINATED_COMPLETED_OK && c) {
    // Kept alive: the next head is due within the idle time plus the head limit.
    self->heads_->NextRequest(
        c, std::chrono::seconds(self->cfg_.idleTimeoutSec + self->cfg_.headTimeoutSec));
  }
  if (self->cfg_.log) {
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - st->start)
            .count();
    LogLine(Format("%s %s %s %d %.1fms%s",
                   st->req.clientIp.empty() ? "-" : st->req.clientIp.c_str(),
                   loggable(st->req.method).c_str(), st->logPath.c_str(), st->status, ms,
                   why == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (cut)"));
  }
  delete st;
  self->inFlight_.fetch_sub(1);
}

Expected<std::unique_ptr<HttpServer>> HttpServer::Start(const HttpConfig& cfg, Handlers handlers) {
  std::unique_ptr<HttpServer> s(new HttpServer);
  s->cfg_ = cfg;
  s->handlers_ = std::move(handlers);
  auto listener = TcpListener::Listen(cfg.host, cfg.port, 1024);
  if (!listener.ok()) return Error::Wrap("center", listener.error());
  s->listener_.emplace(std::move(listener).value());
  s->heads_ = std::make_unique<HeadWatch>();
  HeadWatch* heads = s->heads_.get();
  s->heads_->thread = std::thread([heads] { heads->Run(); });
  s->pool_ = std::make_unique<Pool>(cfg.handlerThreads < 1 ? 1 : cfg.handlerThreads);
  s->heavyPool_ = std::make_unique<Pool>(cfg.heavyThreads < 1 ? 1 : cfg.heavyThreads);

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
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
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpGlue::connection), s.get()},
  };
  if (cfg.perIpConns > 0) {
    opts.push_back(
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(cfg.perIpConns), nullptr});
  }
  if (tls) {
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s->cfg_.certPem.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s->cfg_.keyPem.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                    const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  MHD_Daemon* d =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpGlue::access, s.get(),
                       // The logger first, so that every message of the library goes through it.
                       MHD_OPTION_EXTERNAL_LOGGER, &libraryLog, nullptr, MHD_OPTION_ARRAY,
                       opts.data(), MHD_OPTION_END);
  if (!d) {
    s->pool_->Stop(true);
    s->heavyPool_->Stop(true);
    s->stopHeads();
    s->listener_.reset();
    return Error::New(tls ? "center: the HTTP server did not start (check the TLS certificate "
                            "and key)"
                          : "center: the HTTP server did not start");
  }
  s->daemon_ = d;
  return s;
}

HttpServer::~HttpServer() {
  Stop(0);
  if (pool_) pool_->Stop(true);
  if (heavyPool_) heavyPool_->Stop(true);
  stopHeads();
}

void HttpServer::stopHeads() {
  if (!heads_) return;
  {
    std::lock_guard<std::mutex> lock(heads_->mu);
    heads_->stop = true;
  }
  heads_->cv.notify_all();
  if (heads_->thread.joinable()) heads_->thread.join();
}

void HttpServer::Stop(int drainMs) {
  auto* d = static_cast<MHD_Daemon*>(daemon_);
  if (!d) return;
  MHD_quiesce_daemon(d);  // stop accepting; the listening socket stays ours
  // The worker threads drop the listening socket from their epoll sets only
  // some time after the quiesce, so it may not be closed before they are
  // joined: its number could be reused meanwhile and a worker would then
  // change another descriptor's registration. Shutting it down keeps the
  // number but ends the listening at once, so new clients are refused while
  // the requests in progress finish.
  if (listener_) ::shutdown(listener_->fd(), SHUT_RDWR);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
  while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The drain time is up: work still running is told to end (a page being
  // drawn gives up at once), and what is still queued is answered with 503
  // without being run. Parked requests are answered and their connections
  // resumed first: the daemon may not be stopped with a connection
  // suspended.
  stopping_.store(true);
  pool_->Stop(true);
  heavyPool_->Stop(true);
  MHD_stop_daemon(d);
  daemon_ = nullptr;
  listener_.reset();
}

}  // namespace velmora::center
