// A cron schedule: a parsed expression and the instants it gives.
//
// Expressions have six fields separated by blanks, seconds first:
//   second minute hour day-of-month month day-of-week
// Each field is a comma-separated list of items; an item is "*", a number,
// a range "a-b", or either of them followed by a step "/n" ("*/15",
// "10-40/10"; "a/n" runs from a to the field's end). Months may be written
// JAN..DEC and weekdays SUN..SAT, in any case; weekday 7 is Sunday as well.
// "?" stands for "*" in the two day fields. When both day fields are
// restricted (neither is "*" or "?" alone) a day matches if either matches,
// as classic cron does; otherwise both must match.
//
// Times are matched on the wall clock of a time zone. A matching wall-clock
// time that a daylight-saving change skips is run at the first instant after
// the gap (once, however many skipped times match); a wall-clock time that a
// change repeats is run at its first occurrence only.
#pragma once

#include <bitset>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "date/tz.h"
#include "utils/error.h"
#include "utils/utils_time.h"
#include "websrv/schedule/clock.h"

namespace websrv {

// A parsed cron expression. Cheap to copy; immutable.
class CronSchedule {
 public:
  // Reads a six-field expression. The error says what is wrong, e.g.
  // `cron: bad expression "0 0 25 * * *": hour: 25 is out of range 0-23`.
  static std::expected<CronSchedule, Error> Parse(std::string_view expr);

  // The first instant strictly after `after` whose wall-clock time in `zone`
  // matches, with the daylight-saving rules above. None when
  // nothing matches within ten years after `after` (e.g. "0 0 0 30 2 *") or
  // the time lies beyond what Clock::TimePoint holds. A pure function.
  std::optional<Clock::TimePoint> Next(Clock::TimePoint after, TimeZone zone) const;

  // Whether the wall-clock time `t` matches (sub-second part ignored).
  bool Matches(date::local_seconds t) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool day_star_ = false;      // day of month was "*" or "?"
  bool weekday_star_ = false;  // day of week was "*" or "?"

  bool DayMatches(date::year_month_day ymd) const;
};

}  // namespace websrv
