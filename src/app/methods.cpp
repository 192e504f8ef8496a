// The page-facing method table: each entry reads its JSON arguments (page
// order, checked for count and type) and calls the typed method of App.
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/watch.h"
#include "base/format.h"
#include "report/node.h"

namespace velmora::app {

using nlohmann::json;

namespace {

// Reads the arguments of one call; the first mistake is kept and reported.
class Args {
 public:
  // A wrong shape or count is recorded, not thrown, so a handler can construct this, read every
  // argument in a row and test ok() once before it acts.
  Args(const std::string& method, const json& args, size_t want) : method_(method), args_(args) {
    if (!args.is_array()) {
      fail("arguments must be a JSON array");
    } else if (args.size() != want) {
      // The count must match exactly; for one wanted and three given the message ends "wants 1
      // argument, got 3".
      fail(Format("wants %zu argument%s, got %zu", want, want == 1 ? "" : "s", args.size()));
    }
  }

  // Returns "" once anything has failed, so the value means something only after ok() is checked.
  // An empty string from the page is accepted here.
  std::string text(size_t i) {
    // This guard comes before the indexing: after a failed shape or count check args_ may be no
    // array or too short, and a const json does not bounds-check operator[].
    if (!ok()) return "";
    const json& a = args_[i];
    if (!a.is_string()) {
      // Messages count arguments from 1, the index from 0.
      fail(Format("argument %zu must be text", i + 1));
      return "";
    }
    return a.get<std::string>();
  }

  int64_t integer(size_t i) {
    if (!ok()) return 0;
    const json& a = args_[i];
    if (a.is_number_integer()) return a.get<int64_t>();
    if (a.is_number_unsigned()) {
      fail(Format("argument %zu is out of range", i + 1));
      return 0;
    }
    // JSON numbers written with a fraction or exponent parse as floating point, so 5.0 and 1e3
    // arrive here and are taken as 5 and 1000, while 2.5 falls through to the error.
    if (a.is_number_float()) {
      double d = a.get<double>();
      // The bound lies just under 2^53 (about 9.007e15), where a double still holds every whole
      // number exactly, so the cast loses nothing and cannot overflow. It has to be tested before
      // the cast.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
        return static_cast<int64_t>(d);
    }
    fail(Format("argument %zu must be a whole number", i + 1));
    return 0;
  }

  // Takes only JSON true and false; 0, 1 and "true" are refused rather than converted.
  bool boolean(size_t i) {
    if (!ok()) return false;
    const json& a = args_[i];
    if (!a.is_boolean()) {
      fail(Format("argument %zu must be true or false", i + 1));
      return false;
    }
    return a.get<bool>();
  }

  // Unlike the typed readers this does not test ok() itself, so the caller must do so first or may
  // index something that is no array.
  const json& raw(size_t i) const { return args_[i]; }
  bool ok() const { return !err_; }
  // Dereferences an optional that is empty until something fails, so call it only when ok() is
  // false.
  Error error() const { return *err_; }
  void fail(const std::string& why) {
    // Later failures are dropped, so the message names the mistake met first. The method name in
    // front tells the page which call it belongs to.
    if (!err_) err_ = Error::New(method_ + ": " + why);
  }

 private:
  std::string method_;
  // A reference, not a copy: the caller's JSON must outlive this object, as it does in the
  // handlers, where both last for one call.
  const json& args_;
  std::optional<Error> err_;
};

using Handler = Expected<json> (*)(App&, const std::string&, const json&);

// For methods that return no value: success becomes JSON null, and a failure passes on as the
// error.
Expected<json> fromStatus(const Status& st) {
  if (!st) return st.error();
  return json(nullptr);
}

// Who calls a method: the page (gui/page), or what else does, in words.
constexpr const char* kPage = "page";
constexpr const char* kEstimateUse = "velmora-gui --stdio scripts: the data a custom run will move";
constexpr const char* kPrefsPathUse = "the Windows window test: where the preferences are written";
constexpr const char* kDefaultCenterUse = "the window tests: the build's default center";

// Names and uses point at string literals and the handlers capture nothing, so they convert to
// plain function pointers and an entry owns no memory.
struct Method {
  const char* name;
  const char* use;
  Handler handler;
};

// The custom run's arguments, the first nine of RunCustom and WatchStart.
CustomArgs customArgs(Args& g) {
  // Reads indexes 0 to 8 in page order, so the leftmost bad argument is the one reported. Both
  // callers ask Args for ten and read index 9 themselves: a boolean for RunCustom, seconds for
  // WatchStart. A failed read leaves "" or 0 in the result, so they check ok() before using it.
  CustomArgs r;
  r.center = g.text(0);
  r.node = g.text(1);
  r.tcp = g.text(2);
  r.udp = g.text(3);
  r.dirs = g.text(4);
  r.wrap = g.text(5);
  r.durSec = g.integer(6);
  r.streams = g.integer(7);
  r.rateMbps = g.integer(8);
  return r;
}

// Built once, on the first call, and never changed afterwards; find() relies on that when it hands
// out pointers into it. A new method needs only an entry here, since Methods(), MethodUse() and
// Call() all read this table.
const std::vector<Method>& table() {
  static const std::vector<Method> t = {
      {"ListNodes", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         std::string c = g.text(0);
         // Handlers return on a bad argument before they call App, so a malformed call has no
         // effect.
         if (!g.ok()) return g.error();
         auto nodes = a.ListNodes(c);
         if (!nodes) return nodes.error();
         // The record's own form with every key, and whether it is online now.
         const SysTime now = SysNow();
         // Starts as an array so that no nodes gives [] and not null.
         json out = json::array();
         for (const auto& n : *nodes) {
           // Goes through text to get a plain json value that the extra key can be added to. If
           // writing or parsing throws, the catch in Call turns it into an error for the whole
           // list.
           json v = json::parse(report::ToJson(n, report::NodeKeys::kEvery).dump());
           // One clock reading serves the whole list, so all nodes are judged at the same moment.
           v["online"] = report::Online(n, now);
           out.push_back(std::move(v));
         }
         return out;
       }},
      {"RunCustom", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 10);
         CustomArgs r = customArgs(g);
         r.trace = g.boolean(9);
         if (!g.ok()) return g.error();
         return ToJson(a.RunCustom(r));
       }},
      {"EstimateMB", kEstimateUse,
       [](App&, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 5);
         auto tcp = g.text(0);
         // Declarators in one statement are initialised left to right, so the arguments are still
         // checked in page order.
         auto dur = g.integer(1), streams = g.integer(2), rate = g.integer(3);
         bool extra = g.boolean(4);
         if (!g.ok()) return g.error();
         // A static method, so the App parameter is left unnamed.
         return json(App::EstimateMB(tcp, dur, streams, rate, extra));
       }},
      {"RunQuick", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 5);
         QuickArgs r;
         r.center = g.text(0);
         r.node = g.text(1);
         r.durSec = g.integer(2);
         r.streams = g.integer(3);
         r.rateMbps = g.integer(4);
         if (!g.ok()) return g.error();
         return ToJson(a.RunQuick(r));
       }},
      {"RunProto", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         // (center, node, durSec) measures uploads; the page adds the
         // directions and the server names.
         Args g(m, j, j.is_array() && j.size() == 5 ? 5 : 3);
         ProtoArgs r;
         r.center = g.text(0);
         r.node = g.text(1);
         r.durSec = g.integer(2);
         // The same test that chose the expected count: exactly five arguments are read as five
         // and anything else is held to three, so four arguments fail with "wants 3 arguments, got
         // 4". With three, dirs and names keep the defaults of ProtoArgs.
         if (j.is_array() && j.size() == 5) {
           r.dirs = g.text(3);
           r.names = g.text(4);
           // Neither box ticked: no direction, which the run turns down.
           if (r.dirs.empty()) r.dirs = "none";
         }
         // Comes after the "none" substitution: a fourth argument of the wrong type also reads as
         // "" and becomes "none", but the call ends here and never starts a run.
         if (!g.ok()) return g.error();
         return ToJson(a.RunProto(r));
       }},
      {"LoadPrefs", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         // ToJson gives an ordered object; converting it to plain json sorts the keys by name, so
         // the page does not see the file's order.
         return json(ToJson(a.LoadPrefs()));
       }},
      {"SavePrefs", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         if (!g.ok()) return g.error();
         // The one argument is an object, which no typed reader covers. It is fetched with raw(),
         // so the ok() check above has to stay in front.
         auto p = PrefsFromJson(g.raw(0));
         // Adds the method name as Args does, for example "SavePrefs: prefs: dirs must be text".
         if (!p) return Error::New(m + ": " + p.error().text());
         return fromStatus(a.SavePrefs(*p));
       }},
      {"PrefsPath", kPrefsPathUse,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.PrefsPath());
       }},
      {"Publish", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         auto url = a.Publish();
         if (!url) return url.error();
         return json(*url);
       }},
      {"Account", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return ToJson(a.Account(c));
       }},
      {"LoginStart", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 2);
         auto c = g.text(0), email = g.text(1);
         if (!g.ok()) return g.error();
         return fromStatus(a.LoginStart(c, email));
       }},
      {"LoginVerify", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 3);
         auto c = g.text(0), email = g.text(1), code = g.text(2);
         if (!g.ok()) return g.error();
         auto v = a.LoginVerify(c, email, code);
         if (!v) return v.error();
         return ToJson(*v);
       }},
      {"Logout", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return fromStatus(a.Logout(c));
       }},
      {"OpenMyReports", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return fromStatus(a.OpenMyReports(c));
       }},
      {"CheckUpdate", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return a.CheckUpdate(c);
       }},
      {"ApplyUpdate", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.ApplyUpdate());
       }},
      {"Version", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.Version());
       }},
      {"DefaultCenter", kDefaultCenterUse,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.DefaultCenter());
       }},
      {"SaveResult", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         auto saved = a.SaveResult();
         if (!saved) return saved.error();
         // A braced list of pairs that each begin with a string becomes a JSON object, here with
         // the keys "json" and "csv".
         return json{{"json", saved->json}, {"csv", saved->csv}};
       }},
      {"Settings", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return a.Settings();
       }},
      {"WatchStart", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 10);
         WatchSpec job;
         job.run = customArgs(g);
         // The tenth argument is a whole number of seconds. A failed read gives zero seconds,
         // which the check below keeps from reaching WatchStart.
         job.every = seconds(g.integer(9));
         if (!g.ok()) return g.error();
         auto name = a.WatchStart(std::move(job));
         if (!name) return name.error();
         return json(*name);
       }},
      {"WatchStop", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return fromStatus(a.WatchStop());
       }},
      {"WatchState", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return a.WatchState();
       }},
      {"WatchList", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return a.WatchList();
       }},
      {"WatchOpen", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto name = g.text(0);
         if (!g.ok()) return g.error();
         return a.WatchOpen(name);
       }},
      {"WatchExport", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto name = g.text(0);
         if (!g.ok()) return g.error();
         auto path = a.WatchExport(name);
         if (!path) return path.error();
         return json(*path);
       }},
      {"WatchPublish", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 2);
         auto center = g.text(0), name = g.text(1);
         if (!g.ok()) return g.error();
         auto url = a.WatchPublish(center, name);
         if (!url) return url.error();
         return json(*url);
       }},
      {"OpenURL", kPage,
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto url = g.text(0);
         if (!g.ok()) return g.error();
         return fromStatus(a.OpenURL(url));
       }},
  };
  return t;
}

// Exact, case-sensitive match by linear search. The pointer stays valid because the table is
// static and const; null means there is no such method.
const Method* find(const std::string& name) {
  for (const auto& m : table()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

}  // namespace

// The names in table order, collected once on the first call; the returned reference stays valid
// while the program runs.
const std::vector<std::string>& App::Methods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& m : table()) out.push_back(m.name);
    return out;
  }();
  return names;
}

// Gives "page" for methods the page calls, a description for the others, and "" for an unknown
// name.
std::string MethodUse(const std::string& name) {
  const Method* m = find(name);
  return m == nullptr ? "" : m->use;
}

// The single way in by name: looks the method up and runs its handler on this App. Unknown names,
// bad arguments and exceptions derived from std::exception all come back as an Error, so the
// caller has one kind of failure to handle.
Expected<json> App::Call(const std::string& method, const json& args) {
  const Method* m = find(method);
  if (m == nullptr) return Error::New(Format("no method %s", Quote(method).c_str()));
  try {
    return m->handler(*this, method, args);
  } catch (const std::exception& e) {
    // A JSON value that cannot be written (invalid UTF-8 from a peer) or a
    // failed allocation ends this call only.
    return Error::New(Format("程序内部出错，这一步（%s）没有完成：%s", method.c_str(), e.what()));
  }
}

}  // namespace velmora::app
