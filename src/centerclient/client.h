// The center client: the center's base form, and its HTTP requests on the
// shared libcurl wrapper. Every POST carries Content-Type application/json;
// replies are read up to a cap (64 KiB for publishing and the account).
// Redirects are followed (at most 5, never from https to http), so a center
// that moved still answers.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::centerclient {

inline constexpr size_t kReplyCap = 64 << 10;

// center with surrounding white space removed and trailing "/" cut.
std::string BaseForm(std::string_view center);
// center with trailing "/" cut, nothing else.
std::string CutSlashes(std::string_view center);
// Equal base forms, ignoring letter case.
bool SameCenter(std::string_view a, std::string_view b);

struct Response {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;    // at most the cap asked for
  bool cut = false;    // the body went on beyond the cap
};

// How requests reach the center.
struct Client {
  // Extra PEM trust anchors (a private center CA) on top of the system roots.
  std::string caFile;

  // GET url; the body is read only when wanted (up to cap).
  Expected<Response> Get(const Context& ctx, const std::string& url, Duration limit, bool readBody,
                         size_t cap) const;
  // POST url with the JSON text body; token (when not empty) as a bearer
  // Authorization header.
  Expected<Response> PostJSON(const Context& ctx, const std::string& url, const std::string& body,
                              const std::string& token, Duration limit,
                              size_t cap = kReplyCap) const;
};

// GET base + "/api/nodes" asking for gzip and, when an earlier answer from
// the same URL carried an ETag, with If-None-Match: a 304 is answered with
// the remembered list (code 200). Safe from several threads.
Expected<Response> GetNodeList(const Client& c, const Context& ctx, const std::string& base,
                               Duration limit, size_t cap);

// Below this many bytes a second for PublishReport's `stall` time, a publish
// gives up; there is no limit on its total time (a 1 MiB report on a slow
// uplink takes as long as it takes).
inline constexpr long kPublishLowSpeed = 300;

// POSTs a report document (JSON text) to base + "/api/reports", with the
// token when not empty, and answers base + the reply's "url" (a path of
// printable ASCII; any other is an error). The status code is not consulted
// when a url came back; otherwise the reply's "error" text or "中心返回
// <status line>". base must have its trailing "/" cut.
Expected<std::string> PublishReport(const Client& c, const Context& ctx, const std::string& base,
                                    const std::string& body, const std::string& token,
                                    Duration stall);

// The message for a reply that is not the expected success: the reply's
// non-empty "error" text as PeerText (its control characters and escape
// sequences shown as \xNN, never sent to a terminal), else "中心返回 <status line>".
std::string FailureText(const Response& r);

}  // namespace velmora::centerclient
