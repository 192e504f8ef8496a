// The whole self-update of velmora-gui as a user's copy meets it: a stamped
// build copied to a folder of its own checks the real center, downloads a
// newer build signed with velmora-release, swaps itself for it and restarts;
// the new program answers on the same pipe and removes the old file.
//
// The two builds (VELMORA_GUI_OLD, VELMORA_GUI_NEW) differ only in their
// stamp; both trust the release key made at build time (VELMORA_RELEASE_KEY).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/archives.h"
#include "support/center_proc.h"
#include "support/process.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `velmora-gui --stdio` on two pipes. The pipes outlive the process: a
// program it restarts inherits them and answers on them.
class StdioProgram {
 public:
  explicit StdioProgram(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string p = path, flag = "--stdio";
    char* argv[] = {p.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StdioProgram() {
    CloseInput();
    if (from_ >= 0) ::close(from_);
  }

  pid_t pid() const { return pid_; }

  void Send(int id, const std::string& method, const json& args) {
    std::string line = json{{"id", id}, {"method", method}, {"args", args}}.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line from the program, or an empty object after `limit`.
  json Next(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json::object();
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        return json::object();
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The answer to call `id`; events before it go to `events`.
  json Answer(int id, std::vector<json>* events = nullptr) {
    for (;;) {
      json j = Next();
      if (j.empty() || j.is_discarded()) return json::object();
      if (j.contains("event")) {
        if (events) events->push_back(j);
        continue;
      }
      if (j.value("id", -1) == id) return j;
    }
  }

  // True once every process holding the output pipe has ended.
  bool WaitEnd(std::chrono::seconds limit) {
    for (;;) {
      json j = Next(limit);
      if (j.empty()) return eof_;
    }
  }

  void CloseInput() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  bool eof_ = false;
};

bool waitExit(pid_t pid, std::chrono::seconds limit, int* status) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(GuiUpdate, InstallsANewerBuildRestartsIntoItAndCleansUp) {
  // A program restarted by the one we start becomes our child when its parent
  // ends, so the test can wait for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  char tmpl[] = "/tmp/velmora_gui_update_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path install = root / "app", work = root / "work";
  fs::create_directories(install);
  fs::create_directories(work);
  velmora::testing::CenterProc center;
  ASSERT_TRUE(center.ok());
  const fs::path dl = center.dlDir();
  const fs::path program = install / "velmora-gui";
  fs::copy_file(VELMORA_GUI_OLD, program);
  fs::permissions(program, fs::perms(0755));

  // The release: the newer build packed as a release archive and signed with
  // the release tool.
  const std::string newBuild = slurp(VELMORA_GUI_NEW);
  ASSERT_FALSE(newBuild.empty());
  const fs::path archive = work / "velmora-gui-20270101000000-linux-amd64.tar.gz";
  std::ofstream(archive, std::ios::binary) << velmora::testing::MakeArchive(
      "tar.gz", {{velmora::testing::Entry::kFile, "velmora-gui", newBuild}});
  auto signing = velmora::testing::RunProcess(
      {VELMORA_RELEASE_BIN, "sign", "--key", VELMORA_RELEASE_KEY, "--stamp", "20270101000000",
       "--version", "v0.12.20270101000000", "--notes", "新版", "--published",
       "2027-01-01T08:00:00+08:00", "--file",
       "app=gui,os=linux,arch=amd64,member=velmora-gui,path=" + archive.string(), "--out",
       dl.string()});
  ASSERT_EQ(signing.code, 0) << signing.err;

  StdioProgram gui(program.string());
  ASSERT_GT(gui.pid(), 0);

  gui.Send(1, "Version", json::array());
  EXPECT_EQ(gui.Answer(1)["result"], "v0.12.20260101000000 · 构建于 2026-01-01 08:00");
  gui.Send(2, "ApplyUpdate", json::array());
  EXPECT_EQ(gui.Answer(2)["result"], "没有待安装的更新");

  gui.Send(3, "CheckUpdate", json::array({center.baseUrl()}));
  json view = gui.Answer(3)["result"];
  EXPECT_EQ(view, (json{{"available", true},
                        {"current", "v0.12.20260101000000"},
                        {"version", "v0.12.20270101000000"},
                        {"published", "2027-01-01 08:00"},
                        {"notes", "新版"},
                        {"error", ""}}));

  std::vector<json> events;
  gui.Send(4, "ApplyUpdate", json::array());
  json done = gui.Answer(4, &events);
  EXPECT_EQ(done["result"], "") << done.dump();
  const auto size = static_cast<int64_t>(fs::file_size(dl / archive.filename()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "update"}, {"args", json::array({size, size})}}));

  // The old program ends after its answer; the new one sits at the program
  // path and the old one beside it until the new one starts up.
  int status = -1;
  ASSERT_TRUE(waitExit(gui.pid(), std::chrono::seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(program), newBuild);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The restarted program reads the same pipe, with the same arguments.
  gui.Send(5, "Version", json::array());
  EXPECT_EQ(gui.Answer(5)["result"], "v0.12.20270101000000 · 构建于 2027-01-01 08:00");
  for (int i = 0; i < 250 && fs::exists(program.string() + ".old"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(program.string() + ".old"));
  EXPECT_FALSE(fs::exists(program.string() + ".new"));

  // Nothing newer than itself: no offer.
  gui.Send(6, "CheckUpdate", json::array({center.baseUrl()}));
  json again = gui.Answer(6)["result"];
  EXPECT_EQ(again["available"], false);
  EXPECT_EQ(again["current"], "v0.12.20270101000000");
  EXPECT_EQ(again["error"], "");

  gui.CloseInput();  // end of input ends the new program
  EXPECT_TRUE(gui.WaitEnd(std::chrono::seconds(10)));
  while (::waitpid(-1, &status, WNOHANG) > 0) {
    // reap the restarted program (the center is still running)
  }
  fs::remove_all(root);
}

TEST(GuiUpdate, ADevelopmentBuildNeverUpdates) {
  if (!std::string(VELMORA_MAIN_STAMP).empty()) GTEST_SKIP() << "this build is stamped";
  StdioProgram gui(VELMORA_GUI_MAIN);
  ASSERT_GT(gui.pid(), 0);
  gui.Send(1, "CheckUpdate", json::array({"http://127.0.0.1:1"}));
  json view = gui.Answer(1)["result"];
  EXPECT_EQ(view["available"], false);
  EXPECT_EQ(view["error"], "开发版不自动更新");
  EXPECT_NE(view["current"].get<std::string>().find("-dev"), std::string::npos);
  gui.CloseInput();
  int status = 0;
  EXPECT_TRUE(waitExit(gui.pid(), std::chrono::seconds(10), &status));
}

}  // namespace
}  // namespace velmora
