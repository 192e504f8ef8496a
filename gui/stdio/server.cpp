#include "gui/stdio/server.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "platform/browser.h"

namespace velmora::gui {

using nlohmann::json;

namespace {

class Server {
 public:
  Server(app::App& app, std::ostream& out) : app_(app), out_(out) {}

  void Start() {
    app::Transport shell;
    shell.emit = [this](const std::string& name, const json& args) {
      write(json{{"event", name}, {"args", args}});
    };
    shell.openURL = [this](const std::string& url) {
      write(json{{"event", "open"}, {"args", json::array({url})}});
      if (platform::HaveDisplay()) (void)platform::OpenInBrowser(url);
    };
    shell.quit = [this] { quit_ = true; };
    app_.Startup(std::move(shell));
  }

  void Line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded()) {
      write(json{{"id", nullptr}, {"error", "not a JSON line"}});
      return;
    }
    json id = nullptr;
    if (req.is_object()) {
      if (auto it = req.find("id"); it != req.end() && it->is_number_integer()) id = *it;
    }
    if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) {
      write(json{{"id", id},
                 {"error",
                  "a call names its method: {\"id\": 1, \"method\": \"Version\", \"args\": []}"}});
      return;
    }
    if (auto it = req.find("id"); it == req.end() || !it->is_number_integer()) {
      write(json{{"id", nullptr}, {"error", "a call carries an integer id"}});
      return;
    }
    std::string method = req["method"].get<std::string>();
    json args = req.contains("args") ? req["args"] : json::array();
    {
      std::lock_guard<std::mutex> l(mu_);
      ++inFlight_;
    }
    std::thread([this, id, method = std::move(method), args = std::move(args)] {
      auto r = app_.Call(method, args);
      if (r) {
        write(json{{"id", id}, {"result", *r}});
      } else {
        write(json{{"id", id}, {"error", r.error().text()}});
      }
      if (quit_) {
        // The answer is out and the restart was spawned by the call itself.
        std::_Exit(0);
      }
      std::lock_guard<std::mutex> l(mu_);
      if (--inFlight_ == 0) idle_.notify_all();
    }).detach();
  }

  void Drain() {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [this] { return inFlight_ == 0; });
  }

 private:
  void write(const json& j) {
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> l(outMu_);
    out_ << line << '\n' << std::flush;
  }

  app::App& app_;
  std::ostream& out_;
  std::mutex outMu_;  // one whole line at a time
  std::mutex mu_;
  std::condition_variable idle_;
  int inFlight_ = 0;  // guarded by mu_
  std::atomic<bool> quit_{false};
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
