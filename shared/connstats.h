// Numbers the connections of the proxy tunnel and counts the open ones, for the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace shared {

class ConnStats {
 public:
  // Numbers a new connection: 1 for the first.
  int32_t New() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void Open() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Close() { open_.fetch_sub(1, std::memory_order_relaxed); }

  // "[open/count]". Each counter is read on its own, so a line may be momentarily out of step.
  std::string String() const;

 private:
  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> open_{0};
};

}  // namespace shared
