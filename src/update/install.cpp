// Putting a new program file in place, restarting it and removing the
// leftovers of an earlier install, on the system's file and process calls.
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "update/detail.h"
#include "update/update.h"

namespace velmora::update {

namespace detail {

std::string DirOf(const std::string& path) { return platform::DirOf(path); }

Status WriteProgram(const std::string& path, std::string_view bytes) {
  // On disk before it is moved into place: a crash never leaves a
  // half-written program at the program path.
  return platform::WriteFileSynced(path, bytes, 0755);
}

}  // namespace detail

std::string ProgramPath() { return platform::ProgramPath(); }

Status Swap(const std::string& program, const std::string& fresh, bool mayAdd) {
  if (auto st = platform::SwapInProgram(program, fresh, mayAdd); !st) {
    return Error::WithCause("update: 无法替换 " + program + ": " + st.error().text(), st.error());
  }
  return Status::Ok();
}

Status Restore(const std::string& program) { return platform::RestoreProgram(program); }

bool UpdatesWholeInstallation() { return platform::ProgramFolderIsTheInstallation(); }

std::string InFolder(const std::string& dir, const std::string& name) {
  return platform::PathIn(dir, name);
}

Status Restart(const std::string& program) { return platform::StartWithOwnArguments(program); }

namespace {

bool endsWithNoCase(std::string_view s, std::string_view end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    char c = s[s.size() - end.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool Cleanup(const std::string& programArg) {
  const std::string program = programArg.empty() ? ProgramPath() : programArg;
  bool gone = true;
  auto remove = [&gone](const std::string& path) {
    gone = platform::RemoveFile(path).ok() && gone;
  };
  remove(program + ".old");
  remove(program + ".new");
  if (!UpdatesWholeInstallation()) return gone;
  // What an update of the whole installation left beside the other programs
  // and libraries, and beside any other file it swapped (a licence notice):
  // only side files of programs, libraries or files still there, since the
  // folder may be one the user chose and keeps other files in.
  const std::string dir = detail::DirOf(program);
  const std::vector<std::string> names = platform::FilesIn(dir);
  auto present = [&](std::string_view stem) {
    for (const auto& n : names) {
      if (n.size() == stem.size() && endsWithNoCase(n, lower(stem))) return true;
    }
    return false;
  };
  for (const auto& name : names) {
    if (!endsWithNoCase(name, ".old") && !endsWithNoCase(name, ".new")) continue;
    std::string_view stem(name.data(), name.size() - 4);
    if (endsWithNoCase(stem, ".exe") || endsWithNoCase(stem, ".dll") || present(stem)) {
      remove(InFolder(dir, name));
    }
  }
  return gone;
}

void CleanupAfterStart(const std::string& program) {
  // The program an update replaced is still ending when the new one starts
  // (it quits after its answer), and a running program's file cannot be
  // deleted: try again for a while before leaving it to the next start.
  for (int i = 0; i < kCleanupTries && !Cleanup(program); ++i) {
    std::this_thread::sleep_for(kCleanupPause);
  }
}

}  // namespace velmora::update
