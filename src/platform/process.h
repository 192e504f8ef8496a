// Processes on each system: what a program's main sets up before its first
// line of output, its arguments as UTF-8, whether output goes to a terminal,
// the program's own file, and starting programs (never through a shell).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// A peer that vanished fails the write instead of ending the process
// (SIGPIPE ignored); the console shows the UTF-8 text of std::cout and
// std::cerr as such (Windows: written to a console as UTF-16, to a pipe or
// file as the UTF-8 bytes). Windows: the console's escape-code processing is
// turned on where it has one; where it has none, "ESC[K" erases the rest of
// the line through the console's calls and no other escape sequence is
// printed.
void PrepareProcess();

// After PrepareProcess, for a program whose output is text a person reads
// (not JSON or CSV, which stay UTF-8): on Windows what std::cout and std::cerr
// send to a file or a pipe is written in the code page of the console the
// program was started from, as Windows' own tools write it, so that `type`
// or `more` in that console shows it (a character the code page lacks comes
// out as "?"); without a console, or one in UTF-8, the UTF-8 bytes. Nothing
// to do on Linux.
void TextOutputInConsoleCodePage();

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

// The path of the running program's file, where an update puts the new one
// (on Linux the link's target, without the kernel's " (deleted)" mark).
std::string ProgramPath();

// True when standard output is a terminal (a console window).
bool StdoutIsTerminal();

// True where the running program's folder holds its installation and
// nothing else (Windows: the setup program's folder or the unpacked zip), so
// an update replaces every file of a release there; false where programs
// share a system folder with other packages' files (Linux: /usr/bin).
bool ProgramFolderIsTheInstallation();

// Starts argv[0] (looked up in PATH) with argv, without a shell and without
// waiting for it; the child is reaped in the background.
Status SpawnDetached(const std::vector<std::string>& argv);

// Starts program with this process's own arguments, handing it standard
// input, output and error and nothing else of ours (sockets, the window
// system's connection). Errors read "start <program>: <cause>".
Status StartWithOwnArguments(const std::string& program);

}  // namespace velmora::platform
