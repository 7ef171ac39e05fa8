// Process plumbing: how the process starts and ends, and how console text leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The first thing main does: the statistics signal and SIGPIPE are ignored where they exist
// (not blocked, or they would stay pending and strike later), the monotonic reference of time
// texts is taken, and the open-file limit is raised.
void InitProcess();

// Raises the soft limit on open files to the hard limit (where the platform has such limits).
void RaiseOpenFileLimit();

// The command line as UTF-8 texts, the program name first. On Windows they come from the
// wide command line, so that names outside the ANSI code page survive.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Ends the process at once with status. Never std::exit: with live threads its destructors
// would run under them.
[[noreturn]] void ExitProcess(int status);

// One console text as one write to standard output: under Cypress that is a pipe, and a
// stdio buffer would be lost by ExitProcess.
void WriteToConsole(std::string_view text);

// Threads of this process, and bytes of heap in use (allocated and not freed); for the
// statistics line.
int64_t ThreadCount();
int64_t HeapInUse();

}  // namespace base
