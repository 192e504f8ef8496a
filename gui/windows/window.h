// The window on Windows: a Win32 window holding one WebView2 controller,
// behind a seam that hands it the web view's environment and the browser, so
// a test can drive the real window code with web view objects of its own.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "WebView2.h"
#include "gui/shell.h"

namespace velmora::gui {

// The private origin the page is served under (never looked up on a network:
// every request to it is answered by the program).
inline constexpr wchar_t kPageOrigin[] = L"https://app.velmora.invalid";
inline constexpr wchar_t kPageURL[] = L"https://app.velmora.invalid/index.html";

struct WebViewSeam {
  // Starts creating the web view's environment with its user data folder; the
  // handler is invoked on the UI thread when it is ready (or failed).
  std::function<HRESULT(const std::wstring& userDataFolder,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
      createEnvironment;
  // Opens an http or https URL in the user's default browser (already checked
  // with IsBrowserURL).
  std::function<void(const std::string& url)> openBrowser;
  // The user data folder (cookies, caches of the web view).
  std::wstring userDataFolder;
};

struct WindowOutcome {
  int status = 0;             // 0 after the window closed, 1 when it could not be opened
  bool callsRunning = false;  // page calls were still running when it closed
};

// Opens the window and runs its message loop until it closes. COM is
// initialised single-threaded on the calling thread, which is the UI thread.
WindowOutcome RunWebViewWindow(WindowConfig config, WebViewSeam seam);

}  // namespace velmora::gui
