// The Windows window's real code (gui/windows/window.cpp) on a WebView2 of
// our own (fake_webview.h) under a real Win32 message loop: the page served
// with its policy, calls answered and events delivered on the UI thread,
// navigation kept on the page's origin, the browser for links, the
// controller following the window's size, and a close while a call runs.
#include "gui/windows/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_webview.h"
#include "gui/assets.h"
#include "gui/bridge.h"
#include "gui/windows/com_handler.h"

namespace velmora::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The first call only measures. With a length of -1 the count includes the terminator, so the
// string gets n - 1 characters: an empty input gives n = 1 and an empty result.
std::string Utf8(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The way back from Utf8, counted in UTF-16 units: "测量" is 6 bytes of UTF-8, n comes out as 3 with
// the terminator, and the result holds 2 units.
std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

// Polls every 2 ms on the calling thread. The condition is tested before the clock, so one that
// already holds returns true without a sleep. It is called with no lock held and must take the
// locks it needs itself.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One window on its own UI thread over the fake web view; the test thread
// drives it.
class Harness {
 public:
  explicit Harness(std::function<Expected<json>(const std::string&, const json&)> call) {
    WindowConfig config;
    // The names the page may call. "Unknown" is left out on purpose in the tests: Echo would
    // answer it with a result, so the error they expect shows it was refused before reaching
    // config.call.
    config.methods = {"Echo", "Fail", "Wait"};
    config.call = std::move(call);
    // Keeps the functions the window hands to the application, so that a test can call them from
    // threads of its own.
    config.startup = [this](app::Transport shell) {
      std::lock_guard<std::mutex> l(mu_);
      shell_ = std::move(shell);
    };
    WebViewSeam seam;
    seam.userDataFolder = L"C:\\users\\test\\AppData\\Local\\velmora\\WebView2";
    seam.createEnvironment = [this](
                                 const std::wstring& folder,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
      {
        // This runs on the thread that creates the web view, which makes its id the one that
        // posted messages and browser calls are compared with later.
        std::lock_guard<std::mutex> l(rec.mu);
        rec.uiThread = GetCurrentThreadId();
      }
      folder_ = folder;
      ui.Create();
      env_ = fake::Make<fake::Environment>(&rec, &ui);
      // Takes a reference on the handler, so it is still alive when the queued lambda runs, after
      // this function has returned.
      Microsoft::WRL::ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(done);
      auto env = env_;
      // The result goes through the UI queue instead of a direct call, so the window has to cope
      // with an environment that arrives after createEnvironment has returned S_OK.
      ui.Post([keep, env]() { keep->Invoke(S_OK, env.Get()); });
      return S_OK;
    };
    // Only records the link, with the thread that asked for it; no browser is started by a test.
    seam.openBrowser = [this](const std::string& url) {
      std::lock_guard<std::mutex> l(mu_);
      browser_.push_back({url, GetCurrentThreadId()});
    };
    // The thread owns config and seam from here on; the lambda is mutable so that it can move them
    // further into RunWebViewWindow. Setting the outcome is its last act, which is what Ended
    // waits for.
    thread_ = std::thread([this, config = std::move(config), seam = std::move(seam)]() mutable {
      WindowOutcome out = RunWebViewWindow(std::move(config), std::move(seam));
      outcome_.set_value(out);
    });
    // Taking the future after the thread has started loses nothing: the promise keeps an outcome
    // that was set earlier.
    ended_ = outcome_.get_future();
    // Up: the page navigated to and its document answered.
    ready_ = WaitFor([this] {
      std::lock_guard<std::mutex> l(rec.mu);
      return !rec.responses.empty();
    });
  }
  ~Harness() {
    // Still joinable means that Ended has not collected the window, so it is closed here. The join
    // matters because the thread uses members of this object, and destroying a joinable
    // std::thread ends the process.
    if (thread_.joinable()) {
      Close();
      thread_.join();
    }
  }

  bool ready() const { return ready_; }
  HWND hwnd() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.parent;
  }
  DWORD uiThread() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.uiThread;
  }
  // The pointer is owned by env_. The tests use it inside ui.Run, so that the fake raises its
  // events on the UI thread.
  fake::WebView* view() { return env_->view.Get(); }
  // Returns a copy, so the functions are called with mu_ free. openBrowser locks mu_ itself, and a
  // caller that held it would block the UI thread.
  app::Transport shell() {
    std::lock_guard<std::mutex> l(mu_);
    return shell_;
  }
  std::vector<fake::Posted> posted() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.posted;
  }
  std::vector<std::pair<std::string, DWORD>> browser() {
    std::lock_guard<std::mutex> l(mu_);
    return browser_;
  }
  // Posting only queues WM_CLOSE and returns at once, so this works from the test thread; Ended
  // tells when the window is really gone.
  void Close() { PostMessageW(hwnd(), WM_CLOSE, 0, 0); }
  // The window's outcome once RunWebViewWindow returned (nothing within 5 s).
  std::optional<WindowOutcome> Ended() {
    // On a timeout the thread stays joinable and is left to the destructor. After a success the
    // future is spent, since get() empties it, so an outcome can be fetched only once.
    if (ended_.wait_for(5s) != std::future_status::ready) return std::nullopt;
    thread_.join();
    return ended_.get();
  }
  // Takes no lock: folder_ is written once, while the environment is created, and that comes
  // before the response the constructor waits for. The first test relies on this, as it calls
  // folder() with rec.mu held.
  std::wstring folder() const { return folder_; }

  // What the fake has seen. The UI thread writes it while the test reads, so its fields are read
  // under rec.mu.
  fake::Record rec;
  fake::UiQueue ui;

 private:
  // Guards shell_ and browser_. It is separate from rec.mu, which guards the fake's records.
  std::mutex mu_;
  app::Transport shell_;
  std::vector<std::pair<std::string, DWORD>> browser_;
  Microsoft::WRL::ComPtr<fake::Environment> env_;
  std::wstring folder_;
  std::promise<WindowOutcome> outcome_;
  std::future<WindowOutcome> ended_;
  std::thread thread_;
  bool ready_ = false;
};

// Gives back the method and its arguments, so a test can see they arrived unchanged. "Fail"
// returns an error with non-ASCII text and the arguments as JSON: [443] gives "节点不可达: [443]".
Expected<json> Echo(const std::string& method, const json& args) {
  if (method == "Fail") return Error::New("节点不可达: " + args.dump());
  return json{{"method", method}, {"args", args}};
}

TEST(WebView2Window, ServesThePageWithItsPolicyAndNothingOfABrowser) {
  Harness h(Echo);
  ASSERT_TRUE(h.ready()) << "the page was never requested";
  // A unique_lock, because it has to be released halfway through, before the messages sent to the
  // window.
  std::unique_lock<std::mutex> l(h.rec.mu);
  ASSERT_EQ(h.rec.navigations, std::vector<std::wstring>{kPageURL});
  EXPECT_EQ(h.rec.filters, std::vector<std::wstring>{std::wstring(kPageOrigin) + L"/*"});
  const auto& page = h.rec.responses[kPageURL];
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, std::string(FindAsset("/index.html")->data));
  EXPECT_NE(page.headers.find(L"Content-Type: text/html"), std::wstring::npos)
      << Utf8(page.headers);
  // The match runs to the line's end, so a policy with anything added after the expected text
  // fails too.
  EXPECT_NE(page.headers.find(L"Content-Security-Policy: " + Wide(kPageCSP) + L"\r\n"),
            std::wstring::npos)
      << Utf8(page.headers);
  EXPECT_EQ(h.rec.parent != nullptr, true);
  EXPECT_TRUE(h.rec.visible);
  // The bridge over WebView2's message channel, set up before the page runs.
  ASSERT_EQ(h.rec.scripts.size(), 1u);
  // The list repeats config.methods of the Harness; a change there has to be made here as well.
  EXPECT_EQ(Utf8(h.rec.scripts[0]), BridgeScript({"Echo", "Fail", "Wait"}, Channel::kWebView2));
  for (const wchar_t* off :
       {L"AreDevToolsEnabled", L"AreDefaultContextMenusEnabled", L"AreDefaultScriptDialogsEnabled",
        L"AreHostObjectsAllowed", L"IsZoomControlEnabled", L"IsStatusBarEnabled"}) {
    // The count comes first because operator[] on the next line would insert false for a setting
    // that was never written, and the check would pass.
    ASSERT_EQ(h.rec.settings.count(off), 1u) << Utf8(off) << " was never set";
    EXPECT_FALSE(h.rec.settings[off]) << Utf8(off);
  }
  EXPECT_TRUE(h.rec.settings[L"IsWebMessageEnabled"]);
  EXPECT_EQ(h.folder(), L"C:\\users\\test\\AppData\\Local\\velmora\\WebView2");
  // Read straight from the record: h.hwnd() would lock rec.mu a second time on this thread, which
  // std::mutex does not allow.
  HWND hwnd = h.rec.parent;
  l.unlock();  // the UI thread records into h.rec while it answers below

  // The window of the window table: title, maximised, a minimum size.
  wchar_t title[128] = {};
  GetWindowTextW(hwnd, title, 128);
  EXPECT_EQ(Utf8(title), kWindowTitle);
  EXPECT_TRUE(IsZoomed(hwnd));
  MINMAXINFO mmi{};
  // SendMessageW returns only after the window procedure has run on the UI thread. mmi starts at
  // zero, so the checks below hold only if the window filled in its minimum size.
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_GE(mmi.ptMinTrackSize.x, 880);
  EXPECT_GE(mmi.ptMinTrackSize.y, 620);
}

TEST(WebView2Window, AnswersEveryFileOfThePageAndNothingElse) {
  Harness h(Echo);
  ASSERT_TRUE(h.ready());
  const std::wstring o = kPageOrigin;
  struct Case {
    std::wstring url;
    int status;
    std::wstring type;
    std::string body;
  };
  // A query is ignored when the file is looked up, and "/" stands for the index page. A path with
  // ".." gets 404 even though it would resolve to a file that exists.
  const Case cases[] = {
      {o + L"/main.js", 200, L"text/javascript", std::string(FindAsset("/main.js")->data)},
      {o + L"/logo.svg?v=2", 200, L"image/svg+xml", std::string(FindAsset("/logo.svg")->data)},
      {o + L"/", 200, L"text/html", std::string(FindAsset("/index.html")->data)},
      {o + L"/../index.html", 404, L"", ""},
      {o + L"/missing.js", 404, L"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.ui.Run([&] { h.view()->Request(c.url); }));
    // Locked anew in each round and released at its end, since the next Request makes the UI
    // thread write to the same record.
    std::lock_guard<std::mutex> l(h.rec.mu);
    ASSERT_EQ(h.rec.responses.count(c.url), 1u) << Utf8(c.url);
    const auto& r = h.rec.responses[c.url];
    EXPECT_EQ(r.status, c.status) << Utf8(c.url);
    EXPECT_EQ(r.body, c.body) << Utf8(c.url);
    if (c.status == 200) {
      EXPECT_NE(r.headers.find(L"Content-Type: " + c.type), std::wstring::npos) << Utf8(r.headers);
      EXPECT_NE(r.headers.find(L"Content-Security-Policy: "), std::wstring::npos)
          << Utf8(r.headers);
    }
  }
}

TEST(WebView2Window, CallsOverlapAndAreAnsweredOnTheUiThread) {
  // "Wait" finishes only once "Echo" has: calls run side by side.
  std::promise<void> echoed;
  auto echoedDone = echoed.get_future().share();
  // The promise and its future are declared before the Harness, so they outlive the window whose
  // calls refer to them.
  Harness h([&](const std::string& method, const json& args) -> Expected<json> {
    if (method == "Wait") {
      // If calls ran in turn, "Echo" could not start while this one waits. The wait would then run
      // out and the error would show up as the answer to id 1.
      if (echoedDone.wait_for(5s) != std::future_status::ready)
        return Error::New("calls ran one after another");
      return json("waited");
    }
    auto r = Echo(method, args);
    // A promise can be set once, and a second set_value throws, so this test can let only one
    // "Echo" through.
    if (method == "Echo") echoed.set_value();
    return r;
  });
  ASSERT_TRUE(h.ready());
  const std::wstring page = kPageURL;
  ASSERT_TRUE(h.ui.Run([&] {
    // "Wait" is sent first, so that running calls in order of arrival would be noticed.
    h.view()->Message(page, LR"({"id":1,"method":"Wait","args":[]})");
    h.view()->Message(page, LR"({"id":2,"method":"Echo","args":["测量",{"port":8080}]})");
    h.view()->Message(page, LR"({"id":3,"method":"Fail","args":[443]})");
    h.view()->Message(page, LR"({"id":4,"method":"Unknown","args":[]})");
    // Another document's message is no call, whatever it says.
    h.view()->Message(L"https://evil.example/", LR"({"id":5,"method":"Echo","args":[]})");
    // The host merely begins with app.velmora.invalid and belongs to another domain, so comparing
    // the start of the name is not enough to accept it.
    h.view()->Message(L"https://app.velmora.invalid.evil.example/",
                      LR"({"id":6,"method":"Echo","args":[]})");
  }));
  ASSERT_TRUE(WaitFor([&] { return h.posted().size() >= 4; })) << h.posted().size();
  std::this_thread::sleep_for(50ms);  // room for a stray answer to 5 or 6
  // Keyed by id because overlapping calls may be answered in any order. A stray answer to 5 or 6
  // would make a fifth entry and fail the size check.
  std::map<int, json> answers;
  for (const auto& p : h.posted()) {
    EXPECT_EQ(p.thread, h.uiThread()) << "posted off the UI thread: " << p.text;
    json m = json::parse(p.text);
    answers[m["id"].get<int>()] = m;
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1]["result"], "waited");
  EXPECT_EQ(answers[2]["result"], (json{{"method", "Echo"}, {"args", {"测量", {{"port", 8080}}}}}));
  EXPECT_EQ(answers[3]["error"], "节点不可达: [443]");
  EXPECT_EQ(answers[4]["error"], "velmora: unknown method \"Unknown\"");
}

TEST(WebView2Window, EventsAndLinksFromWorkersArriveOnTheUiThread) {
  Harness h(Echo);
  ASSERT_TRUE(h.ready());
  app::Transport shell = h.shell();
  ASSERT_TRUE(shell.emit && shell.openURL && shell.quit);
  // All four calls come from one worker that is joined right away, so the order of the two events
  // is fixed while their delivery still has to cross to the UI thread.
  std::thread([&] {
    shell.emit("phase", json::array({"测量 TCP/8080 下行"}));
    shell.emit("sample", json{{"t_ms", 200}});
    shell.openURL("https://center.example/r/abc");
    shell.openURL("file:///C:/Windows/system32/calc.exe");
  }).join();
  ASSERT_TRUE(WaitFor([&] { return h.posted().size() >= 2 && !h.browser().empty(); }));
  auto posted = h.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].text, EventMessage("phase", json::array({"测量 TCP/8080 下行"})));
  EXPECT_EQ(posted[1].text, EventMessage("sample", json{{"t_ms", 200}}));
  for (const auto& p : posted) EXPECT_EQ(p.thread, h.uiThread());
  // Time for the file: link to turn up. Two links were asked for and only the https one may reach
  // the browser.
  std::this_thread::sleep_for(50ms);
  auto browser = h.browser();
  ASSERT_EQ(browser.size(), 1u);
  EXPECT_EQ(browser[0].first, "https://center.example/r/abc");
  EXPECT_EQ(browser[0].second, h.uiThread());
  // Quit from a worker closes the window and ends the loop.
  std::thread([&] { shell.quit(); }).join();
  auto out = h.Ended();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 0);
}

TEST(WebView2Window, KeepsEveryDocumentOnThePageAndSendsLinksToTheBrowser) {
  Harness h(Echo);
  ASSERT_TRUE(h.ready());
  struct Case {
    std::wstring url;
    BOOL user;
    bool frame;
    bool allowed;
    bool browser;
  };
  const std::wstring o = kPageOrigin;
  // A document is allowed only on the page's own origin, in a frame or not. The browser gets a
  // link only if it is http(s), started by the user and not from a frame.
  const Case cases[] = {
      {o + L"/index.html", FALSE, false, true, false},
      {o + L"/index.html", FALSE, true, true, false},
      {L"https://evil.example/", FALSE, false, false, false},     // a script's redirect
      {L"https://center.example/r/1", TRUE, false, false, true},  // a link the user clicked
      {L"https://app.velmora.invalid.evil.example/", TRUE, false, false, true},
      {L"http://center.example/r/2", TRUE, true, false, false},  // never from a frame
      {L"https://evil.example/frame", FALSE, true, false, false},
      {L"file:///C:/Windows/win.ini", TRUE, false, false, false},
      {L"javascript:alert(1)", TRUE, false, false, false},
      {L"data:text/html,<b>x</b>", FALSE, true, false, false},
  };
  for (const auto& c : cases) {
    // The list of opened links only grows, so the difference in length is what this one navigation
    // added.
    size_t before = h.browser().size();
    bool allowed = false;
    ASSERT_TRUE(h.ui.Run([&] { allowed = h.view()->Navigation(c.url, c.user, c.frame); }));
    EXPECT_EQ(allowed, c.allowed) << Utf8(c.url);
    auto browser = h.browser();
    EXPECT_EQ(browser.size() - before, c.browser ? 1u : 0u) << Utf8(c.url);
    // The size is tested again because EXPECT_EQ does not stop the test, and back() on an empty
    // list is undefined.
    if (c.browser && browser.size() > before) {
      EXPECT_EQ(Wide(browser.back().first), c.url);
    }
  }
  // New windows: never inside; the user's http(s) links go to the browser.
  struct NewCase {
    std::wstring url;
    BOOL user;
    bool browser;
  };
  // The last row is the page's own address: it opens neither a second window nor the browser.
  const NewCase windows[] = {
      {L"https://center.example/r/3", TRUE, true},
      {L"https://center.example/popup", FALSE, false},
      {L"javascript:alert(1)", TRUE, false},
      {o + L"/index.html", TRUE, false},
  };
  for (const auto& c : windows) {
    size_t before = h.browser().size();
    std::pair<BOOL, bool> r{};
    ASSERT_TRUE(h.ui.Run([&] { r = h.view()->NewWindow(c.url, c.user); }));
    EXPECT_TRUE(r.first) << Utf8(c.url) << " not handled: a second web view would open";
    EXPECT_FALSE(r.second) << Utf8(c.url);
    EXPECT_EQ(h.browser().size() - before, c.browser ? 1u : 0u) << Utf8(c.url);
  }
}

TEST(WebView2Window, TheControllerFollowsTheWindowsSize) {
  Harness h(Echo);
  ASSERT_TRUE(h.ready());
  HWND hwnd = h.hwnd();
  // The client area and the bounds are read one after the other, not as one step, so they can
  // differ in the middle of a resize; settles repeats the comparison until they agree.
  auto clientAndBounds = [&]() {
    RECT client{}, bounds{};
    GetClientRect(hwnd, &client);
    std::lock_guard<std::mutex> l(h.rec.mu);
    bounds = h.rec.bounds;
    return std::make_pair(client, bounds);
  };
  auto same = [](RECT a, RECT b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  auto windowSize = [&]() {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return std::make_pair(static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top));
  };
  // Wine hands a size to X and takes X's answer back a moment later: wait
  // for the window to settle at each step.
  auto settles = [&](int width, int height) {
    return WaitFor(
        [&] {
          auto [client, bounds] = clientAndBounds();
          return windowSize() == std::make_pair(width, height) && same(client, bounds);
        },
        3s);
  };
  // The window starts maximised, so it is restored before it is given a size. 1000 x 720 lies
  // above the minimum of 880 x 620, which would otherwise change the result.
  ASSERT_TRUE(h.ui.Run([&] {
    ShowWindow(hwnd, SW_RESTORE);
    SetWindowPos(hwnd, nullptr, 10, 10, 1000, 720, SWP_NOZORDER);
  }));
  EXPECT_TRUE(settles(1000, 720));
  auto [client, bounds] = clientAndBounds();
  // Rules out a match between two empty rectangles.
  EXPECT_GT(client.right, 800);
  EXPECT_TRUE(same(client, bounds))
      << client.right << "x" << client.bottom << " vs " << bounds.right << "x" << bounds.bottom;
  // A move to a screen of another dpi: Windows suggests the new rectangle.
  // Without a window manager, X's late answer to the resize above can reach
  // Wine after this one and put the window back at 1000 x 720 (seen about
  // one run in two): the message is sent again then, as Windows sends it on
  // every move across screens, and the window must take the rectangle.
  RECT suggested{30, 30, 30 + 1100, 30 + 700};
  bool moved = false;
  for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
    ASSERT_TRUE(h.ui.Run([&] {
      // Both words of wParam carry the new dpi, 120 being 125 % of the usual 96. The rectangle is
      // passed by address, which works because SendMessageW waits for the window procedure. It is
      // 1100 wide and 700 high.
      SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested));
    }));
    moved = settles(1100, 700);
  }
  EXPECT_TRUE(moved);
  // Read again, since the pair from the first resize is out of date.
  std::tie(client, bounds) = clientAndBounds();
  EXPECT_EQ(windowSize(), std::make_pair(1100, 700));
  EXPECT_TRUE(same(client, bounds))
      << client.right << "x" << client.bottom << " vs " << bounds.right << "x" << bounds.bottom;
}

TEST(WebView2Window, ClosingWhileACallRunsEndsTheWindowAndPostsNothingAfter) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false}, returned{false};
  // "Wait" blocks until the test releases it, which keeps a call running for as long as the window
  // needs to close.
  Harness h([&](const std::string& method, const json& args) -> Expected<json> {
    if (method != "Wait") return Echo(method, args);
    started.store(true);
    released.wait();
    returned.store(true);
    return json("too late");
  });
  ASSERT_TRUE(h.ready());
  app::Transport shell = h.shell();
  ASSERT_TRUE(
      h.ui.Run([&] { h.view()->Message(kPageURL, LR"({"id":1,"method":"Wait","args":[]})"); }));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  h.Close();
  auto out = h.Ended();
  ASSERT_TRUE(out.has_value()) << "the window did not end while a call was running";
  EXPECT_EQ(out->status, 0);
  // The call is certain to be running still: release is set only further down.
  EXPECT_TRUE(out->callsRunning);
  {
    std::lock_guard<std::mutex> l(h.rec.mu);
    EXPECT_TRUE(h.rec.closed) << "the controller was not closed";
  }
  // The call ends after the window; its answer and later events go nowhere.
  release.set_value();
  // The callback refers to variables of this test, so the test must not end before it is done with
  // them.
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  // These are the copies taken while the window was open; they must stay callable after
  // RunWebViewWindow has returned, and do nothing.
  shell.emit("phase", json::array({"late"}));
  shell.openURL("https://center.example/late");
  shell.quit();
  std::this_thread::sleep_for(100ms);
  // The loop names the offending message. The check after it is stricter: no call had finished
  // before the close, so nothing may have been posted at all.
  for (const auto& p : h.posted())
    EXPECT_FALSE(p.afterClose) << "posted after the window closed: " << p.text;
  EXPECT_TRUE(h.posted().empty());
  EXPECT_TRUE(h.browser().empty());
}

}  // namespace
}  // namespace velmora::gui
