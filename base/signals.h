// Process-wide signal delivery to a waiting thread. The handler only writes to a pipe, so a
// signal that reaches any thread is seen, and one that arrives before the waiter waits is
// kept: at most one per watcher stays pending, further ones are dropped until it is taken.
#pragma once

#include <initializer_list>

namespace base {

class SignalWatch {
 public:
  // Installs the handler for these signals; from then on they no longer have their default
  // effect. At most a handful of watches exist in a process.
  explicit SignalWatch(std::initializer_list<int> signals);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until one of the signals arrives; returns its number.
  int Wait();

 private:
  int slot_;
};

}  // namespace base
