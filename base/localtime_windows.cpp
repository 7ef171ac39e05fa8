#include <time.h>

#include <cstdio>

#include "base/localtime.h"
#include "base/win32_windows.h"

namespace base {

namespace {
// Go names a Windows zone by the capitals of its name: "Pacific Standard Time" is "PST".
std::string Capitals(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p >= L'A' && *p <= L'Z') out += static_cast<char>(*p);
  }
  return out;
}
}  // namespace

CivilTime BreakDownTime(std::time_t t, bool utc) {
  CivilTime c;
  if (utc) {
    ::gmtime_s(&c.tm, &t);
    c.zone = "UTC";
    return c;
  }
  ::localtime_s(&c.tm, &t);
  std::tm copy = c.tm;
  c.offsetSeconds = static_cast<long>(::_mkgmtime(&copy) - t);
  TIME_ZONE_INFORMATION tz{};
  if (::GetTimeZoneInformation(&tz) != TIME_ZONE_ID_INVALID) {
    c.zone = Capitals(c.tm.tm_isdst > 0 ? tz.DaylightName : tz.StandardName);
  }
  if (c.zone.size() < 3 || c.zone.size() > 5) {
    // As Go names a zone without an abbreviation: "+01", "-0330".
    const long off = c.offsetSeconds < 0 ? -c.offsetSeconds : c.offsetSeconds;
    char buf[16];
    if (off % 3600 == 0) {
      std::snprintf(buf, sizeof buf, "%c%02ld", c.offsetSeconds < 0 ? '-' : '+', off / 3600);
    } else {
      std::snprintf(buf, sizeof buf, "%c%02ld%02ld", c.offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    }
    c.zone = c.offsetSeconds == 0 ? "UTC" : buf;
  }
  return c;
}

}  // namespace base
