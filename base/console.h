// Console text from threads that must not block: once the writer runs, every console text
// goes through its queue (order kept), and one thread of its own does the write(1) calls.
// Under Cypress standard output is a pipe that can fill; the network thread must never
// stall on it.
#pragma once

#include <chrono>
#include <string>

namespace base {

// Starts the console-writer thread; later calls do nothing. Call it before the network
// thread starts.
void StartConsoleWriter();
bool ConsoleWriterRunning();

// Queues text for one write(1). Returns at once.
void EnqueueConsole(std::string text);

// Waits until everything queued so far has been written, at most limit. False on timeout.
bool FlushConsole(std::chrono::milliseconds limit);

}  // namespace base
