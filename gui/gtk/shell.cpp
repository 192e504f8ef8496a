// The window on Linux: a GTK 3 window holding one WebKitGTK view.
//
// The page is served from the built-in assets under the velmora:// scheme and
// nothing else is ever loaded: navigations to other schemes are refused and
// the page's own policy forbids remote resources. Page calls arrive through a
// script message handler and go to the call pump (gui/calls.h); answers, like
// events, are delivered back on the GTK main thread by evaluating a small
// script.
#include "gui/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "gui/assets.h"
#include "gui/bridge.h"
#include "gui/calls.h"
#include "platform/browser.h"

namespace velmora::gui {
namespace {

constexpr char kScheme[] = "velmora";
constexpr char kPageOrigin[] = "velmora://app";
constexpr char kPageURL[] = "velmora://app/index.html";
constexpr char kHandler[] = "velmora";

// Runs `fn` on the GTK main thread.
void OnMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// State shared by the window's callbacks. Lives for the whole process once
// created (worker threads and idle callbacks may still refer to it while the
// process ends), so it is never freed.
struct Window {
  WindowConfig config;
  GtkWidget* window = nullptr;    // main thread only
  WebKitWebView* view = nullptr;  // main thread only; null once closed
  std::unique_ptr<Calls> calls;
  std::atomic<bool> closed{false};
};

bool FromOurPage(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return false;
  size_t n = std::strlen(kPageOrigin);
  return std::strncmp(uri, kPageOrigin, n) == 0 && uri[n] == '/';
}

bool IsOurURI(const char* uri) {
  if (!uri) return false;
  std::string u(uri);
  return u.rfind(std::string(kPageOrigin) + "/", 0) == 0;
}

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  // Only the one page origin is served; velmora://other/... gets nothing.
  if (IsOurURI(webkit_uri_scheme_request_get_uri(request))) asset = FindAsset(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  std::string mime(asset->mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()),
                                   mime.c_str());
  g_object_unref(stream);
}

gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (IsOurURI(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // the page never opens windows
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIRequest* req = webkit_response_policy_decision_get_request(resp);
      if (IsOurURI(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Hands one message to the page. Main thread.
void Deliver(Window* w, const std::string& message) {
  if (!w->view) return;
  std::string script = DeliverScript(message);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void OnCall(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Answer our own page only: the view shows nothing else, but check anyway,
  // since a message is acted upon with the user's rights.
  if (!FromOurPage(w->view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  w->calls->Take(raw);
  g_free(raw);
}

// Opens `url` in the user's browser (xdg-open, without a shell).
void OpenBrowser(const std::string& url) {
  if (Status st = platform::OpenInBrowser(url); !st.ok()) {
    std::fprintf(stderr, "velmora-gui: cannot open %s: %s\n", url.c_str(),
                 st.error().text().c_str());
  }
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<Window*>(d)->view;
                   }),
                   data);
}

app::Transport MakeHooks(Window* w) {
  app::Transport hooks;
  hooks.emit = [w](const std::string& name, const nlohmann::json& args) {
    if (w->closed.load()) return;
    OnMainThread([w, message = EventMessage(name, args)]() { Deliver(w, message); });
  };
  hooks.openURL = [w](const std::string& url) {
    if (w->closed.load() || !IsBrowserURL(url)) return;
    OnMainThread([url]() { OpenBrowser(url); });
  };
  hooks.quit = [w]() {
    OnMainThread([w]() {
      if (w->window) gtk_widget_destroy(w->window);
    });
  };
  return hooks;
}

// The web view's context: the page's scheme, and automation when asked for.
WebKitWebContext* MakeContext(Window* w) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, ServeAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // The page's script modules are fetched in CORS mode, which a custom scheme
  // only takes part in when registered for it.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (w->config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), w);
  }
  return context;
}

// The page bridge: its message handler and the script that sets up
// window.velmora. Null when the handler cannot be registered.
WebKitUserContentManager* MakeBridge(Window* w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler(content, kHandler)) {
    return nullptr;
  }
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(OnCall), w);
  std::string bridge = BridgeScript(w->config.methods, Channel::kWebKit);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

// The web view (into w->view), or null when it cannot be created. Takes over
// the reference to content.
GtkWidget* MakeView(Window* w, WebKitWebContext* context, WebKitUserContentManager* content) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-javascript", TRUE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "default-charset", "utf-8", nullptr);

  GtkWidget* viewWidget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", w->config.automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!viewWidget) return nullptr;
  w->view = WEBKIT_WEB_VIEW(viewWidget);
  GdkRGBA ground = {251 / 255.0, 250 / 255.0, 248 / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &ground);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  // The view asks to close when an automation session ends; close the window.
  g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     auto* win = static_cast<Window*>(d);
                     if (win->window) gtk_widget_destroy(win->window);
                   }),
                   w);
  // No context menu: there is nothing to reload, inspect or save.
  g_signal_connect(w->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  return viewWidget;
}

// The top-level window around the view (into w->window); closing it ends the
// main loop.
void MakeWindow(Window* w, GtkWidget* viewWidget) {
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, kWindowTitle);
  gtk_window_set_default_size(win, 1060, 760);
  GdkGeometry hints{};
  hints.min_width = 880;
  hints.min_height = 620;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon(win, nullptr);
  gtk_window_set_default_icon_list(nullptr);
  gtk_container_add(GTK_CONTAINER(w->window), viewWidget);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* win = static_cast<Window*>(d);
                     win->closed.store(true);
                     win->view = nullptr;
                     win->window = nullptr;
                     gtk_main_quit();
                   }),
                   w);
  gtk_window_maximize(win);
}

}  // namespace

void InheritConsole() {}

int RunWindow(int argc, char** argv, WindowConfig config) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(
        stderr,
        "velmora-gui: cannot open the window: no display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return 1;
  }
  auto* w = new Window;  // see Window: deliberately never freed
  w->config = std::move(config);
  Calls::Options calls;
  calls.methods = w->config.methods;
  calls.serve = w->config.call;
  calls.sink = [w](std::string message) {
    OnMainThread([w, message = std::move(message)]() { Deliver(w, message); });
  };
  w->calls = std::make_unique<Calls>(std::move(calls));

  WebKitWebContext* context = MakeContext(w);
  WebKitUserContentManager* content = MakeBridge(w);
  if (!content) {
    std::fprintf(stderr,
                 "velmora-gui: cannot open the window: the page bridge could not be registered\n");
    return 1;
  }
  GtkWidget* viewWidget = MakeView(w, context, content);
  if (!viewWidget) {
    std::fprintf(stderr,
                 "velmora-gui: cannot open the window: the web view could not be created\n");
    return 1;
  }
  MakeWindow(w, viewWidget);
  webkit_web_view_load_uri(w->view, kPageURL);
  gtk_widget_show_all(w->window);

  if (w->config.startup) w->config.startup(MakeHooks(w));
  gtk_main();

  if (!w->calls->Close(std::chrono::milliseconds(0))) {
    // A call is still running (a long measurement, say); its result has
    // nowhere to go, and the program's objects are about to be destroyed.
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

}  // namespace velmora::gui
