// Reading requests and shaping answers, for every handler of the center.
#include "center/http/reply.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "center/page.h"
#include "center/reports.h"

namespace velmora::center {

// Builds the JSON and HTML answers and reads tokens, cookies, JSON bodies and files for the
// handlers. storeFailed picks one of the two forms and logs the error's detail, which the client
// is not shown. The text lookups report absence as an empty string, while jsonBody and readFile
// return an Error. No state is kept between calls.
Response jsonReply(int status, const Json& j) {
  Response r;
  r.status = status;
  // dump() throws on strings that are not valid UTF-8, so callers must pass valid text.
  r.body = j.dump();
  return r;
}

// Every failure answer: {"error": text} with its status.
Response jsonError(int status, const std::string& text) {
  return jsonReply(status, Json{{"error", text}});
}

Response storeFailed(const Error& e, bool html) {
  LogLine("center: " + e.text());
  Response r;
  if (e.Is(kErrStoreUnavailable)) {
    r = html ? htmlReply(503, MessagePage("中心暂时不可用", "中心的数据库暂时连不上，请稍后再试。"))
             : jsonError(503, "中心的数据库暂时连不上，请稍后再试");
    r.headers.push_back({"Retry-After", "5"});
  } else {
    r = html ? htmlReply(500, MessagePage("中心出错", "请稍后再试。"))
             : jsonError(500, "中心存储出错");
  }
  return r;
}

Response htmlReply(int status, std::string html) {
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(html);
  // This assigns the whole list, so further headers must be added afterwards, as storeFailed does
  // with Retry-After. Pages may use inline styles and data: images; scripts and outside resources
  // do not load.
  r.headers = {{"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'none'"},
               {"Referrer-Policy", "no-referrer"}};
  return r;
}

// The bearer token of the request, or "".
std::string bearer(const Request& req) {
  const std::string& h = req.header("authorization");
  // "bearer " is 7 characters; "Bearer  abc " yields "abc".
  if (h.size() < 7) return "";
  std::string scheme = h.substr(0, 7);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return "";
  size_t b = 7;
  while (b < h.size() && h[b] == ' ') ++b;
  size_t e = h.size();
  while (e > b && h[e - 1] == ' ') --e;
  return h.substr(b, e - b);
}

std::string cookie(const Request& req, const std::string& name) {
  const std::string& h = req.header("cookie");
  size_t pos = 0;
  while (pos < h.size()) {
    size_t end = h.find(';', pos);
    if (end == std::string::npos) end = h.size();
    std::string part = h.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    // The size test keeps the index below in range. For "sid", "sid=a=b" yields "a=b" and "sidx=1"
    // is passed over.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return "";
}

// A JSON object body, or the error answer to give.
Expected<Json> jsonBody(const Request& req) {
  // A refused body is empty, so without the flag it would be reported as bad JSON.
  if (req.tooLarge || req.body.size() > kMaxSmallBody) return Error::New("请求内容太大");
  if (!JsonWithinLimits(req.body)) return Error::New("请求内容不是 JSON 对象");
  // With exceptions off, malformed text comes back as a discarded value.
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("请求内容不是 JSON 对象");
  return j;
}

std::string textField(const Json& j, const char* key) {
  auto it = j.find(key);
  // A value of another type reads as absent: 5 gives "".
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lowerAscii(std::string s) {
  // tolower is undefined for negative values, hence the unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Expected<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("center: read " + path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmora::center
