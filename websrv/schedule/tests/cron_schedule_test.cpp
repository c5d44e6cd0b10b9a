// Tests of the cron schedule: reading expressions and the next time on a
// zone's wall clock, daylight-saving changes included. Pure functions: no
// clock, no threads.
#include "websrv/schedule/cron_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "date/tz.h"
#include "testing/wall_time.h"

namespace websrv {
namespace {

using std::chrono::seconds;

using testing::At;
using testing::Show;

// The next time after `after` on the wall clock of `zone`, shown in `shown_in`.
std::string NextText(const std::string& expr, TimeZone zone, Clock::TimePoint after,
                     const date::time_zone* shown_in) {
  auto schedule = CronSchedule::Parse(expr);
  if (!schedule) return "parse error: " + schedule.error().message;
  return Show(schedule->Next(after, zone), shown_in);
}

std::string NextText(const std::string& expr, const date::time_zone* zone, Clock::TimePoint after) {
  return NextText(expr, zone, after, zone);
}

const date::time_zone* Zone(const char* name) { return date::locate_zone(name); }

// The POSIX rule of a zone's present offsets, as TZ may give it in the zone's
// place (for Shanghai, the rule of most Chinese systems).
TimeZone SameRules(const char* zone) {
  const std::string name = zone;
  const char* rule = name == "Asia/Shanghai"      ? "CST-8"
                     : name == "America/New_York" ? "EST5EDT,M3.2.0,M11.1.0"
                     : name == "Europe/Berlin"    ? "CET-1CEST,M3.5.0,M10.5.0/3"
                                                  : "";
  const std::optional<TimeZone> z = TimeZone::FromPosixRule(rule);
  EXPECT_TRUE(z.has_value()) << zone;
  return z.value_or(TimeZone());
}

TEST(CronNextTest, ServiceScheduleRunsAtMidnightAndNoon) {
  const date::time_zone* shanghai = Zone("Asia/Shanghai");
  const struct {
    const char* after;
    const char* want;
  } kCases[] = {
      {"2022-04-18 11:59:30", "2022-04-18 12:00:00 CST"},
      {"2022-04-18 23:59:59", "2022-04-19 00:00:00 CST"},
      {"2022-04-18 12:00:00", "2022-04-19 00:00:00 CST"},  // strictly after
      {"2022-04-18 00:00:00", "2022-04-18 12:00:00 CST"},
      {"2022-12-31 12:00:01", "2023-01-01 00:00:00 CST"},
      {"2024-02-28 23:00:00", "2024-02-29 00:00:00 CST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(c.want, NextText("0 0 0,12 * * *", shanghai, At(shanghai, c.after)));
    EXPECT_EQ(c.want, NextText("0 0 0,12 * * *", SameRules("Asia/Shanghai"), At(shanghai, c.after), shanghai))
        << "TZ=CST-8";
  }
  // Just short of the hour, and a fraction past it.
  const Clock::TimePoint noon = At(shanghai, "2022-04-18 12:00:00");
  EXPECT_EQ("2022-04-18 12:00:00 CST", NextText("0 0 0,12 * * *", shanghai, noon - std::chrono::nanoseconds(1)));
  EXPECT_EQ("2022-04-19 00:00:00 CST", NextText("0 0 0,12 * * *", shanghai, noon + std::chrono::milliseconds(500)));
  // The zone decides: noon in Shanghai is 04:00 UTC.
  EXPECT_EQ("2022-04-18 04:00:00 UTC", Show(CronSchedule::Parse("0 0 0,12 * * *")->Next(noon - seconds(1), shanghai),
                                            nullptr));
}

TEST(CronNextTest, ListsRangesStepsAndNames) {
  const struct {
    const char* expr;
    const char* after;  // UTC
    const char* want;
  } kCases[] = {
      {"*/15 * * * * *", "2022-04-18 10:00:14", "2022-04-18 10:00:15 UTC"},
      {"*/15 * * * * *", "2022-04-18 10:00:45", "2022-04-18 10:01:00 UTC"},
      {"5,10 * * * * *", "2022-04-18 10:00:07", "2022-04-18 10:00:10 UTC"},
      {"0 10-40/10 * * * *", "2022-04-18 10:05:00", "2022-04-18 10:10:00 UTC"},
      {"0 10-40/10 * * * *", "2022-04-18 10:40:00", "2022-04-18 11:10:00 UTC"},
      {"0 30 1/6 * * *", "2022-04-18 02:00:00", "2022-04-18 07:30:00 UTC"},
      {"0 0 9 * * MON-FRI", "2022-04-16 00:00:00", "2022-04-18 09:00:00 UTC"},  // from a Saturday
      {"0 0 9 * * mon-fri", "2022-04-22 09:00:00", "2022-04-25 09:00:00 UTC"},  // Friday -> Monday
      {"0 0 0 1 JAN,jul *", "2022-04-18 00:00:00", "2022-07-01 00:00:00 UTC"},
      {"0 0 0 1 1 *", "2022-12-31 23:59:59", "2023-01-01 00:00:00 UTC"},
      {"0 0 0 31 * *", "2022-04-18 00:00:00", "2022-05-31 00:00:00 UTC"},  // April has 30 days
      {"0 0 0 31 * *", "2022-05-31 12:00:00", "2022-07-31 00:00:00 UTC"},
      {"0 0 0 29 2 *", "2022-03-01 00:00:00", "2024-02-29 00:00:00 UTC"},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00 UTC"},  // 2100 is no leap year
      // Both day fields restricted: either matches (13th or a Friday).
      {"0 0 0 13 * FRI", "2022-04-18 00:00:00", "2022-04-22 00:00:00 UTC"},
      {"0 0 0 13 * 5", "2022-05-06 00:00:00", "2022-05-13 00:00:00 UTC"},
      // One of them "*" or "?": both must match.
      {"0 0 0 * * FRI", "2022-04-18 00:00:00", "2022-04-22 00:00:00 UTC"},
      {"0 0 0 13 * ?", "2022-04-18 00:00:00", "2022-05-13 00:00:00 UTC"},
      {"0 0 0 ? * 7", "2022-04-18 00:00:00", "2022-04-24 00:00:00 UTC"},  // 7 is Sunday
      {"0 0 0 ? * 5-7", "2022-04-23 00:00:00", "2022-04-24 00:00:00 UTC"},
      // Never.
      {"0 0 0 30 2 *", "2022-04-18 00:00:00", "none"},
      {"0 0 0 31 4,6,9,11 *", "2022-04-18 00:00:00", "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr + std::string(" after ") + c.after);
    EXPECT_EQ(c.want, NextText(c.expr, nullptr, At(nullptr, c.after)));
  }
}

TEST(CronParseTest, RefusesBadExpressions) {
  const struct {
    const char* expr;
    const char* reason;
  } kCases[] = {
      {"", "want 6 fields (second minute hour day-of-month month day-of-week), found 0"},
      {"0 0 0,12 * *", "want 6 fields (second minute hour day-of-month month day-of-week), found 5"},
      {"0 0 0,12 * * * 2022", "want 6 fields (second minute hour day-of-month month day-of-week), found 7"},
      {"60 * * * * *", "second: 60 is out of range 0-59"},
      {"* 60 * * * *", "minute: 60 is out of range 0-59"},
      {"0 0 24 * * *", "hour: 24 is out of range 0-23"},
      {"0 0 0 0 * *", "day of month: 0 is out of range 1-31"},
      {"0 0 0 32 * *", "day of month: 32 is out of range 1-31"},
      {"0 0 0 * 13 *", "month: 13 is out of range 1-12"},
      {"0 0 0 * 0 *", "month: 0 is out of range 1-12"},
      {"0 0 0 * * 8", "day of week: 8 is out of range 0-7"},
      {"99999999999 * * * * *", "second: 99999999999 is out of range 0-59"},
      {"*/0 * * * * *", "second: bad step \"0\""},
      {"*/ * * * * *", "second: bad step \"\""},
      {"*/x * * * * *", "second: bad step \"x\""},
      {"1/2/3 * * * * *", "second: bad step \"2/3\""},
      {"5-3 * * * * *", "second: range 5-3 runs backwards"},
      {"0 0 22-2 * * *", "hour: range 22-2 runs backwards"},
      {"1-,2 * * * * *", "second: missing value"},
      {"-1 * * * * *", "second: missing value"},
      {"1,,2 * * * * *", "second: empty list item"},
      {"1, * * * * *", "second: empty list item"},
      {"a * * * * *", "second: bad value \"a\""},
      {"1x * * * * *", "second: bad value \"1x\""},
      {"+1 * * * * *", "second: bad value \"+1\""},
      {"? * * * * *", "second: \"?\" is allowed only in the day fields"},
      {"0 0 0 * JANUARY *", "month: bad value \"JANUARY\""},
      {"0 0 0 * * SUNDAY", "day of week: bad value \"SUNDAY\""},
      {"0 0 0 * MON *", "month: bad value \"MON\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto got = CronSchedule::Parse(c.expr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ("cron: bad expression \"" + std::string(c.expr) + "\": " + c.reason, got.error().message);
  }
}

TEST(CronNextTest, DaylightSavingGapRunsOnceAfterItAndOverlapRunsFirstOccurrence) {
  const struct {
    const char* zone;
    const char* expr;
    const char* after;
    date::choose occurrence;
    const char* want;
  } kCases[] = {
      // New York springs forward at 02:00 EST to 03:00 EDT on 13 March 2022.
      {"America/New_York", "0 30 2 * * *", "2022-03-13 00:00:00", date::choose::earliest, "2022-03-13 03:00:00 EDT"},
      {"America/New_York", "0 30 2 * * *", "2022-03-13 03:00:00", date::choose::earliest, "2022-03-14 02:30:00 EDT"},
      {"America/New_York", "0 * 2 * * *", "2022-03-13 01:59:00", date::choose::earliest, "2022-03-13 03:00:00 EDT"},
      {"America/New_York", "0 * 2 * * *", "2022-03-13 03:00:00", date::choose::earliest, "2022-03-14 02:00:00 EDT"},
      {"America/New_York", "0 0 3 * * *", "2022-03-13 01:00:00", date::choose::earliest, "2022-03-13 03:00:00 EDT"},
      {"America/New_York", "0 0 0,12 * * *", "2022-03-13 00:00:00", date::choose::earliest, "2022-03-13 12:00:00 EDT"},
      // It falls back at 02:00 EDT to 01:00 EST on 6 November 2022.
      {"America/New_York", "0 30 1 * * *", "2022-11-06 00:00:00", date::choose::earliest, "2022-11-06 01:30:00 EDT"},
      {"America/New_York", "0 30 1 * * *", "2022-11-06 01:30:00", date::choose::earliest, "2022-11-07 01:30:00 EST"},
      {"America/New_York", "0 */20 * * * *", "2022-11-06 01:40:00", date::choose::earliest, "2022-11-06 02:00:00 EST"},
      {"America/New_York", "0 */20 * * * *", "2022-11-06 01:10:00", date::choose::latest, "2022-11-06 02:00:00 EST"},
      {"America/New_York", "0 0 0,12 * * *", "2022-11-06 00:00:00", date::choose::earliest, "2022-11-06 12:00:00 EST"},
      // Berlin: 02:00 CET -> 03:00 CEST on 27 March, 03:00 CEST -> 02:00 CET on 30 October 2022.
      {"Europe/Berlin", "0 30 2 * * *", "2022-03-27 00:00:00", date::choose::earliest, "2022-03-27 03:00:00 CEST"},
      {"Europe/Berlin", "0 30 2 * * *", "2022-10-30 00:00:00", date::choose::earliest, "2022-10-30 02:30:00 CEST"},
      {"Europe/Berlin", "0 30 2 * * *", "2022-10-30 02:30:00", date::choose::earliest, "2022-10-31 02:30:00 CET"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.expr + " after " + c.after);
    const date::time_zone* zone = Zone(c.zone);
    const Clock::TimePoint after = At(zone, c.after, c.occurrence);
    EXPECT_EQ(c.want, NextText(c.expr, zone, after));
    // The POSIX rule of the zone's offsets keeps the same gap and overlap rules.
    EXPECT_EQ(c.want, NextText(c.expr, SameRules(c.zone), after, zone)) << "the zone's POSIX rule";
  }
}

}  // namespace
}  // namespace websrv
