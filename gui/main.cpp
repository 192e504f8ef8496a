// velmora-gui entry: the desktop window by default; `--stdio` serves the same
// page bridge as JSON lines.
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/flags.h"
#include "base/rfc3339.h"
#include "buildinfo/buildinfo.h"
#include "gui/shell.h"
#include "gui/stdio/server.h"
#include "platform/append.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "platform/process.h"
#include "update/update.h"

namespace {

// The log a user can send: what the program writes to standard error (a
// window that cannot open and why, a failed start), line by line with the
// time, also appended to <configuration folder>/velmora/velmora-gui.log, and a
// line when the program starts and ends. A log past 1 MiB starts afresh.
class LogTee : public std::streambuf {
 public:
  LogTee(std::streambuf* next, std::string path) : next_(next), path_(std::move(path)) {}

  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    append(text + "\n");
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mu_);
    put(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }
  int sync() override { return next_ ? next_->pubsync() : 0; }

 private:
  void put(char c) {
    if (next_) next_->sputc(c);
    line_ += c;
    if (c == '\n') {
      append(line_);
      line_.clear();
    }
  }
  void append(const std::string& text) {
    const std::string stamp =
        velmora::FormatRfc3339(velmora::SysNow(), velmora::LocalOffsetMinutes(velmora::SysNow()));
    (void)velmora::platform::AppendFileSynced(path_, stamp + " " + text, 0600);
  }

  std::streambuf* next_;
  std::string path_;
  std::string line_;
  std::mutex mu_;
};

constexpr size_t kLogMax = 1 << 20;

// The log beside the settings; none when the folder cannot be made.
LogTee* openLog() {
  auto dir = velmora::platform::ConfigDir();
  if (!dir) return nullptr;
  const std::string folder = velmora::platform::PathIn(*dir, "velmora");
  if (!velmora::platform::MakeDirs(folder, 0700)) return nullptr;
  const std::string path = velmora::platform::PathIn(folder, "velmora-gui.log");
  if (!velmora::platform::ReadFile(path, kLogMax)) (void)velmora::platform::RemoveFile(path);
  static LogTee tee(std::cerr.rdbuf(), path);
  std::cerr.rdbuf(&tee);
  return &tee;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::gui::InheritConsole();
  velmora::platform::PrepareProcess();
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);

  bool stdio = false;
  bool automation = false;
  velmora::app::AppOptions opts;
  velmora::flags::Parser p("velmora-gui",
                           "The desktop window; with --stdio the same page bridge as JSON lines.");
  p.Switch("stdio", &stdio, "serve the page bridge as JSON lines on standard input and output");
  p.Text("ca", &opts.caFile, "FILE", "also trust this PEM CA file (a private center or node)");
#ifndef _WIN32
  p.Switch("automation", &automation, "let WebKitWebDriver drive the window");
#endif
  if (auto code = p.Parse(velmora::platform::Arguments(argc, argv), std::cout, std::cerr)) {
    return *code;
  }
  LogTee* log = openLog();
  auto note = [log](const std::string& what) {
    if (log) log->Line("velmora-gui " + velmora::buildinfo::Current().version + " " + what);
  };
  note(std::string("starts (") + velmora::platform::OSName() + (stdio ? ", --stdio)" : ")"));
  // Leftovers of an earlier self-update (the previous program, a stray new
  // file), removed off the main thread, again while the previous program is
  // still ending; what stays is tried again next start.
  std::thread([] { velmora::update::CleanupAfterStart(); }).detach();
  velmora::app::App app(opts);
  if (stdio) {
    // One JSON text and a line feed per answer, as on every system.
    velmora::platform::BinaryStdio();
    std::ios::sync_with_stdio(false);
    const int served = velmora::gui::ServeStdio(app, std::cin, std::cout);
    note("ends with status " + std::to_string(served));
    return served;
  }
  velmora::gui::WindowConfig cfg;
  cfg.automation = automation;
  cfg.methods = velmora::app::App::Methods();
  cfg.call = [&app](const std::string& method, const nlohmann::json& a) {
    return app.Call(method, a);
  };
  cfg.startup = [&app](velmora::app::Transport shell) { app.Startup(std::move(shell)); };
  int status = velmora::gui::RunWindow(argc, argv, std::move(cfg));
  app.Shutdown();  // ends queue waits and requests of calls still running
  note("ends with status " + std::to_string(status));
  return status;
}
