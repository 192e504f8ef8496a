// App: its shared fields, events and callbacks, the node directory,
// preferences, publishing and the account methods. The runs are in runs.cpp,
// the method table in methods.cpp.
#include "app/app.h"

#include <nlohmann/json.hpp>

#include "app/watch_runner.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/portlist.h"
#include "buildinfo/buildinfo.h"
#include "report/node.h"
#include "update/update.h"

namespace velmora::app {

using nlohmann::json;

json ToJson(const AccountView& a) {
  return {{"logged_in", a.LoggedIn}, {"email", a.Email}, {"center", a.Center}};
}

// Members are built in the order the header declares them, so opts_ must stay ahead of account_
// and root_: both read it after o has been moved from.
App::App(AppOptions o)
    : opts_(std::move(o)),
      account_(centerclient::Client{opts_.caFile}),
      root_(opts_.parent.WithCancel()),
      watch_(std::make_unique<WatchRunner>()) {
  // The filled-in default is stored back into opts_, so baseOf, LoadPrefs and DefaultCenter all
  // see the build setting and need no fallback of their own.
  if (opts_.defaultCenter.empty()) opts_.defaultCenter = std::string(buildinfo::DefaultCenter());
  center_ = opts_.defaultCenter;
}

// Cancelling comes before any member is destroyed, so work waiting on a child of root_ is told to
// end before the watch, the first member to go, is torn down.
App::~App() { root_.Cancel(); }

void App::Startup(Transport transport) {
  {
    // Both fields change under one lock, so emit, quit and OpenURL cannot see started_ set while
    // shell_ is still being replaced.
    std::lock_guard<std::mutex> l(mu_);
    shell_ = std::move(transport);
    started_ = true;
  }
}

void App::Shutdown() { root_.Cancel(); }

// The 30 seconds run from this call, so each request needs a fresh context. As a child of root_ it
// also ends early on Shutdown.
Context App::timeout() const { return root_.WithTimeout(seconds(30)); }

// The callback is copied under the lock and called after it is released. mu_ is not recursive, so
// a shell that calls back into App, say to center(), would otherwise deadlock.
void App::emit(const std::string& name, const json& args) const {
  std::function<void(const std::string&, const json&)> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) return;
    f = shell_.emit;
  }
  // A transport may leave a callback unset; calling an empty std::function would throw.
  if (f) f(name, args);
}

void App::quit() const {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) return;
    f = shell_.quit;
  }
  if (f) f();
}

// The callback holds a bare this, so it must not outlive the App. The point is wrapped in a
// one-element array because event arguments travel as a JSON array.
std::function<void(const measure::Progress&)> App::progress() const {
  return [this](const measure::Progress& p) {
    emit("sample", json::array({json(measure::ToJson(p))}));
  };
}

std::function<void(Duration)> App::queued() const {
  return [this](Duration waited) {
    const double secs = Seconds(waited);
    std::string text = Format("节点正在服务另一组测试，排队中… %.0fs", secs);
    if (int n = waitingAt(); n > 0) {
      text = Format("节点正在服务另一组测试，排队中（含你共 %d 组在等）… %.0fs", n, secs);
    }
    emit("phase", json::array({text}));
  };
}

std::string App::center() const {
  std::lock_guard<std::mutex> l(mu_);
  return center_;
}

void App::setLast(report::Report r) {
  // The report is moved to the heap before the lock is taken, leaving only the pointer swap inside
  // it.
  auto p = std::make_shared<report::Report>(std::move(r));
  std::lock_guard<std::mutex> l(mu_);
  last_ = std::move(p);
}

std::string App::baseOf(const std::string& c) const { return c.empty() ? opts_.defaultCenter : c; }

// ---- Node directory.

namespace {

// The center could not be asked: it did not answer in time, or could not be
// reached at all. The library's words follow as the detail.
// Why the center could not be reached, from the transfer's own words
// (libcurl's texts are stable); empty when they say nothing more specific.
std::string whyUnreachable(const Error& e) {
  const std::string& t = e.text();
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("Couldn't connect") || has("Connection refused")) {
    return "该地址上没有中心在运行，或被防火墙挡住";
  }
  if (has("resolve")) return "中心的域名解析不了，请检查地址";
  if (has("SSL") || has("certificate")) {
    return "中心的证书没有通过校验：地址不对，或私有中心要用 --ca 指定它的 CA";
  }
  if (has("URL") || has("Unsupported protocol"))
    return "中心地址写得不对，应当像 https://center.example";
  return "";
}

Error centerUnreachable(const std::string& base, const Error& e) {
  if (IsTimeout(e)) {
    return Error::WithCause(Format("中心 %s 没有及时回应（等待超时，可能是中心太忙或线路太慢）：%s",
                                   base.c_str(), e.text().c_str()),
                            e);
  }
  const std::string why = whyUnreachable(e);
  return Error::WithCause(
      why.empty() ? Format("连不上中心 %s：%s", base.c_str(), e.text().c_str())
                  : Format("连不上中心 %s：%s（%s）", base.c_str(), why.c_str(), e.text().c_str()),
      e);
}

}  // namespace

Expected<std::vector<report::Node>> App::ListNodes(const std::string& centerText) const {
  const std::string base = baseOf(centerText);
  centerclient::Client client{opts_.caFile};
  auto r = centerclient::GetNodeList(client, ctx(), centerclient::CutSlashes(base),
                                     opts_.nodeListLimit, size_t{16} << 20);
  if (!r) return centerUnreachable(base, r.error());
  if (r->code != 200) {
    return Error::New(
        Format("中心 %s 没有给出节点列表（回答 %s）", base.c_str(), r->status.c_str()));
  }
  if (r->cut) return Error::New(Format("中心 %s 的节点列表过大", base.c_str()));
  auto nodes = report::ParseNodeList(r->body);
  if (!nodes) {
    return Error::WithCause(
        Format("中心 %s 发来的节点列表无法解读：%s", base.c_str(), nodes.error().text().c_str()),
        nodes.error());
  }
  return nodes;
}

Expected<report::Node> App::nodeOf(const std::string& centerText, const std::string& node) const {
  auto list = ListNodes(centerText);
  if (!list) return list.error();
  for (auto& n : *list) {
    if (EqualFold(n.ID, node)) return std::move(n);
  }
  return Error::New(Format("中心里没有节点 %s", Quote(node).c_str()));
}

void App::beginRun(const std::string& centerText, const std::string& node) {
  std::lock_guard<std::mutex> l(mu_);
  center_ = baseOf(centerText);
  runCenter_ = centerText;
  runNode_ = node;
}

int App::waitingAt() const {
  std::string c, node;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = runCenter_;
    node = runNode_;
  }
  auto n = nodeOf(c, node);
  return n ? n->Waiting : 0;
}

// ---- Preferences.

Prefs App::LoadPrefs() const { return app::LoadPrefs(opts_.defaultCenter); }
Status App::SavePrefs(const Prefs& p) const { return app::SavePrefs(p); }
std::string App::PrefsPath() const { return app::PrefsPath(); }

// ---- Publishing.

Expected<std::string> App::Publish() {
  report::Report doc;
  std::string base;
  {
    // Marking, copying and reading the center share one lock, so the copy is a consistent
    // snapshot; the slow encoding and posting then run without it. The flag is set on the stored
    // report, so last() also shows it as public from here on.
    std::lock_guard<std::mutex> l(mu_);
    if (!last_) return Error::New("还没有可发布的结果");
    last_->Public = true;
    doc = *last_;
    base = centerclient::CutSlashes(center_);
  }
  auto body = report::Encode(doc);
  if (!body) return body.error();
  return publishDoc(base, *body);
}

Expected<std::string> App::publishDoc(const std::string& base, const std::string& body) {
  std::string token;
  if (auto c = centerclient::Account::Load(base)) token = c->Token;
  return centerclient::PublishReport(centerclient::Client{opts_.caFile}, ctx(), base, body, token,
                                     opts_.publishLimit);
}

// ---- Account.

AccountView App::Account(const std::string& centerText) const {
  // When logged in, the center comes from the stored credentials. Otherwise the caller's text goes
  // back as given, so an empty one stays empty and is not replaced by the default.
  if (auto c = centerclient::Account::Load(baseOf(centerText))) return {true, c->Email, c->Center};
  return {false, "", centerText};
}

Status App::LoginStart(const std::string& centerText, const std::string& email) {
  Context c = timeout();
  Status st = account_.Start(c, baseOf(centerText), email);
  // Ends the child context once the request is over instead of leaving it to its 30 s limit.
  c.Cancel();
  return st;
}

Expected<AccountView> App::LoginVerify(const std::string& centerText, const std::string& email,
                                       const std::string& code) {
  Context c = timeout();
  // Uses the same account_ object as LoginStart, and the same baseOf rule, so an empty center
  // means the same one in both steps.
  auto creds = account_.Verify(c, baseOf(centerText), email, code,
                               centerclient::Account::Label(centerclient::kDesktopClientName));
  c.Cancel();
  if (!creds) return creds.error();
  return AccountView{true, creds->Email, creds->Center};
}

Status App::Logout(const std::string& centerText) {
  Context c = timeout();
  Status st = account_.Logout(c, baseOf(centerText));
  c.Cancel();
  return st;
}

Status App::OpenMyReports(const std::string& centerText) {
  Context c = timeout();
  auto url = account_.Handoff(c, baseOf(centerText));
  // Only the request needs the context, so it ends before the browser opens. The address received
  // goes through OpenURL and its scheme check like one from the page.
  c.Cancel();
  if (!url) return url.error();
  return OpenURL(*url);
}

// ---- Small methods.

std::string App::Version() const { return buildinfo::VersionLine(buildinfo::Current()); }

std::string App::DefaultCenter() const { return opts_.defaultCenter; }

Status App::OpenURL(const std::string& url) {
  // Only web addresses go to the browser opener: anything else could name a
  // local file or read as an option of the opener.
  std::string lower = FoldCase(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    return Error::New("只能打开 http 或 https 地址");
  }
  std::function<void(const std::string&)> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Before Startup there is no shell to open anything, and the call still counts as done.
    if (!started_) return Status::Ok();
    f = shell_.openURL;
  }
  if (f) f(url);
  return Status::Ok();
}

// Ports × Mbit/s × seconds / 8 gives megabytes: two ports at 50 Mbit/s for 5 s make 2 × 50 × 5 / 8
// = 62.5, and extra adds a third share for 93.75. An empty port list counts as one port, and a
// rate or duration of 0 or less falls back to 50 or 5. The unnamed argument, the streams, does not
// affect the result.
double App::EstimateMB(const std::string& tcpPorts, int64_t durSec, int64_t, int64_t rateMbps,
                       bool extra) {
  double count = static_cast<double>(ParsePorts(tcpPorts).size());
  if (count == 0) count = 1;
  if (extra) count += 1;
  const double rate = rateMbps <= 0 ? 50 : static_cast<double>(rateMbps);
  const double secs = durSec <= 0 ? 5 : static_cast<double>(durSec);
  return count * rate * secs / 8;
}

}  // namespace velmora::app
