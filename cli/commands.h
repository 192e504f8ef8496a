// The account, publishing and run commands of velmora-cli (the measuring
// commands live in cli.cpp). Each takes its arguments without the command
// name and returns the exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::cli {

using Args = std::vector<std::string>;

int cmdLogin(const Args& args, std::istream& in, std::ostream& out, std::ostream& err);
int cmdLogout(const Args& args, std::ostream& out, std::ostream& err);
int cmdWhoami(const Args& args, std::ostream& out, std::ostream& err);
int cmdPublish(const Args& args, std::ostream& out, std::ostream& err);
int cmdRun(const Args& args, std::ostream& out, std::ostream& err, bool interactive);
int cmdWatch(const Args& args, std::ostream& out, std::ostream& err, bool interactive);

}  // namespace velmora::cli
