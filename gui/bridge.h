// The page bridge's messages and the script that sets up window.velmora,
// the same for every web view: only how a text travels between the page and
// the program differs from one system to the next.
//
// Page -> program, one message per call:
//   {"id": <number>, "method": "<Name>", "args": [ ... ]}
// Program -> page, one message per answer and per event:
//   {"id": <number>, "result": <JSON>} | {"id": <number>, "error": "<text>"}
//   {"event": "<name>", "args": [ ... ]}
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::gui {

// The page's Content-Security-Policy: what the page's own <meta> states, also
// sent as a header where the web view serves the page through a filter.
inline constexpr char kPageCSP[] =
    "default-src 'none'; img-src 'self' velmora: data:; style-src 'self'; script-src 'self'";

// How messages travel in a web view.
enum class Channel {
  // WebKitGTK: the page posts to window.webkit.messageHandlers.velmora; the
  // program answers by evaluating DeliverScript(message).
  kWebKit,
  // WebView2: window.chrome.webview.postMessage both ways (strings).
  kWebView2,
};

// How a message's text is written: plain ASCII (non-ASCII as \u escapes) for
// channels that pass through script, or UTF-8 as it is for a line protocol.
enum class Encoding { kAscii, kUtf8 };

struct Call {
  double id = 0;  // the page's number for the call, echoed in the answer
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};

// Why a message was not taken as a call, and the error answer for it.
struct Refusal {
  std::string reply;
  // The message carried an id, so the answer names a call its sender waits
  // for; otherwise the answer's id is null (a line protocol still says why,
  // a web view has nobody to tell).
  bool answersCall = false;
};

// Reads one message. Gives the call, or nothing when the message is not a
// call of one of `methods`; then *refusal holds the error answer.
std::optional<Call> ReadCall(std::string_view message, const std::vector<std::string>& methods,
                             Refusal* refusal, Encoding encoding = Encoding::kAscii);

// The same for a web view: *reply holds the error answer to send back, empty
// when the message has no id to answer to.
std::optional<Call> ReadCall(std::string_view message, const std::vector<std::string>& methods,
                             std::string* reply);

// The answer to call `id`: its result, or its error text (a rejection).
std::string AnswerMessage(double id, const Expected<nlohmann::json>& result,
                          Encoding encoding = Encoding::kAscii);

// One event. `args` is the listener parameters (a JSON array); any other
// value travels as a single parameter.
std::string EventMessage(const std::string& name, const nlohmann::json& args,
                         Encoding encoding = Encoding::kAscii);

// The script that gives the top page window.velmora: App.<Method>(...) for
// every name in `methods` (a promise per call) and on(name, fn) for events.
std::string BridgeScript(const std::vector<std::string>& methods, Channel channel);

// The script that hands one program -> page message to the bridge, for web
// views that reach the page only by running script (plain ASCII).
std::string DeliverScript(const std::string& message);

}  // namespace velmora::gui
