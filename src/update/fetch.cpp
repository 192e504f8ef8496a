#include "update/fetch.h"

#include <algorithm>
#include <charconv>

#include "transfer/curl.h"

namespace velmora::update::detail {

namespace {

// The code of a status line "HTTP/1.1 200 OK"; 0 for any other line.
long statusCode(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return 0;
  auto sp = line.find(' ');
  if (sp == line.npos) return 0;
  long code = 0;
  std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
  return code;
}

}  // namespace

FetchResult Fetch(const Context& ctx, const std::string& url, Duration limit,
                  const std::string& caFile,
                  const std::function<bool(const char* data, size_t n)>& body) {
  FetchResult r;
  if (auto d = ctx.Deadline()) limit = std::min<Duration>(limit, *d - Clock::now());
  if (ctx.Done() || limit <= Duration::zero()) {
    r.err = ctx.Done() ? ctx.Err() : Error::WithCause("context deadline exceeded", Error::Timeout());
    return r;
  }
  transfer::Setup setup;
  setup.caFile = caFile;
  setup.connectTimeout = std::min<Duration>(limit, seconds(15));
  transfer::Client client(setup);

  long code = 0;  // of the last status line (after any redirects)
  bool sinkStopped = false;
  transfer::Request req;
  req.url = url;
  req.limit = limit;
  // A mirror may serve the files: the manifest is signed and each archive
  // checked against it, so the place they come from needs no trust.
  req.maxRedirects = 5;
  req.onHeader = [&](std::string_view line) {
    if (long c = statusCode(line); c != 0) code = c;
  };
  req.onBody = [&](std::string_view piece) {
    if (code != 200) return false;  // an error page is not read
    if (!body(piece.data(), piece.size())) {
      sinkStopped = true;
      return false;
    }
    return true;
  };
  auto reply = client.Do(ctx, req);
  r.status = reply ? reply->code : code;
  r.stopped = sinkStopped;
  if (!reply) r.err = reply.error();
  return r;
}

}  // namespace velmora::update::detail
