// The Win32 window and its WebView2 controller.
//
// The page comes from the program's own bytes, answered through a web
// resource request filter on a private origin; nothing else is loaded:
// navigations elsewhere are refused (top level and frames), links and
// new-window requests go to the default browser. Page calls arrive as web
// messages and go to the call pump (gui/calls.h); answers, like every event,
// reach the UI thread through the window's message queue before they are
// posted to the page.
#include "gui/windows/window.h"

#include <shlwapi.h>
#include <uxtheme.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gui/assets.h"
#include "gui/bridge.h"
#include "gui/calls.h"
#include "gui/windows/com_handler.h"
#include "platform/utf16.h"

namespace velmora::gui {
namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kClass[] = L"velmora.window";
constexpr UINT kRunQueued = WM_APP + 1;
constexpr int kWidth = 1060, kHeight = 760;       // at 96 dpi
constexpr int kMinWidth = 880, kMinHeight = 620;  // at 96 dpi
constexpr COLORREF kGround = RGB(251, 250, 248);

using platform::Utf16;
using platform::Utf8;

// A string the web view allocated for us.
struct CoText {
  LPWSTR p = nullptr;
  ~CoText() { CoTaskMemFree(p); }
  std::wstring str() const { return p ? p : L""; }
};

// The object's interface I (by its IID), or null. WRL's As() needs
// __uuidof, which the SDK header does not declare for this toolchain.
template <typename I>
ComPtr<I> Query(IUnknown* p, const IID& iid) {
  ComPtr<I> out;
  if (p) p->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf()));
  return out;
}

bool IsOurURL(const std::wstring& url) {
  std::wstring prefix = std::wstring(kPageOrigin) + L"/";
  return url.compare(0, prefix.size(), prefix) == 0;
}

// The window's dpi; 96 where Windows is too old to say per window.
UINT WindowDpi(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = fn && hwnd ? fn(hwnd) : 0;
  if (dpi == 0) {
    HDC dc = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
    ReleaseDC(nullptr, dc);
  }
  return dpi ? dpi : 96;
}

// State shared by the window procedure, the web view's handlers, the call
// pump's sink and the application's hooks. The hooks hold a reference, so it
// outlives the window.
struct Window {
  WindowConfig config;
  WebViewSeam seam;
  HWND hwnd = nullptr;  // UI thread only; null once destroyed
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;  // null until ready and once closed
  std::unique_ptr<Calls> calls;
  std::atomic<bool> closed{false};
  int status = 0;

  // Work for the UI thread. Posted while the window exists; dropped after.
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!target_) return;
    bool wake = queue_.empty();
    queue_.push_back(std::move(fn));
    if (wake) PostMessageW(target_, kRunQueued, 0, 0);
  }
  void RunQueued() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      work.swap(queue_);
    }
    for (auto& fn : work) fn();
  }
  void Open(HWND h) {
    std::lock_guard<std::mutex> lock(mu_);
    target_ = h;
  }
  void Shut() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    target_ = nullptr;
    dropped.swap(queue_);
  }

  // Sends one message to the page. UI thread.
  void Send(const std::string& message) {
    if (view) view->PostWebMessageAsString(Utf16(message).c_str());
  }

 private:
  std::mutex mu_;
  HWND target_ = nullptr;
  std::deque<std::function<void()>> queue_;
};

void Fail(Window* w, const char* what, HRESULT hr) {
  // Through std::cerr: the program's log keeps the line too.
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
  std::cerr << "velmora-gui: cannot open the window: " << what << " (HRESULT 0x" << code << ")"
            << std::endl;
  w->status = 1;
  if (w->hwnd) {
    std::wstring text = L"无法打开 velmora 的窗口：WebView2 运行时无法启动。\n\n" + Utf16(what);
    MessageBoxW(w->hwnd, text.c_str(), L"velmora", MB_OK | MB_ICONERROR);
    DestroyWindow(w->hwnd);
  }
}

void Resize(Window* w) {
  if (!w->controller || !w->hwnd) return;
  RECT rc;
  GetClientRect(w->hwnd, &rc);
  w->controller->put_Bounds(rc);
}

// Release builds give the page nothing of a browser: no developer tools,
// menus, accelerator keys, dialogs, host objects, zoom, autofill or status bar.
void LockDown(ICoreWebView2* view) {
  ComPtr<ICoreWebView2Settings> s;
  if (FAILED(view->get_Settings(&s)) || !s) return;
#ifdef NDEBUG
  s->put_AreDevToolsEnabled(FALSE);
#else
  s->put_AreDevToolsEnabled(TRUE);
#endif
  s->put_AreDefaultContextMenusEnabled(FALSE);
  s->put_AreDefaultScriptDialogsEnabled(FALSE);
  s->put_AreHostObjectsAllowed(FALSE);
  s->put_IsZoomControlEnabled(FALSE);
  s->put_IsStatusBarEnabled(FALSE);
  s->put_IsBuiltInErrorPageEnabled(FALSE);
  s->put_IsScriptEnabled(TRUE);
  s->put_IsWebMessageEnabled(TRUE);
  if (auto s3 = Query<ICoreWebView2Settings3>(s.Get(), IID_ICoreWebView2Settings3)) {
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  if (auto s4 = Query<ICoreWebView2Settings4>(s.Get(), IID_ICoreWebView2Settings4)) {
    s4->put_IsGeneralAutofillEnabled(FALSE);
    s4->put_IsPasswordAutosaveEnabled(FALSE);
  }
  if (auto s5 = Query<ICoreWebView2Settings5>(s.Get(), IID_ICoreWebView2Settings5))
    s5->put_IsPinchZoomEnabled(FALSE);
}

// Answers a request to the page's origin with the built-in file (and the
// page's policy), anything else with 404.
HRESULT ServeAsset(Window* w, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> req;
  CoText uri;
  if (FAILED(args->get_Request(&req)) || !req || FAILED(req->get_Uri(&uri.p))) return S_OK;
  std::wstring url = uri.str();
  std::optional<Asset> asset;
  if (IsOurURL(url)) {
    std::wstring path = url.substr(wcslen(kPageOrigin));
    path = path.substr(0, path.find_first_of(L"?#"));
    asset = FindAsset(Utf8(path));
  }
  ComPtr<IStream> body;
  std::wstring headers;
  int code = 404;
  const wchar_t* reason = L"Not Found";
  if (asset) {
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->data.data()),
                                  static_cast<UINT>(asset->data.size())));
    std::string mime(asset->mime);
    if (mime.rfind("text/", 0) == 0 || mime == "image/svg+xml") mime += "; charset=utf-8";
    headers = L"Content-Type: " + Utf16(mime) + L"\r\nContent-Security-Policy: " + Utf16(kPageCSP) +
              L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
    code = 200;
    reason = L"OK";
  } else {
    headers = L"Content-Type: text/plain; charset=utf-8";
  }
  ComPtr<ICoreWebView2WebResourceResponse> resp;
  if (w->env && SUCCEEDED(w->env->CreateWebResourceResponse(body.Get(), code, reason,
                                                            headers.c_str(), &resp))) {
    args->put_Response(resp.Get());
  }
  return S_OK;
}

// Keeps every document on the page's origin. A link the user follows to the
// web opens in the browser instead (top level only).
HRESULT Navigating(Window* w, ICoreWebView2NavigationStartingEventArgs* args, bool topLevel) {
  CoText uri;
  if (FAILED(args->get_Uri(&uri.p))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (IsOurURL(uri.str())) return S_OK;
  args->put_Cancel(TRUE);
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  std::string url = Utf8(uri.str());
  if (topLevel && user && IsBrowserURL(url) && w->seam.openBrowser) w->seam.openBrowser(url);
  return S_OK;
}

HRESULT NewWindow(Window* w, ICoreWebView2NewWindowRequestedEventArgs* args) {
  args->put_Handled(TRUE);  // never a second web view
  CoText uri;
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  if (SUCCEEDED(args->get_Uri(&uri.p))) {
    std::string url = Utf8(uri.str());
    if (user && !IsOurURL(uri.str()) && IsBrowserURL(url) && w->seam.openBrowser)
      w->seam.openBrowser(url);
  }
  return S_OK;
}

HRESULT OnMessage(const std::shared_ptr<Window>& w,
                  ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Answer our own page only: the view shows nothing else, but check anyway,
  // since a call is acted upon with the user's rights.
  CoText source, text;
  if (FAILED(args->get_Source(&source.p)) || !IsOurURL(source.str())) return S_OK;
  if (FAILED(args->TryGetWebMessageAsString(&text.p))) return S_OK;
  w->calls->Take(Utf8(text.str()));
  return S_OK;
}

void OnController(const std::shared_ptr<Window>& w, ICoreWebView2Controller* controller) {
  w->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&w->view)) || !w->view) {
    Fail(w.get(), "the web view has no content", E_FAIL);
    return;
  }
  if (auto c2 = Query<ICoreWebView2Controller2>(controller, IID_ICoreWebView2Controller2)) {
    c2->put_DefaultBackgroundColor(
        COREWEBVIEW2_COLOR{255, GetRValue(kGround), GetGValue(kGround), GetBValue(kGround)});
  }
  ICoreWebView2* view = w->view.Get();
  LockDown(view);
  EventRegistrationToken token;
  Window* raw = w.get();
  view->AddWebResourceRequestedFilter((std::wstring(kPageOrigin) + L"/*").c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->add_WebResourceRequested(
      MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [raw](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
            return ServeAsset(raw, a);
          })
          .Get(),
      &token);
  view->add_NavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [raw](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            return Navigating(raw, a, true);
          })
          .Get(),
      &token);
  view->add_FrameNavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [raw](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            return Navigating(raw, a, false);
          })
          .Get(),
      &token);
  view->add_NewWindowRequested(
      MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [raw](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
            return NewWindow(raw, a);
          })
          .Get(),
      &token);
  // The handler lives as long as the view; a weak reference keeps the two
  // from holding each other.
  std::weak_ptr<Window> weak = w;
  view->add_WebMessageReceived(
      MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
            auto strong = weak.lock();
            return strong ? OnMessage(strong, a) : S_OK;
          })
          .Get(),
      &token);
  view->AddScriptToExecuteOnDocumentCreated(
      Utf16(BridgeScript(w->config.methods, Channel::kWebView2)).c_str(), nullptr);
  Resize(w.get());
  w->controller->put_IsVisible(TRUE);
  view->Navigate(kPageURL);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case kRunQueued:
      w->RunQueued();
      return 0;
    case WM_SIZE:
      Resize(w);
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      UINT dpi = WindowDpi(hwnd);
      RECT r{0, 0, MulDiv(kMinWidth, static_cast<int>(dpi), 96),
             MulDiv(kMinHeight, static_cast<int>(dpi), 96)};
      AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      mmi->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      if (w->controller) w->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (w->controller) w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      break;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      w->closed.store(true);
      w->Shut();
      if (w->controller) w->controller->Close();
      w->view.Reset();
      w->controller.Reset();
      w->env.Reset();
      w->hwnd = nullptr;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

app::Transport MakeHooks(const std::shared_ptr<Window>& w) {
  app::Transport hooks;
  hooks.emit = [w](const std::string& name, const nlohmann::json& args) {
    if (w->closed.load()) return;
    w->Post([w, message = EventMessage(name, args)]() { w->Send(message); });
  };
  hooks.openURL = [w](const std::string& url) {
    if (w->closed.load() || !IsBrowserURL(url)) return;
    w->Post([w, url]() {
      if (w->seam.openBrowser) w->seam.openBrowser(url);
    });
  };
  hooks.quit = [w]() {
    w->Post([w]() {
      if (w->hwnd) DestroyWindow(w->hwnd);
    });
  };
  return hooks;
}

// The window class; its background brush, for the caller to delete.
HBRUSH RegisterWindowClass(HINSTANCE inst) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = inst;
  wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));  // Explorer, taskbar, Alt+Tab
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  HBRUSH ground = CreateSolidBrush(kGround);
  wc.hbrBackground = ground;
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  return ground;
}

// The top-level window at the screen's scale, or null (the error printed).
HWND CreateMainWindow(Window* w, HINSTANCE inst) {
  UINT dpi = WindowDpi(nullptr);
  std::wstring title = Utf16(kWindowTitle);
  HWND hwnd =
      CreateWindowExW(0, kClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                      MulDiv(kWidth, static_cast<int>(dpi), 96),
                      MulDiv(kHeight, static_cast<int>(dpi), 96), nullptr, nullptr, inst, w);
  if (!hwnd) {
    std::fprintf(stderr, "velmora-gui: cannot open the window: CreateWindow failed (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
  }
  return hwnd;
}

// The environment is ready: asks it for the web view's controller.
HRESULT OnEnvironment(const std::weak_ptr<Window>& weak, HRESULT hr,
                      ICoreWebView2Environment* env) {
  auto w = weak.lock();
  if (!w || w->closed.load()) return S_OK;
  if (FAILED(hr) || !env) {
    Fail(w.get(), "the WebView2 environment could not be created", FAILED(hr) ? hr : E_FAIL);
    return S_OK;
  }
  w->env = env;
  HRESULT ch = env->CreateCoreWebView2Controller(
      w->hwnd, MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   [weak](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
                     auto w = weak.lock();
                     if (!w || w->closed.load()) {
                       if (controller) controller->Close();
                       return S_OK;
                     }
                     if (FAILED(hr) || !controller) {
                       Fail(w.get(), "the web view could not be created", FAILED(hr) ? hr : E_FAIL);
                       return S_OK;
                     }
                     OnController(w, controller);
                     return S_OK;
                   })
                   .Get());
  if (FAILED(ch)) Fail(w.get(), "the web view could not be created", ch);
  return S_OK;
}

// Starts creating the web view; the rest happens in the completion handlers.
// Gives the environment's handler, which the caller holds while the window
// is open.
auto StartWebView(const std::shared_ptr<Window>& w) {
  std::weak_ptr<Window> weak = w;
  auto done = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [weak](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        return OnEnvironment(weak, hr, env);
      });
  HRESULT hr = w->seam.createEnvironment
                   ? w->seam.createEnvironment(w->seam.userDataFolder, done.Get())
                   : E_FAIL;
  if (FAILED(hr)) Fail(w.get(), "the WebView2 environment could not be created", hr);
  return done;
}

}  // namespace

WindowOutcome RunWebViewWindow(WindowConfig config, WebViewSeam seam) {
  WindowOutcome out;
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(co)) {
    std::fprintf(stderr, "velmora-gui: cannot open the window: COM (HRESULT 0x%08lx)\n",
                 static_cast<unsigned long>(co));
    out.status = 1;
    return out;
  }
  auto w = std::make_shared<Window>();
  w->config = std::move(config);
  w->seam = std::move(seam);
  // The sink holds the window weakly: the pump's state lives as long as a
  // call runs, and the window must not live on in it.
  std::weak_ptr<Window> weak = w;
  Calls::Options calls;
  calls.methods = w->config.methods;
  calls.serve = w->config.call;
  calls.sink = [weak](std::string message) {
    if (auto strong = weak.lock()) {
      strong->Post([strong, message = std::move(message)]() { strong->Send(message); });
    }
  };
  w->calls = std::make_unique<Calls>(std::move(calls));

  HINSTANCE inst = GetModuleHandleW(nullptr);
  HBRUSH ground = RegisterWindowClass(inst);
  w->hwnd = CreateMainWindow(w.get(), inst);
  if (!w->hwnd) {
    out.status = 1;
  } else {
    // The title bar carries no icon; the class icon still shows in the taskbar.
    WTA_OPTIONS noIcon{WTNCA_NODRAWICON, WTNCA_NODRAWICON};
    SetWindowThemeAttribute(w->hwnd, WTA_NONCLIENT, &noIcon, sizeof noIcon);
    w->Open(w->hwnd);
    ShowWindow(w->hwnd, SW_SHOWMAXIMIZED);
    UpdateWindow(w->hwnd);
    auto environmentDone = StartWebView(w);
    if (w->hwnd && w->config.startup) w->config.startup(MakeHooks(w));

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    out.status = w->status;
  }
  out.callsRunning = !w->calls->Close(std::chrono::milliseconds(0));
  UnregisterClassW(kClass, inst);
  DeleteObject(ground);
  CoUninitialize();
  return out;
}

}  // namespace velmora::gui
