// The account, publishing and run commands of velmora-cli (the measuring
// commands live in cli.cpp). Each takes its arguments without the command
// name and returns the exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"

namespace velmora::cli {

using Args = std::vector<std::string>;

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
