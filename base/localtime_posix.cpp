/*
 * Fills the calendar fields through the reentrant C calls, whose result also carries offset and
 * zone name.
 */
#include "base/localtime.h"

namespace base {

CivilTime BreakDownTime(std::time_t t, bool utc) {
  CivilTime c;
  if (utc) {
    ::gmtime_r(&t, &c.tm);
  } else {
    ::localtime_r(&t, &c.tm);
  }
  c.offsetSeconds = c.tm.tm_gmtoff;
  if (c.tm.tm_zone != nullptr) c.zone = c.tm.tm_zone;
  return c;
}

}  // namespace base
