// A WebView2 of our own, written against the SDK's header: an environment,
// controller and web view that record what the window asks of them and fire
// the events a test asks for, on the UI thread like the real ones. The
// window's real code runs on top of it with a real Win32 message loop.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"

namespace velmora::gui::fake {

using Microsoft::WRL::ComPtr;

// Stands in for the browser control so that window code can be driven and observed from a test.
// The environment makes a view and a controller and delivers them through UiQueue, after the
// creating call has returned. The view keeps the handlers the window registers, and a test fires
// them by calling Navigation, Request, Message or NewWindow, using UiQueue::Run to get onto the UI
// thread. The objects write into one shared Record under its mutex, and the test reads the results
// there. The Record and the queue are held by plain pointer and must outlive these objects.
#define NI \
  override { return E_NOTIMPL; }

// COM string results belong to the caller, who frees them with CoTaskMemFree, so the copy has to
// come from CoTaskMemAlloc. The extra element is the terminator: L"GET" takes 4 wchar_t.
inline LPWSTR CoCopy(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
  return p;
}

// IUnknown for one interface.
template <typename I>
class Unknown : public I {
 public:
  explicit Unknown(const IID& iid) : iid_(iid) {}
  // COM interfaces have no virtual destructor of their own. This one makes the delete in Release
  // reach the derived class, so its strings and ComPtr members are freed too.
  virtual ~Unknown() = default;
  // Answers for IUnknown and the one interface given to the constructor. A request for another
  // interface, such as a later revision of the same one, gets a null pointer and E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      // The pointer handed out carries its own reference, which the caller has to release.
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  const IID iid_;
  // Starts at one for whoever calls new. Make() takes over that reference; adding another there
  // would leave the count at 1 after the last owner let go, and the object would stay alive.
  std::atomic<ULONG> refs_{1};
};

// Hands out `p` as interface I (CopyTo would need __uuidof, which the SDK
// header does not declare for this toolchain).
template <typename I, typename T>
HRESULT Give(const ComPtr<T>& p, I** out) {
  *out = p.Get();
  // A null pointer is passed on as null with S_OK, which is what get_Response returns while no
  // response has been set.
  if (*out) (*out)->AddRef();
  return S_OK;
}

template <typename T, typename... A>
ComPtr<T> Make(A&&... a) {
  ComPtr<T> p;
  // Attach takes the pointer without AddRef, matching the count of one a new object starts with.
  p.Attach(new T(std::forward<A>(a)...));
  return p;
}

// What the window did to the web view, read by the test thread.
struct Posted {
  // One message sent to the page, converted to UTF-8. The thread id and the flag are taken at the
  // moment of the call, so a test can check that the window posts from its UI thread and not after
  // closing the controller.
  std::string text;
  DWORD thread;
  bool afterClose;
};

// A plain copy of an answer, free of COM references, so the test thread can read it after the
// objects that carried it are gone.
struct Response {
  int status = 0;
  std::wstring reason, headers;
  std::string body;
};

// The fakes hold mu while they touch these fields, and a reader on another thread needs it too. It
// is not recursive, so it must be released before a handler of the window is invoked: that handler
// may call back into a method that takes it again.
struct Record {
  std::mutex mu;
  DWORD uiThread = 0;
  HWND parent = nullptr;
  RECT bounds{};
  // Counts the calls to put_Bounds, so setting the same rectangle twice still shows as two.
  int boundsSet = 0;
  bool visible = false;
  bool closed = false;
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> filters;
  std::vector<std::wstring> scripts;
  // Keyed by the property name without its prefix. Reading a setting that was not written adds it
  // as FALSE, because the getter uses operator[].
  std::map<std::wstring, BOOL> settings;
  std::vector<Posted> posted;
  // A second answer for the same URL replaces the first.
  std::map<std::wstring, Response> responses;  // by request URL
};

// Settings: every put_ is recorded by name.
class Settings final : public Unknown<ICoreWebView2Settings> {
 public:
  explicit Settings(Record* r) : Unknown(IID_ICoreWebView2Settings), r_(r) {}
// Makes a getter and setter pair for one property. L## #name turns the name into a wide string, so
// IsStatusBarEnabled is stored under L"IsStatusBarEnabled".
#define SETTING(name)                                      \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { \
    std::lock_guard<std::mutex> l(r_->mu);                 \
    *v = r_->settings[L## #name];                          \
    return S_OK;                                           \
  }                                                        \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {  \
    std::lock_guard<std::mutex> l(r_->mu);                 \
    r_->settings[L## #name] = v;                           \
    return S_OK;                                           \
  }
  SETTING(IsScriptEnabled)
  SETTING(IsWebMessageEnabled)
  SETTING(AreDefaultScriptDialogsEnabled)
  SETTING(IsStatusBarEnabled)
  SETTING(AreDevToolsEnabled)
  SETTING(AreDefaultContextMenusEnabled)
  SETTING(AreHostObjectsAllowed)
  SETTING(IsZoomControlEnabled)
  SETTING(IsBuiltInErrorPageEnabled)
#undef SETTING

 private:
  Record* r_;
};

// Describes a request as a GET for one address, the two things its working getters report.
class Request final : public Unknown<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri)
      : Unknown(IID_ICoreWebView2WebResourceRequest), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoCopy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* m) override {
    *m = CoCopy(L"GET");
    return S_OK;
  }
  // NI closes each declaration with a body that returns E_NOTIMPL, so the next HRESULT begins a
  // new method even though the text runs on. The unused methods have to be defined because they
  // are pure virtual in the interface, and the class could not be created otherwise.
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) NI HRESULT STDMETHODCALLTYPE
      put_Method(LPCWSTR) NI HRESULT STDMETHODCALLTYPE
      get_Content(IStream**) NI HRESULT STDMETHODCALLTYPE
      put_Content(IStream*) NI HRESULT STDMETHODCALLTYPE
      get_Headers(ICoreWebView2HttpRequestHeaders**) NI

      private : std::wstring uri_;
};

class ResponseObject final : public Unknown<ICoreWebView2WebResourceResponse> {
 public:
  explicit ResponseObject(Response r)
      : Unknown(IID_ICoreWebView2WebResourceResponse), r(std::move(r)) {}
  // Public because the getters of this class return E_NOTIMPL: WebView::Request reads the answer
  // straight from this member.
  Response r;
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) NI HRESULT STDMETHODCALLTYPE
      put_Content(IStream*) NI HRESULT STDMETHODCALLTYPE
      get_Headers(ICoreWebView2HttpResponseHeaders**) NI HRESULT STDMETHODCALLTYPE
      get_StatusCode(int*) NI HRESULT STDMETHODCALLTYPE
      put_StatusCode(int) NI HRESULT STDMETHODCALLTYPE
      get_ReasonPhrase(LPWSTR*) NI HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) NI
};

class ResourceArgs final : public Unknown<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri)
      : Unknown(IID_ICoreWebView2WebResourceRequestedEventArgs),
        request_(Make<Request>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** r) override {
    return Give(request_, r);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** r) override {
    return Give(response, r);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // The ComPtr takes a reference, so the response outlives the handler that set it and can be
    // read once Invoke has returned.
    response = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* c) override {
    *c = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  }
  // The declaration after NI is a public data member, null until the handler calls put_Response.
  HRESULT STDMETHODCALLTYPE
  GetDeferral(ICoreWebView2Deferral**) NI ComPtr<ICoreWebView2WebResourceResponse> response;

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
};

// Carries the sender's address apart from the text, so a test can post the same message under
// different sources and see which ones the window acts on.
class MessageArgs final : public Unknown<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : Unknown(IID_ICoreWebView2WebMessageReceivedEventArgs),
        source_(std::move(source)),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
    *s = CoCopy(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* t) override {
    *t = CoCopy(text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) NI

      private : std::wstring source_,
                text_;
};

class NavigationArgs final : public Unknown<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, BOOL user)
      : Unknown(IID_ICoreWebView2NavigationStartingEventArgs), uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
    *u = CoCopy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* u) override {
    *u = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* c) override {
    *c = cancel;
    return S_OK;
  }
  // Stores the handler's decision in the public cancel member, which starts as FALSE; a handler
  // that does nothing therefore lets the navigation continue.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancel = c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) NI HRESULT STDMETHODCALLTYPE
      get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) NI HRESULT STDMETHODCALLTYPE
      get_NavigationId(UINT64*) NI BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  BOOL user_;
};

// Collects the handler's reply to a request for a new window. handled starts as FALSE and
// newWindow as null, so an untouched object reads as a request the window did not answer.
class NewWindowArgs final : public Unknown<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, BOOL user)
      : Unknown(IID_ICoreWebView2NewWindowRequestedEventArgs), uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* u) override {
    *u = CoCopy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* u) override {
    *u = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
    newWindow = w;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** w) override { return Give(newWindow, w); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* h) override {
    *h = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) NI HRESULT STDMETHODCALLTYPE
      get_WindowFeatures(ICoreWebView2WindowFeatures**) NI BOOL handled = FALSE;
  ComPtr<ICoreWebView2> newWindow;

 private:
  std::wstring uri_;
  BOOL user_;
};

// Declared early because WebView stores a pointer to it, while Environment in turn needs the
// complete WebView to create one.
class Environment;

class WebView final : public Unknown<ICoreWebView2> {
 public:
  WebView(Record* r, Environment* env) : Unknown(IID_ICoreWebView2), r_(r), env_(env) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
    // Created on first use and then kept, so repeated calls return the same object.
    if (!settings_) settings_ = Make<Settings>(r_);
    return Give(settings_, s);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = CoCopy(source_);
    return S_OK;
  }
  // Starts a navigation the way the page's own link would: NavigationStarting,
  // then, unless cancelled, the document's request through the filters.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    {
      std::lock_guard<std::mutex> l(r_->mu);
      // Recorded before the handler is asked, so a cancelled navigation is in the list as well.
      // The inner block drops the lock before the handler runs.
      r_->navigations.push_back(uri);
    }
    // A cancelled navigation still returns S_OK, but source_ keeps the previous address and no
    // document request is made.
    if (!Navigation(uri, FALSE, false)) return S_OK;
    source_ = uri;
    Request(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    // There is a single slot for each event, so registering again replaces the earlier handler.
    // The ComPtr keeps the handler alive after the window drops its own reference.
    navigationStarting = h;
    t->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) override {
    frameNavigationStarting = h;
    // The five events give out the fixed tokens 1 to 5. They just tell the events apart, as the
    // matching remove_ methods return E_NOTIMPL.
    t->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    newWindowRequested = h;
    t->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    webMessageReceived = h;
    t->value = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    webResourceRequested = h;
    t->value = 5;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    std::lock_guard<std::mutex> l(r_->mu);
    // Stored as given, without the resource context. Request() later matches addresses against
    // this list.
    r_->filters.push_back(uri);
    return S_OK;
  }
  // Records the script without running it, and the completion handler is not called, so code that
  // waits for that completion would not get it here.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    std::lock_guard<std::mutex> l(r_->mu);
    r_->scripts.push_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    // With a length of -1 the count includes the terminator, so "ok" gives 3 and a string of 2. If
    // the conversion fails n is 0 and the text stays empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
    std::lock_guard<std::mutex> l(r_->mu);
    r_->posted.push_back({s, GetCurrentThreadId(), r_->closed});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) NI HRESULT STDMETHODCALLTYPE
      remove_NavigationStarting(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                         EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_ContentLoading(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                        EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_SourceChanged(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                         EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_HistoryChanged(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                              EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_NavigationCompleted(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      remove_FrameNavigationStarting(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                   EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_FrameNavigationCompleted(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                              EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_ScriptDialogOpening(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                              EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_PermissionRequested(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                        EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_ProcessFailed(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) NI HRESULT STDMETHODCALLTYPE
      ExecuteScript(LPCWSTR,
                    ICoreWebView2ExecuteScriptCompletedHandler*) NI HRESULT STDMETHODCALLTYPE
      CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                     ICoreWebView2CapturePreviewCompletedHandler*) NI HRESULT STDMETHODCALLTYPE
      Reload() NI HRESULT STDMETHODCALLTYPE
      PostWebMessageAsJson(LPCWSTR) NI HRESULT STDMETHODCALLTYPE
      remove_WebMessageReceived(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                 ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
          NI HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) NI HRESULT STDMETHODCALLTYPE
      get_CanGoBack(BOOL*) NI HRESULT STDMETHODCALLTYPE
      get_CanGoForward(BOOL*) NI HRESULT STDMETHODCALLTYPE GoBack() NI HRESULT STDMETHODCALLTYPE
      GoForward() NI HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
          LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) NI HRESULT STDMETHODCALLTYPE
      Stop() NI HRESULT STDMETHODCALLTYPE
      remove_NewWindowRequested(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                               EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_DocumentTitleChanged(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      get_DocumentTitle(LPWSTR*) NI HRESULT STDMETHODCALLTYPE
      AddHostObjectToScript(LPCWSTR, VARIANT*) NI HRESULT STDMETHODCALLTYPE
      RemoveHostObjectFromScript(LPCWSTR) NI HRESULT STDMETHODCALLTYPE
      OpenDevToolsWindow() NI HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
          ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
          EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_ContainsFullScreenElementChanged(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      get_ContainsFullScreenElement(BOOL*) NI HRESULT STDMETHODCALLTYPE
      remove_WebResourceRequested(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      RemoveWebResourceRequestedFilter(
          const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) NI HRESULT STDMETHODCALLTYPE
      add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                               EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_WindowCloseRequested(EventRegistrationToken) NI

      // Fires NavigationStarting (or FrameNavigationStarting); true when the
      // window let it go ahead.
      bool Navigation(const std::wstring& uri, BOOL user, bool frame) {
    auto args = Make<NavigationArgs>(uri, user);
    auto& h = frame ? frameNavigationStarting : navigationStarting;
    // Invoke is a direct call, so the handler's answer is already in args when the next line reads
    // it. Without a handler the navigation goes ahead.
    if (h) h->Invoke(this, args.Get());
    return !args->cancel;
  }
  // A request the page makes; its answer is recorded when a filter matched.
  void Request(const std::wstring& uri);
  // A message the page at `source` posts.
  void Message(const std::wstring& source, const std::wstring& text) {
    // With no handler registered the message is dropped without a trace in the Record.
    auto args = Make<MessageArgs>(source, text);
    if (webMessageReceived) webMessageReceived->Invoke(this, args.Get());
  }
  // window.open or a link with a target; gives (handled, new window set).
  std::pair<BOOL, bool> NewWindow(const std::wstring& uri, BOOL user) {
    auto args = Make<NewWindowArgs>(uri, user);
    if (newWindowRequested) newWindowRequested->Invoke(this, args.Get());
    // A handler that sets Handled and supplies no window gives {TRUE, false}; with no handler at
    // all the result is {FALSE, false}.
    return {args->handled, args->newWindow != nullptr};
  }

  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigationStarting, frameNavigationStarting;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> webResourceRequested;

 private:
  Record* r_;
  Environment* env_;
  ComPtr<ICoreWebView2Settings> settings_;
  // What get_Source reports until a first navigation is allowed.
  std::wstring source_ = L"about:blank";
};

// Keeps visibility, bounds and the closed flag in the Record instead of in itself, so they can
// still be read after the window has released the controller.
class Controller final : public Unknown<ICoreWebView2Controller> {
 public:
  Controller(Record* r, ComPtr<WebView> view)
      : Unknown(IID_ICoreWebView2Controller), r_(r), view_(std::move(view)) {}
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    std::lock_guard<std::mutex> l(r_->mu);
    *v = r_->visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    std::lock_guard<std::mutex> l(r_->mu);
    r_->visible = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* b) override {
    std::lock_guard<std::mutex> l(r_->mu);
    *b = r_->bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT b) override {
    std::lock_guard<std::mutex> l(r_->mu);
    r_->bounds = b;
    ++r_->boundsSet;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* p) override {
    std::lock_guard<std::mutex> l(r_->mu);
    *p = r_->parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard<std::mutex> l(r_->mu);
    // Closing sets a flag and nothing more. The view keeps working, which is how a message posted
    // too late gets recorded with afterClose set instead of being lost.
    r_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override { return Give(view_, v); }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) NI HRESULT STDMETHODCALLTYPE
      put_ZoomFactor(double) NI HRESULT STDMETHODCALLTYPE
      add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                            EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_ZoomFactorChanged(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      SetBoundsAndZoomFactor(RECT, double) NI HRESULT STDMETHODCALLTYPE
      add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                             EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_MoveFocusRequested(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                   EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_GotFocus(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                    EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_LostFocus(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_AcceleratorKeyPressed(EventRegistrationToken) NI HRESULT STDMETHODCALLTYPE
      put_ParentWindow(HWND) NI

      private : Record* r_;
  ComPtr<WebView> view_;
};

// Runs work on the UI thread through a message-only window of its own, the
// way the real web view's completions and events arrive: by the window's
// message loop.
class UiQueue {
 public:
  // Call on the UI thread.
  void Create() {
    WNDCLASSW wc{};
    // The lambda captures nothing, which is what allows it to become a plain window procedure
    // pointer. The work to do travels in lParam.
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_APP) {
        // The message owns the function object, so it is deleted here after it has run.
        auto* fn = reinterpret_cast<std::function<void()>*>(l);
        (*fn)();
        delete fn;
        return 0;
      }
      return DefWindowProcW(h, m, w, l);
    };
    wc.lpszClassName = L"velmora.fake.webview2";
    wc.hInstance = GetModuleHandleW(nullptr);
    // The result is ignored on purpose of reuse: a second queue in the same process finds the
    // class already registered, and creating its window still works.
    RegisterClassW(&wc);
    // The window belongs to the thread that creates it, and that thread's message loop is the one
    // that will run the posted work.
    hwnd_ = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                          nullptr);
  }
  void Post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // Ownership passes to the message only if posting succeeds; otherwise the object is freed
    // here. Without the hwnd_ check, a post before Create() would go to the calling thread's queue
    // with no window to handle it.
    if (!hwnd_ || !PostMessageW(hwnd_, WM_APP, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
  }
  // Runs `fn` on the UI thread and waits for it; false when it did not run
  // within two seconds (the loop has ended).
  bool Run(std::function<void()> fn) {
    // Shared between the caller and the queued work, since after a timeout the caller returns
    // while the work may still run later and set the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Post([fn = std::move(fn), done]() {
      fn();
      done->store(true);
    });
    // 400 waits of 5 ms make the two seconds. Call it from a thread other than the UI thread:
    // there the wait would block the very loop that has to run the work.
    for (int i = 0; i < 400 && !done->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done->load();
  }

 private:
  HWND hwnd_ = nullptr;
};

class Environment final : public Unknown<ICoreWebView2Environment> {
 public:
  Environment(Record* r, UiQueue* ui) : Unknown(IID_ICoreWebView2Environment), r_(r), ui_(ui) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    {
      std::lock_guard<std::mutex> l(r_->mu);
      r_->parent = parent;
    }
    // A further call replaces both members, so they refer to the latest view and controller.
    view = Make<WebView>(r_, this);
    controller = Make<Controller>(r_, view);
    // Holds a reference to the handler until the posted call has run, as the caller may release
    // its own once this method returns.
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(done);
    // A local copy ties the completion to the controller made by this call, even if the member has
    // been replaced by the time it runs.
    ComPtr<Controller> c = controller;
    ui_->Post([keep, c]() { keep->Invoke(S_OK, c.Get()); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    Response r;
    r.status = status;
    // Assigning a null pointer to a wstring is undefined, so null becomes an empty string.
    r.reason = reason ? reason : L"";
    r.headers = headers ? headers : L"";
    if (content) {
      char buf[4096];
      // Read may deliver less than asked for, so the loop goes on until it gets 0 bytes or a
      // failure. A body of 10000 bytes can arrive as 4096, 4096 and 1808.
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) r.body.append(buf, got);
    }
    auto resp = Make<ResponseObject>(std::move(r));
    // Give adds the caller's reference; the local one goes away on return, leaving the caller as
    // the owner.
    return Give(resp, out);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) NI HRESULT STDMETHODCALLTYPE
      add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                     EventRegistrationToken*) NI HRESULT STDMETHODCALLTYPE
      remove_NewBrowserVersionAvailable(EventRegistrationToken) NI ComPtr<WebView> view;
  ComPtr<Controller> controller;

 private:
  Record* r_;
  UiQueue* ui_;
};

// Plays the part of the page's network request: the window's handler is asked if a filter covers
// the address. A filter ending in a star matches as a prefix, so one of 12 characters compares its
// first 11. A filter without the star matches nothing here, and an empty one is skipped before
// back() is reached.
inline void WebView::Request(const std::wstring& uri) {
  bool matched = false;
  {
    std::lock_guard<std::mutex> l(r_->mu);
    for (const auto& f : r_->filters) {
      // The window's filters are "<origin>/*".
      if (f.size() >= 1 && f.back() == L'*' &&
          uri.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0)
        matched = true;
    }
  }
  // The lock is already released at this point, so the handler is free to call methods that take
  // it.
  if (!matched || !webResourceRequested) return;
  auto args = Make<ResourceArgs>(uri);
  webResourceRequested->Invoke(this, args.Get());
  // With no answer nothing is stored, so a missing entry in responses means the request was not
  // matched or not answered.
  if (!args->response) return;
  // Valid because the responses made by CreateWebResourceResponse are of this class. A handler
  // that supplied another implementation of the interface would break the cast.
  auto* resp = static_cast<ResponseObject*>(args->response.Get());
  std::lock_guard<std::mutex> l(r_->mu);
  r_->responses[uri] = resp->r;
}

#undef NI

}  // namespace velmora::gui::fake
