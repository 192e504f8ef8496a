// The window's watch: at most one running watch per App, on a thread of its
// own, with the methods that start and stop it and read, export and publish
// the histories. Each written round is sent as a "watch" event; "watchstate"
// tells when the next round is due and when the watch ended.
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "app/watch.h"
#include "app/watch_report.h"
#include "app/watch_runner.h"
#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "history/summary.h"
#include "platform/files.h"
#include "view/watch_chart.h"

namespace velmora::app {

using nlohmann::json;

namespace {

// A published document stays well below the center's 1 MiB.
constexpr size_t kMaxPublishedBytes = 900 * 1024;

// Drawing coordinates to a tenth of a unit.
double tenth(double v) { return std::round(v * 10) / 10; }

// The chart as the page draws it: every mark placed and coloured.
measure::Json toJson(const view::WatchPlot& p) {
  using P = view::WatchPlot;
  // Placed coordinates go through tenth(), so 12.3456 is sent as 12.3; line widths, colours and
  // flags are passed on as they are.
  measure::Json spans = measure::Json::array();
  for (const auto& s : p.Spans) {
    spans.push_back({{"x", tenth(s.X)},
                     {"y", tenth(s.Y)},
                     {"w", tenth(s.W)},
                     {"h", tenth(s.H)},
                     {"label", s.Label}});
  }
  measure::Json lines = measure::Json::array();
  for (const auto& l : p.Lines) lines.push_back({{"y", tenth(l.Y)}, {"text", l.Text}});
  measure::Json ticks = measure::Json::array();
  for (const auto& t : p.Ticks) {
    ticks.push_back({{"x", tenth(t.X)}, {"text", t.Text}, {"anchor", t.Anchor}});
  }
  measure::Json missed = measure::Json::array();
  for (double m : p.Missed) missed.push_back(tenth(m));
  measure::Json series = measure::Json::array();
  for (const auto& s : p.Series) {
    measure::Json marks = measure::Json::array();
    for (const auto& m : s.Marks) {
      marks.push_back({{"x", tenth(m.X)},
                       {"y", tenth(m.Y)},
                       {"mean_y", tenth(m.MeanY)},
                       {"singled", m.Singled},
                       {"fill", m.Fill},
                       {"tip", m.Tip}});
    }
    series.push_back({{"label", s.Label},
                      {"colour", s.Colour},
                      {"dash", s.Dash},
                      {"width", s.Width},
                      {"points", s.Points},
                      {"marks", marks}});
  }
  return {{"width", P::Width},
          {"height", P::Height},
          {"area", {P::X0, P::X1, P::Y0, P::Y1}},
          {"grid_colour", p.GridColour},
          {"axis_colour", p.AxisColour},
          {"span_colour", p.SpanColour},
          {"spans", spans},
          {"lines", lines},
          {"ticks", ticks},
          {"missed", missed},
          {"series", series}};
}

// Times stay in milliseconds and rates unrounded here. The same chart is also laid out by
// view::PlotOf and nested under "plot", so one object holds both the values and the marks drawn
// from them.
measure::Json toJson(const view::WatchChart& c) {
  measure::Json series = measure::Json::array();
  for (const auto& s : c.Series) {
    measure::Json pts = measure::Json::array();
    for (const auto& p : s.Points) {
      pts.push_back({{"t", p.TMs},
                     {"mbps", p.Mbps},
                     {"mean_mbps", p.MeanMbps},
                     {"singled", p.Singled},
                     {"tip", p.Tip}});
    }
    series.push_back({{"label", s.Label}, {"points", pts}});
  }
  measure::Json spans = measure::Json::array();
  for (const auto& s : c.Spans)
    spans.push_back({{"from", s.FromMs}, {"to", s.ToMs}, {"label", s.Label}});
  measure::Json ticks = measure::Json::array();
  for (const auto& t : c.Ticks) ticks.push_back({{"t", t.TMs}, {"text", t.Text}});
  return {{"from", c.FromMs},     {"to", c.ToMs},         {"top", c.TopMbps},
          {"series", series},     {"spans", spans},       {"ticks", ticks},
          {"missed", c.MissedMs}, {"summary", c.Summary}, {"notes", c.Notes},
          {"zone", c.Zone},       {"drawn", c.Drawn},     {"plot", toJson(view::PlotOf(c))}};
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the watch is ended and
// joined first.
WatchRunner::~WatchRunner() { Stop(); }

// Takes the thread out under mu_ but joins it after the lock is released: the watch thread locks
// mu_ itself, to store the next round's time and to clear running_, and would otherwise never
// finish. A second call finds an empty thread and returns. It must not be called from the watch
// thread, which cannot join itself.
void WatchRunner::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_) ctx_.Cancel();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

// A folder set in the options wins; only without one is the default folder looked up, and a
// failure there is handed to the caller.
Expected<history::Store> WatchStoreOf(const AppOptions& o) {
  if (!o.watchFolder.empty()) return history::Store(o.watchFolder);
  auto dir = history::DefaultFolder();
  if (!dir) return dir.error();
  return history::Store(*dir);
}

// The store and the job are checked before any lock is taken, so a refused start leaves the
// current state untouched. NameAndCheck may fill in job.name, which is why the name is returned.
Expected<std::string> App::WatchStart(WatchSpec job) {
  auto store = WatchStoreOf(opts_);
  if (!store) return store.error();
  if (Status st = NameAndCheck(job); !st) return st.error();
  WatchRunner& w = *watch_;
  // Held to the end of the start, because mu_ is let go between the check of running_ and setting
  // it; without this lock two starts could both pass the check.
  std::lock_guard<std::mutex> starting(w.startMu_);
  // A finished watch's thread is joined before a new one starts.
  {
    std::lock_guard<std::mutex> l(w.mu_);
    if (w.running_) return Error::New(Format("监测 %s 还在进行，先停止它", w.name_.c_str()));
  }
  // Here running_ is false, so Stop cancels nothing and only joins. Assigning over a joinable
  // thread_ would end the process, and the join also lets the old watch send its last "watchstate"
  // before the new one begins.
  w.Stop();
  std::lock_guard<std::mutex> l(w.mu_);
  w.running_ = true;
  w.name_ = job.name;
  // The zero time means no round is scheduled yet; WatchState then leaves out "next".
  w.next_ = SysTime{};
  // A child of the App's context: cancelling that one ends the watch too, while Stop cancels only
  // the child.
  w.ctx_ = ctx().WithCancel();
  // The copy shares its state with ctx_, so a Cancel in Stop reaches the thread, which never has
  // to read the guarded field.
  Context c = w.ctx_;
  // The thread owns its copies of the job and the store. The hooks refer to that job copy, which
  // lives until RunWatch has returned and the last event is sent.
  w.thread_ = std::thread([this, job, c, st = std::move(*store)]() {
    WatchRunner& r = *watch_;
    WatchHooks hooks;
    hooks.round = [this, &job](const history::Round& round) {
      emit("watch", json::array({json{{"name", job.name}, {"round", history::ToJson(round)}}}));
    };
    // The time is stored before the event goes out, so a listener that then asks WatchState finds
    // it, and mu_ is free again by then.
    hooks.waiting = [this, &r, &job](SysTime next) {
      {
        std::lock_guard<std::mutex> l(r.mu_);
        r.next_ = next;
      }
      emit("watchstate",
           json::array({json{{"name", job.name},
                             {"running", true},
                             {"next", FormatRfc3339(next, LocalOffsetMinutes(next))}}}));
    };
    // Blocks for the whole life of the watch. Afterwards running_ is cleared before the final
    // event, so whoever reacts to that event sees the watch as ended.
    Status done = RunWatch(*this, c, job, st, hooks);
    {
      std::lock_guard<std::mutex> l(r.mu_);
      r.running_ = false;
    }
    json ev{{"name", job.name}, {"running", false}};
    if (!done) ev["error"] = done.error().text();
    emit("watchstate", json::array({ev}));
  });
  return job.name;
}

// Locks startMu_ before mu_, the same order as WatchStart. It returns only once the thread is
// joined, after the interrupted round has been dealt with and the final event sent.
Status App::WatchStop() {
  std::lock_guard<std::mutex> stopping(watch_->startMu_);
  {
    std::lock_guard<std::mutex> l(watch_->mu_);
    if (!watch_->running_) return Error::New("没有正在进行的监测");
  }
  watch_->Stop();
  return Status::Ok();
}

json App::WatchState() const {
  std::lock_guard<std::mutex> l(watch_->mu_);
  json j{{"running", watch_->running_}, {"name", watch_->name_}};
  // After a watch ends its name stays, but its last due time is no longer reported.
  if (watch_->running_ && watch_->next_ != SysTime{}) {
    j["next"] = FormatRfc3339(watch_->next_, LocalOffsetMinutes(watch_->next_));
  }
  return j;
}

Expected<json> App::WatchList() const {
  auto store = WatchStoreOf(opts_);
  if (!store) return store.error();
  auto list = store->List();
  if (!list) return list.error();
  json out = json::array();
  for (const auto& w : *list) {
    // A history with no rounds has no first or last time, so both are sent as empty strings.
    out.push_back({{"name", w.Name},
                   {"node", w.Node},
                   {"rounds", w.Rounds},
                   {"first", w.Rounds ? FormatRfc3339(w.First, w.OffsetMin) : ""},
                   {"last", w.Rounds ? FormatRfc3339(w.Last, w.OffsetMin) : ""},
                   {"problem", w.Problem}});
  }
  return out;
}

Expected<json> App::WatchOpen(const std::string& name) const {
  auto store = WatchStoreOf(opts_);
  if (!store) return store.error();
  auto rounds = store->Load(name);
  if (!rounds) return rounds.error();
  json list = json::array();
  // Each round is written as its history line and parsed back, so the page gets the same fields
  // the history holds.
  for (const auto& r : *rounds) list.push_back(json::parse(history::Line(r)));
  // The chart is built as measure::Json; dumping and parsing it turns it into the json type
  // returned here.
  json chart = json::parse(measure::Dump(toJson(view::ChartOf(*rounds))));
  return json{{"name", name}, {"rounds", list}, {"chart", chart}};
}

Expected<std::string> App::WatchExport(const std::string& name) const {
  auto store = WatchStoreOf(opts_);
  if (!store) return store.error();
  auto rounds = store->Load(name);
  if (!rounds) return rounds.error();
  // The CSV lands in the store's own folder under the watch's name, with mode 0600: read and write
  // for the owner only.
  const std::string path = store->folder() + "/" + name + ".csv";
  if (Status st = platform::ReplaceFile(path, history::Csv(*rounds), 0600); !st) return st.error();
  return path;
}

Expected<std::string> App::WatchPublish(const std::string& centerText, const std::string& name) {
  const std::string base =
      centerclient::CutSlashes(centerText.empty() ? center() : baseOf(centerText));
  auto store = WatchStoreOf(opts_);
  if (!store) return store.error();
  auto rounds = store->Load(name);
  if (!rounds) return rounds.error();
  // Checked before the rounds are moved into the report below; rounds must not be used after that.
  if (rounds->empty()) return Error::New("这个监测还没有任何一轮");
  // The title's count and the summary come from the full history, before FitRounds drops anything.
  report::Report doc = WatchReport(name, std::move(*rounds), opts_.client);
  // Set before FitRounds, which encodes the document to measure it, so the measured size includes
  // this setting.
  doc.Public = true;
  // The oldest rounds go, as many as the document needs to fit what the
  // center takes.
  if (Status st = FitRounds(doc, kMaxPublishedBytes); !st) return st.error();
  auto body = report::Encode(doc);
  if (!body) return body.error();
  return publishDoc(base, *body);
}

}  // namespace velmora::app
