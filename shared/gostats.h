// Runtime figures written to the log on SIGUSR2.
#pragma once

#include <cstdint>
#include <string>

namespace shared {

// Threads of the process plus live data-path coroutines.
int64_t LiveTaskCount();
// Bytes of heap in use (allocated and not freed).
int64_t HeapInUse();

// The statistics line, "recieved SIGUSR2, go-routines: %d, go-memory-usage: %s".
std::string StatsLine();

// Whether the platform has the signal that asks for the statistics (Windows has none).
bool StatsOffered();

// Waits one second, then writes StatsLine to the standard logger on every SIGUSR2. Runs on
// a thread of its own and never returns.
[[noreturn]] void GoStats();

}  // namespace shared
