// The application object: everything the page (or a script over stdio, or
// velmora-cli) can ask of the system, as one table of named methods taking a
// JSON array of arguments, plus the events it sends back ("phase", "sample",
// "update"). Transports (the window, the stdio server) are thin layers over
// Call and the Transport they hand to Startup.
//
// App keeps the little state that lives across calls: the center in use, the
// node of the current run, the last run's report and an update found but not
// installed. Those fields are read and replaced whole under one lock that is
// never held across a network request or a measurement.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/prefs.h"
#include "app/run_args.h"
#include "app/transport.h"
#include "app/views.h"
#include "base/context.h"
#include "base/error.h"
#include "centerclient/account.h"
#include "history/store.h"
#include "measure/measure.h"
#include "report/node_record.h"
#include "report/report.h"
#include "update/update.h"

namespace velmora::app {

struct AppOptions {
  // The default center base URL; empty: the build setting.
  std::string defaultCenter;
  // Extra PEM trust anchors for a private center or node CA (the system roots stay).
  std::string caFile;
  // Time limit of one node-list request.
  Duration nodeListLimit = seconds(15);
  // A publish gives up when it moves fewer than a few hundred bytes a second
  // for this long; it has no limit on its total time.
  Duration publishLimit = seconds(30);
  // The program the reports name as their client: "gui", or "cli" for
  // velmora-cli run.
  std::string client = "gui";
  // The parent of the application context: cancelling it ends the runs and
  // requests as Shutdown does.
  Context parent = Context::Background();
  // Where watch histories live; empty: history::DefaultFolder().
  std::string watchFolder;
};

class WatchRunner;
struct WatchSpec;
struct WatchHooks;

// Where SaveResult wrote the last run.
struct SavedResult {
  std::string json;  // the report document, as publish sends it
  std::string csv;   // one row per test
};
// The results folder: velmora/results in the configuration folder.
Expected<std::string> ResultsFolder();
// A run's tests as CSV (a UTF-8 byte-order mark, a header row, one row per test).
std::string RunCsv(const report::Report& r);

struct AccountView {
  bool LoggedIn = false;
  std::string Email;
  std::string Center;
};
nlohmann::json ToJson(const AccountView& a);

class App {
 public:
  explicit App(AppOptions o = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- What the transports need.
  // Page-facing call: method name + JSON array of arguments (page order).
  // Returns the JSON result, or an Error whose text the page sees. Wrong
  // argument counts or types are such an error. Thread-safe; calls overlap.
  Expected<nlohmann::json> Call(const std::string& method, const nlohmann::json& args);
  // The start-up hook: from now on events reach the shell.
  void Startup(Transport transport);
  // Ends the application context: queue waits, connection set-ups and
  // requests in flight end early.
  void Shutdown();
  // Every page-facing method name.
  static const std::vector<std::string>& Methods();

  // ---- Page-facing methods, typed (methods.cpp reads their arguments).
  // The center's node list; asks nothing else of the app's state.
  Expected<std::vector<report::Node>> ListNodes(const std::string& center) const;
  RunView RunCustom(const CustomArgs& a);
  static double EstimateMB(const std::string& tcpPorts, int64_t durSec, int64_t streams,
                           int64_t rateMbps, bool extra);
  RunView RunQuick(const QuickArgs& a);
  RunView RunProto(const ProtoArgs& a);
  Prefs LoadPrefs() const;
  Status SavePrefs(const Prefs& p) const;
  std::string PrefsPath() const;
  Expected<std::string> Publish();
  AccountView Account(const std::string& center) const;
  Status LoginStart(const std::string& center, const std::string& email);
  Expected<AccountView> LoginVerify(const std::string& center, const std::string& email,
                                    const std::string& code);
  Status Logout(const std::string& center);
  Status OpenMyReports(const std::string& center);
  // The update methods (update_methods.cpp): CheckUpdate finds a newer signed
  // release and keeps it as the pending offer; ApplyUpdate installs that
  // offer, restarts the program and ends this process (its answer: the text
  // of what went wrong, empty when the restart is under way).
  nlohmann::json CheckUpdate(const std::string& center);
  std::string ApplyUpdate();
  std::string Version() const;
  std::string DefaultCenter() const;
  // Writes the last run's report document and its CSV into the results
  // folder; an error when no run has finished yet.
  Expected<SavedResult> SaveResult() const;
  // Where the program keeps its files, the default center and the CA file.
  nlohmann::json Settings() const;
  Status OpenURL(const std::string& url);
  // Watches: one at a time, its rounds every job.every (see watch.h).
  Expected<std::string> WatchStart(WatchSpec job);
  Status WatchStop();
  nlohmann::json WatchState() const;
  Expected<nlohmann::json> WatchList() const;
  // The rounds, the chart and the summary of one history.
  Expected<nlohmann::json> WatchOpen(const std::string& name) const;
  // Writes NAME.csv beside the history; its path.
  Expected<std::string> WatchExport(const std::string& name) const;
  // Publishes a watch's report to center (empty: the one in use).
  Expected<std::string> WatchPublish(const std::string& center, const std::string& name);

 private:
  // A watch's rounds are custom runs of this App.
  friend Status RunWatch(App& app, const Context& ctx, const WatchSpec& job,
                         const history::Store& store, const WatchHooks& hooks);
  // The tests of the app reach the internals below through this.
  friend struct AppProbe;

  // The application context (cancelled by Shutdown).
  Context ctx() const { return root_; }
  // A child of ctx that expires after 30 s.
  Context timeout() const;
  // Sends an event through the shell once Startup ran; dropped before.
  void emit(const std::string& name, const nlohmann::json& args) const;
  // Asks the shell to end the application (after the current answer).
  void quit() const;
  // The progress callback of a test: each point becomes a "sample" event.
  std::function<void(const measure::Progress&)> progress() const;
  // The queue callback of a test: the "phase" line while the node is busy.
  std::function<void(Duration)> queued() const;
  // Test groups queued at the node of the current run; 0 when unknown.
  int waitingAt() const;

  CustomRun customRun(const Context& runCtx, const CustomArgs& a);
  // A run on node of center starts: the center becomes the one in use (Publish
  // sends there) and the queue line asks it about node.
  void beginRun(const std::string& center, const std::string& node);
  // The node's record from one fetch of the center's list; an error when the
  // center has no such node.
  Expected<report::Node> nodeOf(const std::string& center, const std::string& node) const;

  std::string center() const;
  void setLast(report::Report r);
  std::string baseOf(const std::string& center) const;
  // Posts an encoded report to the center at base; its address.
  Expected<std::string> publishDoc(const std::string& base, const std::string& body);

  AppOptions opts_;
  centerclient::Account account_;
  Context root_;
  mutable std::mutex mu_;
  Transport shell_;                           // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  std::string center_;                        // guarded by mu_
  std::shared_ptr<report::Report> last_;      // guarded by mu_
  std::string runCenter_;                     // guarded by mu_
  std::string runNode_;                       // guarded by mu_
  std::optional<update::Available> pending_;  // guarded by mu_
  // Last, so it is stopped and joined before anything its thread uses goes.
  std::unique_ptr<WatchRunner> watch_;
};

// The watch histories of an app with these options.
Expected<history::Store> WatchStoreOf(const AppOptions& o);

// Who calls a page-facing method besides the page: "page" for the page's
// own methods, the callers in words for the others; empty: no such method.
std::string MethodUse(const std::string& name);

}  // namespace velmora::app
