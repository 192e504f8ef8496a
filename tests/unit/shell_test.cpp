// The page bridge's script in a real JavaScript engine: calls become
// messages, answers settle their promises and events reach the listeners,
// with every value intact.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gui/bridge.h"

namespace velmora::gui {
namespace {

using nlohmann::json;

// A JavaScript context holding the bridge over a message handler that
// records what the page posts.
class Page {
 public:
  explicit Page(const std::vector<std::string>& methods) : ctx_(jsc_context_new()) {
    Run("var posted = []; var window = { webkit: { messageHandlers: { velmora: {"
        " postMessage: function (t) { posted.push(t); } } } } }; window.top = window;");
    Run(BridgeScript(methods, Channel::kWebKit));
  }
  ~Page() { g_object_unref(ctx_); }

  // Runs `script`.
  void Run(const std::string& script) { Eval(script + "\n;void 0;"); }

  // Gives the value of `script` as JSON (via JSON.stringify).
  json Eval(const std::string& script) {
    JSCValue* r = jsc_context_evaluate(ctx_, script.c_str(), static_cast<gssize>(script.size()));
    JSCException* ex = jsc_context_get_exception(ctx_);
    EXPECT_EQ(ex, nullptr) << (ex ? jsc_exception_get_message(ex) : "") << "\n" << script;
    if (ex) jsc_context_clear_exception(ctx_);
    json out;
    if (!jsc_value_is_undefined(r)) {
      char* s = jsc_value_to_json(r, 0);
      if (s) out = json::parse(s, nullptr, false);
      g_free(s);
    }
    g_object_unref(r);
    return out;
  }

 private:
  JSCContext* ctx_;
};

TEST(BridgeScript, CallsPostMessagesAndAnswersSettleThem) {
  Page page({"ListNodes", "StartRun"});
  page.Run(
      "var settled = {};"
      "window.velmora.App.ListNodes('http://c.example', 3).then((r) => settled.a = ['ok', r], (e) "
      "=> settled.a = "
      "['err', e.message]);"
      "window.velmora.App.StartRun({ports: [80]}).then((r) => settled.b = ['ok', r], (e) => "
      "settled.b = ['err', "
      "e.message]);");
  json posted = page.Eval("posted");
  ASSERT_EQ(posted.size(), 2u);
  std::string reply;
  auto a = ReadCall(posted[0].get<std::string>(), {"ListNodes", "StartRun"}, &reply);
  auto b = ReadCall(posted[1].get<std::string>(), {"ListNodes", "StartRun"}, &reply);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->method, "ListNodes");
  EXPECT_EQ(a->args, json::array({"http://c.example", 3}));
  EXPECT_EQ(b->args, json::array({{{"ports", {80}}}}));
  EXPECT_NE(a->id, b->id);

  // Answered out of order, as overlapping calls are; an unknown id is ignored.
  page.Run(DeliverScript(AnswerMessage(b->id, Error::New("节点不可达"))));
  page.Run(DeliverScript(AnswerMessage(999, json("stray"))));
  page.Run(
      DeliverScript(AnswerMessage(a->id, json::array({{{"id", "hk"}, {"name", "香港 \u2028"}}}))));
  EXPECT_EQ(page.Eval("settled.a"),
            json::array({"ok", json::array({{{"id", "hk"}, {"name", "香港 \u2028"}}})}));
  EXPECT_EQ(page.Eval("settled.b"), json::array({"err", "节点不可达"}));
  // A second answer to a settled call changes nothing.
  page.Run(DeliverScript(AnswerMessage(a->id, json("again"))));
  EXPECT_EQ(page.Eval("settled.a[1][0].id"), "hk");
}

TEST(BridgeScript, EventsReachEveryListenerWithTheirArguments) {
  Page page({"ListNodes"});
  page.Run(
      "var got = [];"
      "window.velmora.on('phase', (...a) => got.push(['p1', a]));"
      "window.velmora.on('phase', () => { throw new Error('a broken listener'); });"
      "window.velmora.on('phase', (...a) => got.push(['p2', a]));"
      "window.velmora.on('sample', (s) => got.push(['s', s]));"
      "var console = { error: () => {} };");
  const std::string hostile = "\");alert(1);(\"</script>\\\u2028'`${1}";
  page.Run(DeliverScript(EventMessage("phase", json::array({hostile, 2}))));
  page.Run(DeliverScript(EventMessage("sample", json{{"t_ms", 200}, {"mbps", 91.25}})));
  page.Run(DeliverScript(EventMessage("nobody-listens", json::array())));
  EXPECT_EQ(page.Eval("got"), json::array({json::array({"p1", json::array({hostile, 2})}),
                                           json::array({"p2", json::array({hostile, 2})}),
                                           json::array({"s", {{"t_ms", 200}, {"mbps", 91.25}}})}));
  // The bridge cannot be replaced or extended by the page.
  page.Run(
      "try { window.velmora = null; } catch (e) {} try { window.velmora.App.Evil = 1; } catch (e) "
      "{}");
  EXPECT_EQ(page.Eval("typeof window.velmora.App.ListNodes + ',' + typeof window.velmora.App.Evil"),
            "function,undefined");
}

}  // namespace
}  // namespace velmora::gui
