// The page bridge shared by every window shell.
#include "gui/bridge.h"

#include <cmath>
#include <cstdint>

namespace velmora::gui {
namespace {

// By default dump throws on broken UTF-8; with this it writes the replacement character.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Plain ASCII JSON: non-ASCII becomes \u escapes and broken UTF-8 the
// replacement character, so the text survives any channel and script.
std::string Ascii(const nlohmann::json& j) { return j.dump(-1, ' ', true, kReplace); }

std::string Text(const nlohmann::json& j, Encoding encoding) {
  return j.dump(-1, ' ', encoding == Encoding::kAscii, kReplace);
}

// The answer to a message without a usable id.
std::string Unnamed(const std::string& text, Encoding encoding) {
  // The page's receive finds no pending call under a null id and drops the message, so no promise
  // is settled by it.
  return Text({{"id", nullptr}, {"error", text}}, encoding);
}

}  // namespace

// Gives either a call or a filled refusal. The checks run from the outside in: JSON, id, method,
// arguments. Once the id is known a refusal carries it, so the page can reject the promise that
// waits for it.
std::optional<Call> ReadCall(std::string_view message, const std::vector<std::string>& methods,
                             Refusal* refusal, Encoding encoding) {
  *refusal = Refusal{};
  // The false turns exceptions off; bad text comes back as a discarded value.
  nlohmann::json msg = nlohmann::json::parse(message, nullptr, false);
  if (msg.is_discarded()) {
    refusal->reply = Unnamed("velmora: not a JSON message", encoding);
    return std::nullopt;
  }
  // The order of the tests matters: msg["id"] throws on an array or a number, and on an object
  // without that key it would insert a null.
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number() ||
      !std::isfinite(msg["id"].get<double>())) {
    refusal->reply = Unnamed(
        "velmora: a call carries a numeric id: {\"id\": 1, \"method\": \"Version\", \"args\": []}",
        encoding);
    return std::nullopt;
  }
  Call call;
  call.id = msg["id"].get<double>();
  refusal->answersCall = true;
  if (msg.contains("method") && msg["method"].is_string())
    call.method = msg["method"].get<std::string>();
  bool known = false;
  for (const auto& m : methods) known = known || m == call.method;
  // A missing or non-text method leaves the name empty and is refused here, unless the list holds
  // an empty name.
  if (!known) {
    refusal->reply = AnswerMessage(
        call.id, Error::New("velmora: unknown method " + Ascii(call.method)), encoding);
    return std::nullopt;
  }
  if (msg.contains("args")) {
    if (!msg["args"].is_array()) {
      refusal->reply = AnswerMessage(
          call.id, Error::New("velmora: the arguments of " + call.method + " are not a list"),
          encoding);
      return std::nullopt;
    }
    // Without "args" the call keeps its default arguments. Moving is fine as msg is not read
    // again.
    call.args = std::move(msg["args"]);
  }
  return call;
}

// Leaves the reply empty when the message had no usable id, so a caller sends only answers that
// belong to a call.
std::optional<Call> ReadCall(std::string_view message, const std::vector<std::string>& methods,
                             std::string* reply) {
  Refusal refusal;
  std::optional<Call> call = ReadCall(message, methods, &refusal);
  *reply = refusal.answersCall ? std::move(refusal.reply) : std::string();
  return call;
}

// Writes "result" or "error", never both: the page rejects as soon as the key "error" exists,
// whatever its value.
std::string AnswerMessage(double id, const Expected<nlohmann::json>& result, Encoding encoding) {
  // The page numbers its calls 1, 2, ...: answer in the same form.
  bool whole = std::floor(id) == id && std::fabs(id) < 9007199254740992.0;
  // A double 3 would be written as 3.0, an integer as 3. Below 2^53 the cast loses nothing; other
  // ids go back as doubles.
  nlohmann::json out = {
      {"id", whole ? nlohmann::json(static_cast<int64_t>(id)) : nlohmann::json(id)}};
  if (result.ok()) {
    out["result"] = result.value();
  } else {
    out["error"] = result.error().text().empty() ? std::string("error") : result.error().text();
  }
  return Text(out, encoding);
}

std::string EventMessage(const std::string& name, const nlohmann::json& args, Encoding encoding) {
  // The page spreads args over its listeners' parameters, so a single value is wrapped: 5 becomes
  // [5].
  return Text({{"event", name}, {"args", args.is_array() ? args : nlohmann::json::array({args})}},
              encoding);
}

// Builds the script that creates window.velmora. `methods` should be the list ReadCall checks
// against, or the page offers calls that are refused.
std::string BridgeScript(const std::vector<std::string>& methods, Channel channel) {
  std::string post, listen;
  switch (channel) {
    case Channel::kWebKit:
      post = "(t) => window.webkit.messageHandlers.velmora.postMessage(t)";
      // Here the shell brings messages in by running DeliverScript, which reaches this receiver.
      // With WebView2 they arrive as events, receiver stays null and deliver does nothing.
      listen = "(fn) => { receiver = fn; }";
      break;
    case Channel::kWebView2:
      post = "(t) => window.chrome.webview.postMessage(t)";
      listen = "(fn) => window.chrome.webview.addEventListener('message', (e) => fn(e.data))";
      break;
  }
  // The script does nothing in a subframe or when already installed. Each call is stored in
  // pending under its id before it is posted, so even an immediate answer finds it; receive
  // removes the entry, and a second answer is ignored.
  return R"JS((function () {
  'use strict';
  if (window.velmora || window !== window.top) return;
  let receiver = null;
  const post = )JS" +
         post + R"JS(;
  const listen = )JS" +
         listen + R"JS(;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  function call(method, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id: id, method: method, args: args }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }
  function receive(text) {
    let m;
    try { m = (typeof text === 'string') ? JSON.parse(text) : text; } catch (e) { return; }
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      for (const fn of (listeners.get(m.event) || [])) {
        try { fn(...(Array.isArray(m.args) ? m.args : [])); } catch (e) { console.error(e); }
      }
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if ('error' in m) p.reject(new Error(String(m.error)));
    else p.resolve(m.result === undefined ? null : m.result);
  }
  listen(receive);
  const App = {};
  for (const m of )JS" +
         Ascii(methods) + R"JS() App[m] = (...args) => call(m, args);
  Object.freeze(App);
  function on(name, fn) {
    if (typeof fn !== 'function') return;
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  }
  Object.defineProperty(window, 'velmora', {
    value: Object.freeze({ App: App, on: on, deliver: (text) => { if (receiver) receiver(text); } }),
    writable: false, configurable: false,
  });
})();)JS";
}

// Dumping the message as a JSON string gives a quoted script literal: {"id":1} becomes
// "{\"id\":1}", which receive parses again.
std::string DeliverScript(const std::string& message) {
  return "window.velmora&&window.velmora.deliver(" + Ascii(message) + ");";
}

}  // namespace velmora::gui
