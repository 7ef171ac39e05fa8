/*
 * Formats the two counters for the log: two open of three numbered gives "[2/3]".
 */
#include "shared/connstats.h"

#include "base/format.h"

namespace shared {

std::string ConnStats::String() const {
  const int32_t open = open_.load(std::memory_order_relaxed);
  const int32_t count = count_.load(std::memory_order_relaxed);
  return base::Sprintf("[%d/%d]", open, count);
}

}  // namespace shared
