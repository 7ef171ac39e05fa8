// TimeText in a zone set through TZ, which only POSIX systems read this way.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace base {
namespace {

TEST(TimeText, LocalTimeWithZoneAndMonotonicReading) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  MarkProcessStart();
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1772615730));
  // A monotonic reading 372.5 s after the reference (plus the few ns this line takes).
  const auto mono = Moment::Now().Add(372'500'000'000).mono;
  std::string text = TimeText(Moment{wall + std::chrono::milliseconds(500), mono});
  EXPECT_EQ(text.substr(0, 38), "2026-03-04 10:15:30.5 +0100 CET m=+372") << text;
  EXPECT_EQ(text.size(), std::string("2026-03-04 10:15:30.5 +0100 CET m=+372.500000000").size()) << text;
  // A whole second has no fraction and no point.
  EXPECT_EQ(TimeText(Moment{wall, mono}).substr(0, 32), "2026-03-04 10:15:30 +0100 CET m=") << text;
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace base
