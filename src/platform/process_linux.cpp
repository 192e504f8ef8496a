/*
 * Starts programs through posix_spawn and answers questions about the running one from /proc/self.
 * Both start functions build a null-ended array of pointers into strings that must outlive the
 * spawn call, and turn a failure into an error Status. The child's streams differ: SpawnDetached
 * gives it /dev/null for input and output, StartWithOwnArguments leaves it ours. Console code
 * pages and binary mode need no work here.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace velmora::platform {

void PrepareProcess() { signal(SIGPIPE, SIG_IGN); }

void BinaryStdio() {}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string RunningProgramFile() { return "/proc/self/exe"; }

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a program file replaced under a running process.
  const std::string deleted = " (deleted)";
  // With "/usr/bin/x (deleted)", 20 characters, the last 10 match and "/usr/bin/x" is left.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

void TextOutputInConsoleCodePage() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("spawn: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child must not write into a stdio protocol stream of ours.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return Error::FromErrno("spawn " + argv[0], rc);
  // Until it is waited for, an ended child stays a zombie; a separate thread waits so the caller
  // need not.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status::Ok();
}

namespace {

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // A zero byte ends each argument, so "prog\0-v\0\0" gives "prog", "-v" and an empty argument,
  // which is kept.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

}  // namespace

Status StartWithOwnArguments(const std::string& program) {
  std::vector<std::string> args = ownArguments();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Closes descriptors 3 and up in the child only; 0 to 2 stay shared.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error::FromErrno("start " + program, rc);
  return Status::Ok();
}

bool ProgramFolderIsTheInstallation() { return false; }

}  // namespace velmora::platform
