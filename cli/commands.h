// The account, publishing and run commands of velmora-cli (the measuring
// commands live in cli.cpp). Each takes its arguments without the command
// name and returns the exit status.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "analysis/kinds.h"
#include "base/context.h"

namespace velmora::cli {

using Args = std::vector<std::string>;

// The exit status of a command that measured and whose verdict found a port
// or protocol treated apart (blocked, throttled, slower than the others);
// 0 stays "measured, nothing found".
inline constexpr int kExitFinding = 3;
// kExitFinding for such a verdict kind, else `measured` (0 or 1) as it was.
int FindingStatus(int measured, std::optional<analysis::Kind> kind);

int cmdLogin(const Context& ctx, const Args& args, std::istream& in, std::ostream& out,
             std::ostream& err);
int cmdLogout(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err);
int cmdWhoami(const Args& args, std::ostream& out, std::ostream& err);
int cmdPublish(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err);
int cmdRun(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
           bool interactive);
int cmdWatch(const Context& ctx, const Args& args, std::ostream& out, std::ostream& err,
             bool interactive);

}  // namespace velmora::cli
