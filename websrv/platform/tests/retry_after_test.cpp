// Retry-After values: delta-seconds and HTTP dates, read strictly and capped.
#include "websrv/platform/retry_after.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace websrv {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2015-10-21 07:28:00 UTC, a Wednesday.
const std::chrono::sys_seconds kNow = sys_days(std::chrono::year(2015) / 10 / 21) + 7h + 28min;

TEST(RetryAfterTest, ReadsSecondsAndDatesAndRefusesTheRest) {
  const struct {
    const char* value;
    std::optional<std::int64_t> want;
  } kCases[] = {
      // delta-seconds
      {"120", 120},
      {"0", 0},
      {"007", 7},
      {" 30\t", 30},  // blanks at the ends come with the header
      {"86400", 86400},
      {"86401", kMaxRetryAfterSeconds},                   // capped
      {"99999999999999999999999999", kMaxRetryAfterSeconds},  // beyond 64 bits: capped, no overflow
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12 s", std::nullopt},
      {"5, 6", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      // HTTP dates, from kNow
      {"Wed, 21 Oct 2015 07:30:00 GMT", 120},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},              // past: at once
      {"Thu, 22 Oct 2015 07:28:00 GMT", 86400},
      {"Fri, 23 Oct 2015 07:28:00 GMT", kMaxRetryAfterSeconds},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kMaxRetryAfterSeconds},
      {"Wed, 21 Oct 2015 07:29:60 GMT", 119},            // a leap second
      {"Wednesday, 21-Oct-15 07:30:00 GMT", 120},        // RFC 850
      {"Wed Oct 21 07:30:00 2015", 120},                 // asctime
      {"Wed Oct  1 07:28:00 2015", 0},                   // asctime, one-digit day
      {"Wed, 21 Oct 2015 07:30:00 UTC", std::nullopt},   // GMT only
      {"Wed, 21 Oct 2015 07:30:00 +0000", std::nullopt},
      {"wed, 21 oct 2015 07:30:00 GMT", std::nullopt},   // names are case-sensitive
      {"Wed, 21 Oct 2015 7:30:00 GMT", std::nullopt},    // two digits everywhere
      {"Wed, 21 Oct 15 07:30:00 GMT", std::nullopt},
      {"Wed, 30 Feb 2015 07:30:00 GMT", std::nullopt},   // no such day
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:30:00 GMT junk", std::nullopt},
      {"Wed,21 Oct 2015 07:30:00 GMT", std::nullopt},
      {"2015-10-21T07:30:00Z", std::nullopt},
      {"Wed Oct 21 07:30:00 2015 GMT", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.want, RetryAfterSeconds(c.value, kNow));
  }
}

// The obsolete form has a two-digit year: more than 50 years ahead is the
// century before.
TEST(RetryAfterTest, TwoDigitYearsLieWithinFiftyYearsAhead) {
  const struct {
    const char* value;
    int want_year;
  } kCases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", 1994},
      {"Thursday, 01-Jan-65 00:00:00 GMT", 2065},  // 50 years ahead of 2015
      {"Friday, 01-Jan-66 00:00:00 GMT", 1966},    // 51
      {"Wednesday, 21-Oct-15 07:30:00 GMT", 2015},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    auto got = ReadHttpDate(c.value, kNow);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::chrono::year(c.want_year),
              std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*got)).year());
  }
}

}  // namespace
}  // namespace websrv
