// The app tests' way to the internals of App (it is App's friend): the
// events, the shared fields and the node lookup the runs use.
#pragma once

#include <string>

#include "app/app.h"

namespace velmora::app {

struct AppProbe {
  static void emit(const App& a, const std::string& name, const nlohmann::json& args) {
    a.emit(name, args);
  }
  static auto progress(const App& a) { return a.progress(); }
  static auto queued(const App& a) { return a.queued(); }
  static void setLast(App& a, report::Report r) { a.setLast(std::move(r)); }
  static std::shared_ptr<report::Report> last(App& a) {
    std::lock_guard<std::mutex> l(a.mu_);
    return a.last_;
  }
  static std::string center(const App& a) { return a.center(); }
  // What a run on node of center does before it measures.
  static void beginRun(App& a, const std::string& center, const std::string& node) {
    a.beginRun(center, node);
  }
  static Expected<report::Node> nodeOf(const App& a, const std::string& center,
                                       const std::string& node) {
    return a.nodeOf(center, node);
  }
};

}  // namespace velmora::app
