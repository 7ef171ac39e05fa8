// Process-wide delivery of the requests to end the run (and the statistics request) to a
// waiting thread. On POSIX these are signals, on Windows console control events. The handler
// only records the event, so one that reaches any thread is seen, and one that arrives before
// the waiter waits is kept: at most one per watcher stays pending, further ones are dropped
// until it is taken.
#pragma once

#include <initializer_list>

namespace base {

enum class Signal {
  kInterrupt,  // SIGINT; Ctrl-C or Ctrl-Break on Windows
  kTerminate,  // SIGTERM; closing the console, log-off or shut-down on Windows
  kStats,      // SIGUSR2: write the runtime statistics; Windows has none
};

// Whether this platform can deliver the signal at all.
bool SignalSupported(Signal s);

class SignalWatch {
 public:
  // Installs the handler for these signals; from then on they no longer have their default
  // effect. At most a handful of watches exist in a process.
  explicit SignalWatch(std::initializer_list<Signal> signals);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until one of the signals arrives; returns it.
  Signal Wait();

 private:
  int slot_;
};

}  // namespace base
