// Calendar fields of a moment, in local time or UTC, with the zone's offset and name.
#pragma once

#include <ctime>
#include <string>

namespace base {

struct CivilTime {
  std::tm tm{};
  long offsetSeconds = 0;  // east of UTC
  std::string zone;        // "CET", "UTC"; "" when the platform has no name for it
};

CivilTime BreakDownTime(std::time_t t, bool utc);

}  // namespace base
