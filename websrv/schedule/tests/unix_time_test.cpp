// The local texts of Unix seconds: RFC 3339 with the local zone's offset at
// that moment, under TZ pinned for each case.
#include "websrv/schedule/unix_time.h"

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "date/date.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

TEST(UnixTimeTest, Rfc3339TextCarriesTheOffsetInForceThen) {
  const struct {
    const char* tz;
    std::int64_t unix_seconds;
    const char* want;
  } kCases[] = {
      {"Asia/Shanghai", 1797393600, "2026-12-16T12:00:00+08:00"},
      {"UTC", 1797393600, "2026-12-16T04:00:00+00:00"},
      {"America/New_York", 1797393600, "2026-12-15T23:00:00-05:00"},   // the day before
      {"America/New_York", 1781582400, "2026-06-16T00:00:00-04:00"},   // daylight saving
      {"Europe/Berlin", 1774745999, "2026-03-29T01:59:59+01:00"},      // the second before the change
      {"Europe/Berlin", 1774746000, "2026-03-29T03:00:00+02:00"},      // and the one after
      {"Asia/Kolkata", 1797393600, "2026-12-16T09:30:00+05:30"},
      {"America/St_Johns", 1797393600, "2026-12-16T00:30:00-03:30"},
      {"Pacific/Chatham", 1797393600, "2026-12-16T17:45:00+13:45"},
      {"CST-8", 1797393600, "2026-12-16T12:00:00+08:00"},              // a POSIX rule
      {"<-0930>9:30", 1797393600, "2026-12-15T18:30:00-09:30"},
      {"Asia/Shanghai", 946684800, "2000-01-01T08:00:00+08:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.unix_seconds));
    testing::PinnedTimeZone tz(c.tz);
    const std::string text = LocalRfc3339Text(c.unix_seconds);
    EXPECT_EQ(text, c.want);
    // The text names the same moment.
    std::istringstream in(text);
    date::sys_seconds back;
    in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", back);
    ASSERT_FALSE(in.fail()) << text;
    EXPECT_EQ(back.time_since_epoch().count(), c.unix_seconds);
    // And the same wall clock as the other local texts.
    EXPECT_EQ(text.substr(0, 10) + " " + text.substr(11, 8), LocalDateTimeText(c.unix_seconds));
  }
}

}  // namespace
}  // namespace websrv
