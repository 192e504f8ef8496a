// What every handler of the center shares: reading a request (its token,
// cookies, JSON body) and the shapes of its answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "base/rfc3339.h"
#include "center/http/http.h"
#include "center/store/store.h"

namespace velmora::center {

using Json = nlohmann::ordered_json;

inline constexpr size_t kMaxReport = 1 << 20;  // a report document
inline constexpr size_t kMaxSmallBody = 64 << 10;

inline UnixNs toNs(SysTime t) { return t.time_since_epoch().count(); }
inline UnixNs ns(std::chrono::nanoseconds d) { return d.count(); }

Response jsonReply(int status, const Json& j);
// Every failure answer: {"error": text} with its status.
Response jsonError(int status, const std::string& text);
Response htmlReply(int status, std::string html);
// The answer to a store call that failed: 503 with Retry-After while the
// database cannot be reached or does not answer (kErrStoreUnavailable), 500
// for anything else; as JSON, or (html) as a short page.
Response storeFailed(const Error& e, bool html = false);

// The bearer token of the request, or "".
std::string bearer(const Request& req);
std::string cookie(const Request& req, const std::string& name);
// A JSON object body, or the error answer to give.
Expected<Json> jsonBody(const Request& req);
std::string textField(const Json& j, const char* key);
std::string lowerAscii(std::string s);

// A whole file (the node keys, the TLS certificate and key).
Expected<std::string> readFile(const std::string& path);

}  // namespace velmora::center
