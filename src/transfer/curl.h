// One libcurl wrapper for every HTTP(S) client of the program: the HTTP test
// session, the center client and the update download.
//
// A Client owns one easy handle and keeps its connection alive between
// requests; one Client serves one thread at a time. Certificates are always
// verified (system roots, plus an optional extra CA file); no proxy from the
// environment is ever used. Redirects are followed only when a request asks
// for it, never from https to http.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::transfer {

// libcurl's process-wide start-up; safe to call from any thread, any number of times.
void GlobalInit();

struct Deleter {
  void operator()(CURL* c) const;
  void operator()(curl_slist* l) const;
};
using EasyPtr = std::unique_ptr<CURL, Deleter>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter>;

// The one conversion point for libcurl failures: the library's own message
// (its error buffer when filled), with a timeout or OS error attached as the
// cause so callers can match it.
Error fromCurl(CURLcode rc, const char* errbuf, CURL* easy);

// The library's own product token, e.g. "libcurl/7.88.1".
std::string LibraryToken();

struct Setup {
  // Every connection goes here instead of the URL's host ("HOST:PORT:CHOST:CPORT"
  // in libcurl's CONNECT_TO form); empty: the URL's own address.
  std::string connectTo;
  Duration connectTimeout = seconds(10);
  // Extra PEM trust anchors on top of the system roots (a private CA).
  std::string caFile;
  // When set, the certificate must name this host (or address) instead of
  // the URL's host, which still travels as the TLS server name.
  std::string verifyName;
  // Large receive and send buffers, for throughput tests.
  bool bigBuffers = false;
};

struct Request {
  std::string url;
  bool post = false;
  std::string_view body;             // POST body; must outlive Do
  std::vector<std::string> headers;  // "Name: value"; no User-Agent: the library token goes out
  Duration limit{};                  // the whole exchange; zero: none
  Duration headerLimit{};            // until the first reply header; zero: none
  // Instead of (or beside) a total limit: abort when fewer than
  // lowSpeedBytes a second moved (both ways) over the last lowSpeedTime,
  // waiting for the answer included. Zero: no such check.
  long lowSpeedBytes = 0;
  Duration lowSpeedTime{};
  // Redirects followed (a POST stays a POST on 301, 302, 307 and 308); an
  // https URL is only ever redirected to https. Zero: none.
  int maxRedirects = 0;
  // Asks for a gzip body and hands onBody the decompressed bytes.
  bool acceptGzip = false;
  // Each header line as it arrives (status lines included, line ends kept).
  std::function<void(std::string_view)> onHeader;
  // Each piece of the body; false stops the transfer, which still counts as a
  // success with Reply::stopped set. Without it the body is dropped.
  std::function<bool(std::string_view)> onBody;
};

struct Reply {
  long code = 0;
  std::string status;  // "404 Not Found": code and reason phrase
  bool stopped = false;
};

// "Not Found" for 404 and so on; empty for a code it does not know.
std::string ReasonPhrase(long code);

class Client {
 public:
  explicit Client(const Setup& s);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Ends early with ctx ("http: context canceled"), with
  // headerLimit ("http: timeout awaiting response headers") or with limit.
  Expected<Reply> Do(const Context& ctx, const Request& req);

 private:
  Setup setup_;
  EasyPtr easy_;
  SlistPtr connect_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace velmora::transfer
