// Process plumbing: how the process ends and how console text leaves it.
#pragma once

#include <string_view>

namespace base {

// The first thing main does: SIGUSR2 and SIGPIPE are ignored (not blocked, or they would
// stay pending and strike later), and the monotonic reference of time texts is taken.
void InitProcess();

// Ends the process at once with status. Never std::exit: with live threads its destructors
// would run under them.
[[noreturn]] void ExitProcess(int status);

// One console text as one write(1, ...): under Cypress standard output is a pipe, and a
// stdio buffer would be lost by ExitProcess.
void WriteConsole(std::string_view text);

}  // namespace base
