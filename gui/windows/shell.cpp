// The window on Windows: WebView2 through WebView2Loader.dll beside the
// program (mingw cannot link the SDK's static loader), the window itself in
// window.cpp. Without the loader or an installed runtime the user is
// told in a message box what is missing and offered the runtime's download
// page.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include "gui/shell.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "gui/windows/window.h"
#include "platform/browser.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace velmora::gui {
namespace {

// The runtime's download page for users, in Chinese (the setup program
// offers the same page).
constexpr char kRuntimeDownload[] =
    "https://developer.microsoft.com/zh-cn/microsoft-edge/webview2/consumer/";

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
using RuntimeVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);

// The folder of the running program.
std::string ProgramFolder() {
  std::string path = platform::ProgramPath();
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The one fatal path: the window cannot exist on this machine as it is.
int Missing(const wchar_t* what, const std::string& reason) {
  // Through std::cerr: the program's log keeps the line too.
  std::cerr << "velmora-gui: cannot open the window: " << reason << std::endl;
  std::wstring text = std::wstring(L"无法打开 velmora 的窗口：") + what +
                      L"\n\nvelmora 的窗口由 Microsoft Edge WebView2 运行时显示。"
                      L"要现在在浏览器中打开 WebView2 运行时的下载页面吗？";
  int answer =
      MessageBoxW(nullptr, text.c_str(), L"velmora", MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND);
  if (answer == IDYES) (void)platform::OpenInBrowser(kRuntimeDownload);
  return 1;
}

// %LOCALAPPDATA%\velmora\WebView2: never beside the program, which an update
// replaces and which may sit in a folder the user cannot write.
std::wstring UserDataFolder() {
  PWSTR base = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base)) &&
      base) {
    folder = std::wstring(base) + L"\\velmora\\WebView2";
  }
  CoTaskMemFree(base);
  if (!folder.empty()) SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder;
}

}  // namespace

namespace {

bool Usable(HANDLE h) {
  return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void InheritConsole() {
  bool in = Usable(GetStdHandle(STD_INPUT_HANDLE));
  bool out = Usable(GetStdHandle(STD_OUTPUT_HANDLE));
  bool err = Usable(GetStdHandle(STD_ERROR_HANDLE));
  if (in && out && err) return;
  // Started from a console: write there. A double-click has none to attach to.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) std::freopen("CONOUT$", "w", stdout);
  if (!err) std::freopen("CONOUT$", "w", stderr);
  if (!in) std::freopen("CONIN$", "r", stdin);
}

int RunWindow(int, char**, WindowConfig config) {
  std::string loaderPath = ProgramFolder() + "\\WebView2Loader.dll";
  HMODULE loader =
      LoadLibraryExW(platform::Utf16(loaderPath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) {
    return Missing(L"程序所在的文件夹里缺少 WebView2Loader.dll。请把下载的压缩包完整解压后再启动。",
                   "WebView2Loader.dll is missing beside the program (" + loaderPath + ")");
  }
  auto version = reinterpret_cast<RuntimeVersionFn>(reinterpret_cast<void*>(
      GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!version || !create) {
    return Missing(L"程序所在的文件夹里的 WebView2Loader.dll 不完整。请重新下载 velmora。",
                   "WebView2Loader.dll beside the program lacks the environment functions");
  }
  LPWSTR installed = nullptr;
  HRESULT hr = version(nullptr, &installed);
  bool present = SUCCEEDED(hr) && installed && *installed;
  CoTaskMemFree(installed);
  if (!present) {
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "the Microsoft Edge WebView2 Runtime is not installed (HRESULT 0x%08lx)",
                  static_cast<unsigned long>(hr));
    return Missing(L"这台电脑上没有安装 Microsoft Edge WebView2 运行时。", reason);
  }
  std::wstring folder = UserDataFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "velmora-gui: cannot open the window: no local application data folder\n");
    return 1;
  }

  WebViewSeam seam;
  seam.userDataFolder = folder;
  seam.createEnvironment = [create](
                               const std::wstring& data,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    return create(nullptr, data.c_str(), nullptr, done);
  };
  seam.openBrowser = [](const std::string& url) {
    if (Status st = platform::OpenInBrowser(url); !st.ok()) {
      std::fprintf(stderr, "velmora-gui: cannot open %s: %s\n", url.c_str(),
                   st.error().text().c_str());
    }
  };
  WindowOutcome out = RunWebViewWindow(std::move(config), std::move(seam));
  if (out.callsRunning) {
    // A call is still running (a long measurement, say); its result has
    // nowhere to go, and the program's objects are about to be destroyed.
    std::fflush(nullptr);
    _exit(out.status);
  }
  return out.status;
}

}  // namespace velmora::gui
