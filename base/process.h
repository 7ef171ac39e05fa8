// Process plumbing: how the process ends and how console text leaves it.
#pragma once

#include <string_view>

namespace base {

// The first thing main does: SIGUSR2 and SIGPIPE are ignored (not blocked, or they would
// stay pending and strike later), the monotonic reference of time texts is taken, and the
// open-file limit is raised.
void InitProcess();

// Raises the soft limit on open files to the hard limit.
void RaiseOpenFileLimit();

// Ends the process at once with status. Never std::exit: with live threads its destructors
// would run under them.
[[noreturn]] void ExitProcess(int status);

// One console text as one write(1, ...): under Cypress standard output is a pipe, and a
// stdio buffer would be lost by ExitProcess.
void WriteConsole(std::string_view text);

}  // namespace base
