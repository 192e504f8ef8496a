/*
 * Starts the GUI program with pipes on its standard input and output and exchanges JSON lines with
 * it. A reader thread sorts each complete output line into answers by id, answers with a null id,
 * events or bad lines, and wakes whoever waits. Callers write requests from their own thread and
 * wait on the condition variable until the answer is there, the output has ended or time runs out.
 * Closing the input is the request to exit, and the end of the output is what ends the reader.
 */
#include "support/gui_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace velmora::testing {

using nlohmann::json;

GuiDriver::GuiDriver(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int inPipe[2], outPipe[2];
  // Without close-on-exec the child would inherit the write end of its own input and never see it
  // end.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<std::string> argv = {VELMORA_GUI_BIN, "--stdio"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // Names are compared with their "=", so an entry "HOME=/tmp" replaces HOME but leaves HOMEDIR
    // in place.
    for (const auto& x : env)
      replaced |= kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> e;
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends; if it kept the output's write end, the reader would
  // never see the end of the output.
  close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) {
    pid_ = -1;
    close(inPipe[1]);
    close(outPipe[0]);
    return;
  }
  in_ = inPipe[1];
  out_ = outPipe[0];
  reader_ = std::thread([this] { readLoop(); });
}

// Finish() has to come before the join: the reader returns only when the program's output ends.
// out_ is closed last because the reader uses it until then.
GuiDriver::~GuiDriver() {
  if (pid_ > 0 && status_ < 0) Finish(30);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

// A read can end in the middle of a line, so buf carries the rest over to the next round.
void GuiDriver::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      json j = json::parse(line, nullptr, false);
      std::lock_guard<std::mutex> l(mu_);
      if (!j.is_object()) {
        bad_.push_back(line);
      } else if (j.contains("event")) {
        events_.push_back(j);
      } else if (j.contains("id") && j["id"].is_number_integer()) {
        answers_[j["id"].get<int>()] = j;
      } else if (j.contains("id") && j["id"].is_null()) {
        nullAnswers_.push_back(j);
      } else {
        bad_.push_back(line);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  // Text left without a newline counts as a bad line, even if it would parse.
  if (!buf.empty()) bad_.push_back(buf);
  // Releases waiters whose answer can no longer come, so they need not sit out their timeout.
  eof_ = true;
  cv_.notify_all();
}

void GuiDriver::SendRaw(const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  // A pipe may take only part of the data, so the rest is sent in further rounds. After Finish()
  // in_ is -1 and nothing is written.
  while (in_ >= 0 && off < s.size()) {
    ssize_t n = write(in_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The lock covers only the id. The write happens outside it, so the reader can go on storing
// answers while a full pipe blocks this thread.
int GuiDriver::Send(const std::string& method, const json& args) {
  int id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = nextId_++;
  }
  SendRaw(json{{"id", id}, {"method", method}, {"args", args}}.dump());
  return id;
}

// The answer stays in the map, so waiting for the same id again returns at once.
json GuiDriver::Await(int id, double timeoutSec) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::duration<double>(timeoutSec),
               [&] { return answers_.count(id) > 0 || eof_; });
  auto it = answers_.find(id);
  return it == answers_.end() ? json() : it->second;
}

// Takes the oldest such answer out of the list, so repeated calls return them one by one.
json GuiDriver::AwaitNullId(double timeoutSec) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::duration<double>(timeoutSec),
               [&] { return !nullAnswers_.empty() || eof_; });
  if (nullAnswers_.empty()) return json();
  json j = nullAnswers_.front();
  nullAnswers_.erase(nullAnswers_.begin());
  return j;
}

json GuiDriver::Call(const std::string& method, const json& args, double timeoutSec) {
  return Await(Send(method, args), timeoutSec);
}

std::vector<json> GuiDriver::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

std::vector<std::string> GuiDriver::Phases() const {
  std::vector<std::string> out;
  for (const auto& e : Events()) {
    if (e["event"] == "phase" && e["args"].is_array() && e["args"].size() == 1) {
      out.push_back(e["args"][0].get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> GuiDriver::BadLines() const {
  std::lock_guard<std::mutex> l(mu_);
  return bad_;
}

// The first result is kept, as a child can be waited for only once. Death by signal gives 128 plus
// its number, so SIGKILL (9) gives 137. A timeout returns -1 this time, but later calls return the
// stored 137.
int GuiDriver::Finish(double timeoutSec) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = 128 + SIGKILL;
      return -1;
    }
    usleep(20000);
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace velmora::testing
