// Column values: NULLs, numbers and texts of a result row.
#include "db-utils/sqlValues.h"

#include <date/tz.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace websrv {
namespace {

// Pins the local zone to Asia/Shanghai and restores TZ afterwards.
class SqlValueTest : public ::testing::Test {
 protected:
  // The zones are looked up once here and compared by the tests as handles. TZ has to be set
  // before a test asks for the local zone.
  void SetUp() override {
    // The value is copied at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "Asia/Shanghai", 1);
    shanghai_ = FindZone("Asia/Shanghai");
    new_york_ = FindZone("America/New_York");
    // A null zone would count as UTC in a ZonedTime, so a failed lookup has to stop here rather
    // than show up later as wrong hours.
    ASSERT_NE(shanghai_, nullptr);
    ASSERT_NE(new_york_, nullptr);
  }
  // Also puts TZ back after a test that changed it again in a loop.
  void TearDown() override {
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
  }
  // Empty when TZ was not set at all, which is not the same as being set to an empty text.
  std::optional<std::string> old_tz_;
  const date::time_zone* shanghai_ = nullptr;
  const date::time_zone* new_york_ = nullptr;
};

// 2022-04-01 00:00:00 UTC.
constexpr std::int64_t kApril1 = 1648771200;

// The fallback is for NULL alone; empty text and empty bytes stay empty. A single byte 0 or 1
// reads as a bit only when the value is SqlBytes, not SqlText. Doubles use the fewest digits that
// read back the same, with an exponent from 1e6 up and below 1e-4: 999999 stays, 1e6 becomes
// "1e+06". Times drop trailing zeros of the fraction, so 250000000 ns prints as ".25".
TEST_F(SqlValueTest, AsStringOfEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    SqlAny value;
    // A std::string rather than a char pointer, since some rows contain a zero byte and need their
    // length kept.
    std::string want;
  } kCases[] = {
      {"null", std::monostate{}, "dflt"},
      {"bit 0", SqlBytes{std::string(1, '\0')}, "false"},
      {"bit 1", SqlBytes{"\x01"}, "true"},
      {"digit 1", SqlBytes{"1"}, "1"},
      {"digit 0", SqlBytes{"0"}, "0"},
      {"other byte", SqlBytes{"\x02"}, "\x02"},
      {"empty bytes", SqlBytes{""}, ""},
      {"bytes kept as sent", SqlBytes{std::string(" 12.50\0\xff ", 9)}, std::string(" 12.50\0\xff ", 9)},
      {"two bytes 0 1", SqlBytes{std::string("\0\x01", 2)}, std::string("\0\x01", 2)},
      {"text", SqlText{"测站 JY03"}, "测站 JY03"},
      {"one-byte text is no bit", SqlText{"\x01"}, "\x01"},
      {"empty text", SqlText{""}, ""},
      {"int", std::int64_t{-42}, "-42"},
      {"int min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"double 1234567", 1234567.0, "1.234567e+06"},
      {"double 123456", 123456.0, "123456"},
      {"double 999999", 999999.0, "999999"},
      {"double 1e6", 1e6, "1e+06"},
      {"double 0.0001", 0.0001, "0.0001"},
      {"double 0.00001", 0.00001, "1e-05"},
      {"double 0.000123", 0.000123, "0.000123"},
      {"double 1e21", 1e21, "1e+21"},
      {"double 1e100", 1e100, "1e+100"},
      {"double 12345678.9", 12345678.9, "1.23456789e+07"},
      {"double 0.1", 0.1, "0.1"},
      {"double 1/3", 1.0 / 3, "0.3333333333333333"},
      {"double -2.5", -2.5, "-2.5"},
      {"double 123.456", 123.456, "123.456"},
      {"double 100", 100.0, "100"},
      {"double 0", 0.0, "0"},
      {"double -0", -0.0, "-0"},
      {"double max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"double denormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"double NaN", std::nan(""), "NaN"},
      {"double +Inf", inf, "+Inf"},
      {"double -Inf", -inf, "-Inf"},
      {"time", ZonedTime{kApril1, 250000000, shanghai_}, "2022-04-01 08:00:00.25 +0800 CST"},
      {"time whole second", ZonedTime{kApril1, 0, shanghai_}, "2022-04-01 08:00:00 +0800 CST"},
      {"time one nanosecond", ZonedTime{kApril1, 1, shanghai_}, "2022-04-01 08:00:00.000000001 +0800 CST"},
      {"time UTC", ZonedTime{kApril1, 120000000, nullptr}, "2022-04-01 00:00:00.12 +0000 UTC"},
      {"time New York", ZonedTime{kApril1, 0, new_york_}, "2022-03-31 20:00:00 -0400 EDT"},
      {"time POSIX rule", ZonedTime{kApril1, 0, *TimeZone::FromPosixRule("CST-8")}, "2022-04-01 08:00:00 +0800 CST"},
      {"time POSIX rule with summer time", ZonedTime{kApril1, 0, *TimeZone::FromPosixRule("EST5EDT,M3.2.0,M11.1.0")},
       "2022-03-31 20:00:00 -0400 EDT"},
      {"zero time", ZeroTime(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // "dflt" is expected in the null row only, so a fallback taken by mistake elsewhere fails the
    // comparison.
    EXPECT_EQ(SqlValue{c.value}.AsString("dflt"), c.want);
  }
}

// Only a time or a readable SqlText gives a result; numbers, bools and SqlBytes return the
// fallback even if their content looks like a date. Text is read as local time: "20220401" is
// midnight in Shanghai, eight hours before kApril1, so 1648771200 - 28800 = 1648742400.
TEST_F(SqlValueTest, AsDateTimeOfEveryKind) {
  // Seven seconds and eight nanoseconds after the epoch, a value no other row produces, so a
  // returned fallback is unmistakable.
  const ZonedTime def{7, 8, nullptr};
  // New York differs from the pinned local zone, so a time that was converted instead of passed
  // through would show.
  const ZonedTime stamp{kApril1, 5, new_york_};
  const struct {
    const char* name;
    SqlAny value;
    ZonedTime want;
  } kCases[] = {
      {"null", std::monostate{}, def},
      {"time keeps its zone", stamp, stamp},
      {"text in the local zone", SqlText{"2022-04-01 08:00:00"}, ZonedTime{kApril1, 0, shanghai_}},
      {"text with fraction", SqlText{"2022-04-01 08:00:00.5"}, ZonedTime{kApril1, 500000000, shanghai_}},
      {"text date only", SqlText{"20220401"}, ZonedTime{kApril1 - 8 * 3600, 0, shanghai_}},
      {"unreadable text", SqlText{"2022-04-01T08:00:00+08:00"}, def},
      {"empty text", SqlText{""}, def},
      {"bytes are not parsed", SqlBytes{"2022-04-01 08:00:00"}, def},
      {"int", std::int64_t{kApril1}, def},
      {"double", 1.5, def},
      {"bool", true, def},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SqlValue{c.value}.AsDateTime(def), c.want);
  }
}

// TZ changes between rows of one process, so the local zone must not be remembered from the first
// use. The same text gives 1648771200 under UTC and 1648742400 under "CST-8"; a name that matches
// no zone is read as UTC.
TEST_F(SqlValueTest, TextFollowsTheLocalZone) {
  const struct {
    const char* tz;
    std::int64_t want;
    const char* zone;
  } kCases[] = {
      {"UTC", kApril1, "UTC"},
      {"CST-8", kApril1 - 8 * 3600, "CST-8"},
      {"Asia/Shangai", kApril1, "UTC"},  // names no zone
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    // ZeroTime() as fallback keeps a text that failed to parse apart from the expected seconds.
    const ZonedTime got = SqlValue{SqlText{"2022-04-01 00:00:00"}}.AsDateTime(ZeroTime());
    EXPECT_EQ(got.seconds, c.want);
    // UTC too has to come as a real zone here, not as the null form, because its name is read
    // next.
    ASSERT_NE(got.zone, nullptr);
    EXPECT_EQ(got.zone.Name(), c.zone);
    EXPECT_EQ(got.zone, LocalZone());
  }
}

}  // namespace
}  // namespace websrv
