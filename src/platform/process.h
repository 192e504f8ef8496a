// Process start-up on each system: what a program's main sets up before its
// first line of output, its arguments as UTF-8, and whether output goes to a
// terminal.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// A peer that vanished fails the write instead of ending the process
// (SIGPIPE ignored); the console shows the UTF-8 text of std::cout and
// std::cerr as such (Windows: written to a console as UTF-16, to a pipe or
// file as the UTF-8 bytes).
void PrepareProcess();

// Standard input and output carry bytes as they are: on Windows no CR is
// added before a line feed or taken away, and a Ctrl-Z byte does not end the
// input. For a line protocol on pipes; nothing to do on Linux.
void BinaryStdio();

// The program's arguments without its name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// The file this process runs from, to read its time: /proc/self/exe on Linux
// (which names the running file even after an update replaced it), the
// module's own path on Windows.
std::string RunningProgramFile();

// True when standard output is a terminal (a console window).
bool StdoutIsTerminal();

}  // namespace velmora::platform
