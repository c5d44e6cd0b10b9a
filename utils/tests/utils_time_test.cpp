#include "utils/utils_time.h"

#include <date/tz.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace websrv {
namespace {

// Unix seconds of a UTC wall-clock text "YYYY-MM-DD HH:MM:SS", computed by the
// C library so that the expectations do not share our calendar code.
std::int64_t Utc(const char* text) {
  std::tm tm{};
  EXPECT_NE(::strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  return ::timegm(&tm);
}

const date::time_zone* Zone(const char* name) {
  const date::time_zone* z = FindZone(name);
  EXPECT_NE(z, nullptr) << name;
  return z;
}

const ZonedTime kDefault{12345, 6, nullptr};

TEST(TryStrToTimeTest, NineFormsAndTheirFailures) {
  const date::time_zone* shanghai = Zone("Asia/Shanghai");  // +08:00, no daylight saving
  const struct {
    const char* text;
    const char* want;  // wall clock in Shanghai; null: the default
    std::int32_t nanos;
  } kCases[] = {
      {"2021-03-04 05:06:07", "2021-03-04 05:06:07", 0},
      {"2021-03-04 05:06:07.123", "2021-03-04 05:06:07", 123000000},
      {"2021-03-04 05:06:07.5", "2021-03-04 05:06:07", 500000000},
      {"2021-03-04 05:06:07,25", "2021-03-04 05:06:07", 250000000},
      {"2021-03-04 05:06:07.123456789", "2021-03-04 05:06:07", 123456789},
      {"2021-03-04 05:06:07.1234567891234", "2021-03-04 05:06:07", 123456789},  // extra digits dropped
      {"2021/03/04 05:06:07", "2021-03-04 05:06:07", 0},
      {"2021/03/04 05:06:07.000000001", "2021-03-04 05:06:07", 1},
      {"2021-03-04/05:06:07", "2021-03-04 05:06:07", 0},
      {"2021-03-04T05:06:07Z", "2021-03-04 05:06:07", 0},  // Z is a letter, not UTC
      {"2021-03-04T05:06:07.75Z", "2021-03-04 05:06:07", 750000000},
      {"20210304050607", "2021-03-04 05:06:07", 0},
      {"20210304050607,5", "2021-03-04 05:06:07", 500000000},
      {"2021/03/04", "2021-03-04 00:00:00", 0},
      {"2021-03-04", "2021-03-04 00:00:00", 0},
      {"20210304", "2021-03-04 00:00:00", 0},
      // Hours of one digit, runs of spaces.
      {"2021-03-04 5:06:07", "2021-03-04 05:06:07", 0},
      {"2021-03-04/5:06:07", "2021-03-04 05:06:07", 0},
      {"2021-03-04    05:06:07", "2021-03-04 05:06:07", 0},
      {"2021/03/04  0:00:00", "2021-03-04 00:00:00", 0},
      // Ranges, leap days, calendar ends.
      {"2020-02-29", "2020-02-29 00:00:00", 0},
      {"2000-02-29 23:59:59", "2000-02-29 23:59:59", 0},
      {"2021-02-29", nullptr, 0},
      {"1900-02-29", nullptr, 0},
      {"2021-04-31", nullptr, 0},
      {"2021-12-31 23:59:59", "2021-12-31 23:59:59", 0},
      {"2021-13-01", nullptr, 0},
      {"2021-00-10", nullptr, 0},
      {"2021-01-00", nullptr, 0},
      {"2021-01-32", nullptr, 0},
      {"2021-03-04 24:00:00", nullptr, 0},
      {"2021-03-04 23:60:00", nullptr, 0},
      {"2021-03-04 23:59:60", nullptr, 0},  // no leap seconds
      {"20210304240000", nullptr, 0},
      {"9999-12-31 23:59:59.999999999", "9999-12-31 23:59:59", 999999999},
      // Field widths.
      {"2021-3-4", nullptr, 0},
      {"2021-03-4", nullptr, 0},
      {"21-03-04", nullptr, 0},
      {"02021-03-04", nullptr, 0},
      {"+021-03-04", nullptr, 0},
      {"2021-03-04 005:06:07", nullptr, 0},
      {"2021-03-04 05:6:07", nullptr, 0},
      {"2021-03-04 05:06:7", nullptr, 0},
      {"202103040506", nullptr, 0},
      {"2021030405060", nullptr, 0},
      // Offsets, separators, letters.
      {"2021-03-04T05:06:07+08:00", nullptr, 0},
      {"2021-03-04T05:06:07", nullptr, 0},
      {"2021-03-04t05:06:07z", nullptr, 0},
      {"2021-03-04T05:06:07z", nullptr, 0},
      {"2021-03-04 05:06:07Z", nullptr, 0},
      {"2021/03/04/05:06:07", nullptr, 0},
      {"2021-03/04", nullptr, 0},
      {"2021.03.04", nullptr, 0},
      {"2021-03-04\t05:06:07", nullptr, 0},
      // Fractions.
      {"2021-03-04 05:06:07.", nullptr, 0},
      {"2021-03-04 05:06:07.x", nullptr, 0},
      {"2021-03-04 05:06:07.5.5", nullptr, 0},
      {"2021-03-04.5", nullptr, 0},
      {"20210304.5", nullptr, 0},
      // The whole text, nothing around it.
      {"", nullptr, 0},
      {"   ", nullptr, 0},
      {" 2021-03-04", nullptr, 0},
      {"2021-03-04 ", nullptr, 0},
      {"2021-03-04 05:06:07 ", nullptr, 0},
      {"2021-03-04x", nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ZonedTime got = TryStrToTime(c.text, shanghai, kDefault);
    if (c.want == nullptr) {
      EXPECT_EQ(got, kDefault);
      continue;
    }
    EXPECT_EQ(got.seconds, Utc(c.want) - 8 * 3600);
    EXPECT_EQ(got.nanos, c.nanos);
    EXPECT_EQ(got.zone, shanghai);
    EXPECT_EQ(FormatDateTime(got.seconds, got.zone), c.want);
  }
  // A text with an embedded NUL byte is not cut short at it.
  EXPECT_EQ(TryStrToTime(std::string_view("2021-03-04\0", 11), shanghai, kDefault), kDefault);
}

TEST(TryStrToTimeTest, ReadInTheGivenZone) {
  const struct {
    const char* zone;  // null: UTC
    const char* text;
    const char* utc;
  } kCases[] = {
      {nullptr, "2021-03-04 05:06:07", "2021-03-04 05:06:07"},
      {"UTC", "2021-03-04T05:06:07Z", "2021-03-04 05:06:07"},
      {nullptr, "0000-01-01", "0000-01-01 00:00:00"},
      {"Asia/Tokyo", "2021-03-04", "2021-03-03 15:00:00"},
      {"Asia/Shanghai", "1900-01-01", "1899-12-31 15:54:17"},  // local mean time, +08:05:43
      {"America/New_York", "2021-07-01 12:00:00", "2021-07-01 16:00:00"},
      {"America/New_York", "2021-01-01 12:00:00", "2021-01-01 17:00:00"},
      // Daylight saving in New York: the gap 2021-03-14 02:00..03:00 and the
      // overlap 2021-11-07 01:00..02:00. A time in the gap is read with the
      // offset before it (-5); one in the overlap as the earlier instant (-4).
      {"America/New_York", "2021-03-14 01:59:59", "2021-03-14 06:59:59"},
      {"America/New_York", "2021-03-14 02:30:00", "2021-03-14 07:30:00"},
      {"America/New_York", "2021-03-14 03:00:00", "2021-03-14 07:00:00"},
      {"America/New_York", "2021-11-07 00:59:59", "2021-11-07 04:59:59"},
      {"America/New_York", "2021-11-07 01:30:00", "2021-11-07 05:30:00"},
      {"America/New_York", "2021-11-07 02:00:00", "2021-11-07 07:00:00"},
      // Half-hour daylight saving: gap 2021-10-03 02:00..02:30 (+10:30 -> +11).
      {"Australia/Lord_Howe", "2021-10-03 02:15:00", "2021-10-02 15:45:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone ? c.zone : "(null)") + " " + c.text);
    const date::time_zone* zone = c.zone ? Zone(c.zone) : nullptr;
    const ZonedTime got = TryStrToTime(c.text, zone, kDefault);
    EXPECT_EQ(got.seconds, Utc(c.utc));
    EXPECT_EQ(got.zone, zone);
  }
  // The gap's wall time shows as the later offset's time.
  const auto* ny = Zone("America/New_York");
  EXPECT_EQ(FormatDateTime(TryStrToTime("2021-03-14 02:30:00", ny, kDefault).seconds, ny), "2021-03-14 03:30:00");
}

TEST(TimeValueTest, ZeroTimeMillisAndFormatting) {
  EXPECT_EQ(FormatDateTime(ZeroTime().seconds, ZeroTime().zone), "0001-01-01 00:00:00");
  EXPECT_EQ(ZeroTime().nanos, 0);

  const struct {
    ZonedTime t;
    std::int64_t want;
  } kMillis[] = {
      {{0, 0, nullptr}, 0},
      {{1650254403, 250999999, nullptr}, 1650254403250},
      {{-1, 500000000, nullptr}, -500},  // -0.5 s truncates toward zero
      {{-2, 1, nullptr}, -1999},
      {{9223372036, 854775807, nullptr}, 9223372036854},   // last exact nanosecond
      {{9223372036, 854775808, nullptr}, -9223372036854},  // wraps past 2262
      {ZeroTime(), -6795364578871},                        // year 1: a fixed wrapped value
  };
  for (const auto& c : kMillis) {
    SCOPED_TRACE(c.t.seconds);
    EXPECT_EQ(UnixMillisWrapping(c.t), c.want);
  }

  const auto* shanghai = Zone("Asia/Shanghai");
  const struct {
    std::int64_t seconds;
    const date::time_zone* zone;
    const char* want;
  } kFormats[] = {
      {0, nullptr, "1970-01-01 00:00:00"},
      {-1, nullptr, "1969-12-31 23:59:59"},
      {1650254403, shanghai, "2022-04-18 12:00:03"},
      {951782400, nullptr, "2000-02-29 00:00:00"},
      {253402300799, nullptr, "9999-12-31 23:59:59"},
      {253402300800, nullptr, "10000-01-01 00:00:00"},
      {-62167219201, nullptr, "-0001-12-31 23:59:59"},
  };
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatDateTime(c.seconds, c.zone), c.want);
  }
  // The ends of the range format without overflow.
  EXPECT_FALSE(FormatDateTime(INT64_MAX, shanghai).empty());
  EXPECT_FALSE(FormatDateTime(INT64_MIN, shanghai).empty());
}

TEST(ZoneTest, OffsetAndAbbreviation) {
  const struct {
    const char* zone;
    std::int64_t seconds;
    std::int32_t offset;
    const char* abbrev;
  } kCases[] = {
      {nullptr, 0, 0, "UTC"},
      {"Asia/Shanghai", 1648771200, 8 * 3600, "CST"},
      {"America/New_York", Utc("2021-07-01 00:00:00"), -4 * 3600, "EDT"},
      {"America/New_York", Utc("2021-01-01 00:00:00"), -5 * 3600, "EST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone ? c.zone : "(null)");
    const ZoneShift got = ZoneAt(c.seconds, c.zone ? Zone(c.zone) : nullptr);
    EXPECT_EQ(got.offset, c.offset);
    EXPECT_EQ(got.abbrev, c.abbrev);
  }
  EXPECT_EQ(FindZone("Nowhere/City"), nullptr);
  EXPECT_EQ(FindZone(""), nullptr);
  EXPECT_EQ(FindZone("../../etc/passwd"), nullptr);
}

// Pins TZ per row and restores it afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
  }
  void TearDown() override {
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
  }
  std::optional<std::string> old_tz_;
};

TEST_F(LocalZoneTest, TzFirstThenTheSystemZone) {
  const std::string system = date::current_zone()->name();
  const struct {
    std::optional<std::string> tz;
    std::string want;
  } kCases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {":/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"/etc/localtime", system},
      {"", "UTC"},
      {":", "UTC"},
      {"Nowhere/City", "UTC"},
      {"CST-8", "UTC"},  // a POSIX rule is no zone name
      {"/no/such/file", "UTC"},
      {std::nullopt, system},
      {"Asia/Shanghai", "Asia/Shanghai"},  // again, from the cache
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz.value_or("(unset)"));
    if (c.tz) ::setenv("TZ", c.tz->c_str(), 1);
    else ::unsetenv("TZ");
    const date::time_zone* z = LocalZone();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name(), c.want);
  }
}

}  // namespace
}  // namespace websrv
