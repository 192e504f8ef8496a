// Processes on each system: what a program's main sets up before its first
// line of output, its arguments as UTF-8, whether output goes to a terminal,
// the program's own file, and starting programs (never through a shell).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// A peer that vanished fails the write instead of ending the process
// (SIGPIPE ignored); the console shows UTF-8 text as such.
void PrepareProcess();

// The program's arguments without its name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// The file this process runs from, to read its time: /proc/self/exe on Linux
// (which names the running file even after an update replaced it), the
// module's own path on Windows.
std::string RunningProgramFile();

// The path of the running program's file, where an update puts the new one
// (on Linux the link's target, without the kernel's " (deleted)" mark).
std::string ProgramPath();

// True when standard output is a terminal (a console window).
bool StdoutIsTerminal();

// Starts argv[0] (looked up in PATH) with argv, without a shell and without
// waiting for it; the child is reaped in the background.
Status SpawnDetached(const std::vector<std::string>& argv);

// Starts program with this process's own arguments, handing it standard
// input, output and error and nothing else of ours (sockets, the window
// system's connection). Errors read "start <program>: <cause>".
Status StartWithOwnArguments(const std::string& program);

}  // namespace velmora::platform
