// Putting a new program file in place, restarting it and removing the
// leftovers of an earlier install, on the system's file and process calls.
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

Status Swap(const std::string& program, const std::string& fresh) {
  if (auto st = platform::SwapInProgram(program, fresh); !st) {
    return Error::WithCause("update: 无法替换 " + program + ": " + st.error().text(), st.error());
  }
  return Status::Ok();
}

Status Restart(const std::string& program) { return platform::StartWithOwnArguments(program); }

void Cleanup(const std::string& programArg) {
  const std::string program = programArg.empty() ? ProgramPath() : programArg;
  (void)platform::RemoveFile(program + ".old");
  (void)platform::RemoveFile(program + ".new");
}

}  // namespace velmora::update
