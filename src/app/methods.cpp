// The page-facing method table: each entry reads its JSON arguments (page
// order, checked for count and type) and calls the typed method of App.
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/format.h"

namespace velmora::app {

using nlohmann::json;

namespace {

// Reads the arguments of one call; the first mistake is kept and reported.
class Args {
 public:
  Args(const std::string& method, const json& args, size_t want) : method_(method), args_(args) {
    if (!args.is_array()) {
      fail("arguments must be a JSON array");
    } else if (args.size() != want) {
      fail(Format("wants %zu argument%s, got %zu", want, want == 1 ? "" : "s", args.size()));
    }
  }

  std::string text(size_t i) {
    if (!ok()) return "";
    const json& a = args_[i];
    if (!a.is_string()) {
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
    if (a.is_number_float()) {
      double d = a.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
        return static_cast<int64_t>(d);
    }
    fail(Format("argument %zu must be a whole number", i + 1));
    return 0;
  }

  bool boolean(size_t i) {
    if (!ok()) return false;
    const json& a = args_[i];
    if (!a.is_boolean()) {
      fail(Format("argument %zu must be true or false", i + 1));
      return false;
    }
    return a.get<bool>();
  }

  const json& raw(size_t i) const { return args_[i]; }
  bool ok() const { return !err_; }
  Error error() const { return *err_; }
  void fail(const std::string& why) {
    if (!err_) err_ = Error::New(method_ + ": " + why);
  }

 private:
  std::string method_;
  const json& args_;
  std::optional<Error> err_;
};

using Handler = Expected<json> (*)(App&, const std::string&, const json&);

Expected<json> fromStatus(const Status& st) {
  if (!st) return st.error();
  return json(nullptr);
}

const std::map<std::string, Handler>& table() {
  static const std::map<std::string, Handler> t = {
      {"ListNodes",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         std::string c = g.text(0);
         if (!g.ok()) return g.error();
         auto nodes = a.ListNodes(c);
         if (!nodes) return nodes.error();
         json out = json::array();
         for (const auto& n : *nodes) out.push_back(ToJson(n));
         return out;
       }},
      {"RunCustom",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 10);
         auto center = g.text(0), node = g.text(1), tcp = g.text(2), udp = g.text(3),
              dirs = g.text(4), wrap = g.text(5);
         auto dur = g.integer(6), streams = g.integer(7), rate = g.integer(8);
         bool trace = g.boolean(9);
         if (!g.ok()) return g.error();
         return ToJson(a.RunCustom(center, node, tcp, udp, dirs, wrap, dur, streams, rate, trace));
       }},
      {"EstimateMB",
       [](App&, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 5);
         auto tcp = g.text(0);
         auto dur = g.integer(1), streams = g.integer(2), rate = g.integer(3);
         bool extra = g.boolean(4);
         if (!g.ok()) return g.error();
         return json(App::EstimateMB(tcp, dur, streams, rate, extra));
       }},
      {"RunQuick",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 5);
         auto center = g.text(0), node = g.text(1);
         auto dur = g.integer(2), streams = g.integer(3), rate = g.integer(4);
         if (!g.ok()) return g.error();
         return ToJson(a.RunQuick(center, node, dur, streams, rate));
       }},
      {"RunProto",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 3);
         auto center = g.text(0), node = g.text(1);
         auto dur = g.integer(2);
         if (!g.ok()) return g.error();
         return ToJson(a.RunProto(center, node, dur));
       }},
      {"LoadPrefs",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(ToJson(a.LoadPrefs()));
       }},
      {"SavePrefs",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         if (!g.ok()) return g.error();
         auto p = PrefsFromJson(g.raw(0));
         if (!p) return Error::New(m + ": " + p.error().text());
         return fromStatus(a.SavePrefs(*p));
       }},
      {"PrefsPath",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.PrefsPath());
       }},
      {"Publish",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         auto url = a.Publish();
         if (!url) return url.error();
         return json(*url);
       }},
      {"Account",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return ToJson(a.Account(c));
       }},
      {"LoginStart",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 2);
         auto c = g.text(0), email = g.text(1);
         if (!g.ok()) return g.error();
         return fromStatus(a.LoginStart(c, email));
       }},
      {"LoginVerify",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 3);
         auto c = g.text(0), email = g.text(1), code = g.text(2);
         if (!g.ok()) return g.error();
         auto v = a.LoginVerify(c, email, code);
         if (!v) return v.error();
         return ToJson(*v);
       }},
      {"Logout",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return fromStatus(a.Logout(c));
       }},
      {"OpenMyReports",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto c = g.text(0);
         if (!g.ok()) return g.error();
         return fromStatus(a.OpenMyReports(c));
       }},
      {"CheckUpdate",
       [](App& a, const std::string&, const json& j) -> Expected<json> {
         return checkUpdateMethod(a, j);
       }},
      {"ApplyUpdate",
       [](App& a, const std::string&, const json& j) -> Expected<json> {
         return applyUpdateMethod(a, j);
       }},
      {"Version",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.Version());
       }},
      {"DefaultCenter",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return json(a.DefaultCenter());
       }},
      {"SaveResult",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         auto saved = a.SaveResult();
         if (!saved) return saved.error();
         return json{{"json", saved->json}, {"csv", saved->csv}};
       }},
      {"Settings",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return a.Settings();
       }},
      {"WatchStart",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 10);
         auto center = g.text(0), node = g.text(1), tcp = g.text(2), udp = g.text(3),
              dirs = g.text(4), wrap = g.text(5);
         auto dur = g.integer(6), streams = g.integer(7), rate = g.integer(8), every = g.integer(9);
         if (!g.ok()) return g.error();
         auto name = a.WatchStart(center, node, tcp, udp, dirs, wrap, dur, streams, rate, every);
         if (!name) return name.error();
         return json(*name);
       }},
      {"WatchStop",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return fromStatus(a.WatchStop());
       }},
      {"WatchState",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return a.WatchState();
       }},
      {"WatchList",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 0);
         if (!g.ok()) return g.error();
         return a.WatchList();
       }},
      {"WatchOpen",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto name = g.text(0);
         if (!g.ok()) return g.error();
         return a.WatchOpen(name);
       }},
      {"WatchExport",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto name = g.text(0);
         if (!g.ok()) return g.error();
         auto path = a.WatchExport(name);
         if (!path) return path.error();
         return json(*path);
       }},
      {"WatchPublish",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 2);
         auto center = g.text(0), name = g.text(1);
         if (!g.ok()) return g.error();
         auto url = a.WatchPublish(center, name);
         if (!url) return url.error();
         return json(*url);
       }},
      {"OpenURL",
       [](App& a, const std::string& m, const json& j) -> Expected<json> {
         Args g(m, j, 1);
         auto url = g.text(0);
         if (!g.ok()) return g.error();
         return fromStatus(a.OpenURL(url));
       }},
  };
  return t;
}

}  // namespace

const std::vector<std::string>& App::Methods() {
  static const std::vector<std::string> names = {
      "ListNodes",   "RunCustom",     "EstimateMB",  "RunQuick",    "RunProto",   "LoadPrefs",
      "SavePrefs",   "PrefsPath",     "Publish",     "Account",     "LoginStart", "LoginVerify",
      "Logout",      "OpenMyReports", "CheckUpdate", "ApplyUpdate", "Version",    "DefaultCenter",
      "OpenURL",     "WatchStart",    "WatchStop",   "WatchState",  "WatchList",  "WatchOpen",
      "WatchExport", "WatchPublish",  "SaveResult",  "Settings"};
  return names;
}

Expected<json> App::Call(const std::string& method, const json& args) {
  auto it = table().find(method);
  if (it == table().end()) return Error::New(Format("no method %s", Quote(method).c_str()));
  try {
    return it->second(*this, method, args);
  } catch (const std::exception& e) {
    // A JSON value that cannot be written (invalid UTF-8 from a peer) or a
    // failed allocation ends this call only.
    return Error::New(Format("程序内部出错，这一步（%s）没有完成：%s", method.c_str(), e.what()));
  }
}

}  // namespace velmora::app
