#include "gui/stdio/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "gui/bridge.h"
#include "gui/calls.h"
#include "platform/browser.h"

namespace velmora::gui {

using nlohmann::json;

namespace {

class Server {
 public:
  Server(app::App& app, std::ostream& out) : app_(app), out_(out), calls_(options(app)) {}

  void Start() {
    app::Transport shell;
    shell.emit = [this](const std::string& name, const json& args) {
      write(EventMessage(name, args, Encoding::kUtf8));
    };
    shell.openURL = [this](const std::string& url) {
      write(EventMessage("open", json::array({url}), Encoding::kUtf8));
      if (platform::HaveDisplay()) (void)platform::OpenInBrowser(url);
    };
    shell.quit = [this] { quit_ = true; };
    app_.Startup(std::move(shell));
  }

  void Line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    calls_.Take(line);
  }

  void Drain() { calls_.Close(std::chrono::milliseconds::max()); }

 private:
  Calls::Options options(app::App& app) {
    Calls::Options o;
    o.methods = app::App::Methods();
    o.serve = [&app](const std::string& method, const json& args) {
      return app.Call(method, args);
    };
    o.sink = [this](std::string line) { write(line); };
    o.encoding = Encoding::kUtf8;
    o.answerUnnamed = true;  // a script learns why its line was not taken
    o.answered = [this] {
      // The answer is out and the restart was spawned by the call itself.
      if (quit_) std::_Exit(0);
    };
    return o;
  }

  void write(const std::string& line) {
    std::lock_guard<std::mutex> l(outMu_);
    out_ << line << '\n' << std::flush;
  }

  app::App& app_;
  std::ostream& out_;
  std::mutex outMu_;  // one whole line at a time
  std::atomic<bool> quit_{false};
  Calls calls_;  // last: its answers write through outMu_
};

}  // namespace

int ServeStdio(app::App& app, std::istream& in, std::ostream& out) {
  // Reading a tied stream flushes the output first, on this thread and
  // outside outMu_, while call threads write answers into the same buffer:
  // lines would be cut or lost. Every answer flushes itself, so untie.
  std::ostream* tied = in.tie(nullptr);
  Server s(app, out);
  s.Start();
  std::string line;
  while (std::getline(in, line)) s.Line(line);
  s.Drain();
  in.tie(tied);
  return 0;
}

}  // namespace velmora::gui
