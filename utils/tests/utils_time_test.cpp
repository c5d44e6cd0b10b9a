// Time values, zones and the reading of date-and-time texts.
#include "utils/utils_time.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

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

// The zone of a TZ value (a name or a POSIX rule), which must be known.
TimeZone ZoneOf(const char* tz) {
  const ResolvedZone r = ResolveTz(tz);
  EXPECT_TRUE(r.known) << tz;
  return r.zone;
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
    const char* zone;  // a TZ value; null: the default UTC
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
      // POSIX rules read the same as the zones they describe.
      {"CST-8", "2021-03-04", "2021-03-03 16:00:00"},
      {"<+0530>-5:30", "2021-03-04 05:30:00", "2021-03-04 00:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-07-01 12:00:00", "2021-07-01 16:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-03-14 01:59:59", "2021-03-14 06:59:59"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-03-14 02:30:00", "2021-03-14 07:30:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-03-14 03:00:00", "2021-03-14 07:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-11-07 00:59:59", "2021-11-07 04:59:59"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-11-07 01:30:00", "2021-11-07 05:30:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-11-07 02:00:00", "2021-11-07 07:00:00"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2021-10-03 02:15:00", "2021-10-02 15:45:00"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2021-07-01 12:00:00", "2021-07-01 01:30:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone ? c.zone : "(null)") + " " + c.text);
    const TimeZone zone = c.zone ? ZoneOf(c.zone) : TimeZone();
    const ZonedTime got = TryStrToTime(c.text, zone, kDefault);
    EXPECT_EQ(got.seconds, Utc(c.utc));
    EXPECT_EQ(got.zone, zone);
  }
  // The gap's wall time shows as the later offset's time.
  const auto* ny = Zone("America/New_York");
  EXPECT_EQ(FormatDateTime(TryStrToTime("2021-03-14 02:30:00", ny, kDefault).seconds, ny), "2021-03-14 03:30:00");
}

// The two sets of forms side by side: what TryStrToTime takes and the text
// of a MySQL column refuses, and the other way round.
TEST(ReadTimeTextTest, SqlColumnFormsAgainstTheNineForms) {
  const date::time_zone* shanghai = Zone("Asia/Shanghai");
  constexpr const char* kNone = nullptr;
  constexpr const char* kZero = "zero";  // ZeroTime(), in UTC
  const struct {
    const char* text;
    const char* any;  // wall clock in Shanghai as TryStrToTime reads it; null: not read
    const char* sql;  // the same as a column's text
    std::int32_t nanos;
  } kCases[] = {
      // Both.
      {"2021-03-04 05:06:07", "2021-03-04 05:06:07", "2021-03-04 05:06:07", 0},
      {"2021-03-04", "2021-03-04 00:00:00", "2021-03-04 00:00:00", 0},
      {"2021-03-04 05:06:07.25", "2021-03-04 05:06:07", "2021-03-04 05:06:07", 250000000},
      {"2021-03-04 05:06:07.123456789", "2021-03-04 05:06:07", "2021-03-04 05:06:07", 123456789},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59", "9999-12-31 23:59:59", 0},
      // The other forms of TryStrToTime; a column's text is only the two above.
      {"2021-03-04 05:06:07.1234567891", "2021-03-04 05:06:07", kNone, 123456789},
      {"2021-03-04 05:06:07,25", "2021-03-04 05:06:07", kNone, 250000000},
      {"2021-03-04  05:06:07", "2021-03-04 05:06:07", kNone, 0},
      {"2021-03-04 5:06:07", "2021-03-04 05:06:07", kNone, 0},
      {"2021/03/04 05:06:07", "2021-03-04 05:06:07", kNone, 0},
      {"2021-03-04/05:06:07", "2021-03-04 05:06:07", kNone, 0},
      {"2021-03-04T05:06:07Z", "2021-03-04 05:06:07", kNone, 0},
      {"20210304050607", "2021-03-04 05:06:07", kNone, 0},
      {"2021/03/04", "2021-03-04 00:00:00", kNone, 0},
      {"20210304", "2021-03-04 00:00:00", kNone, 0},
      // Fields out of range: no time for TryStrToTime, carried over in a
      // column's text, as the server may store them.
      {"2022-00-00", kNone, "2021-11-30 00:00:00", 0},
      {"2021-02-29", kNone, "2021-03-01 00:00:00", 0},
      {"2021-04-31 12:00:00", kNone, "2021-05-01 12:00:00", 0},
      {"2021-13-01", kNone, "2022-01-01 00:00:00", 0},
      {"2021-12-32", kNone, "2022-01-01 00:00:00", 0},
      {"2021-03-04 24:00:00", kNone, "2021-03-05 00:00:00", 0},
      {"2021-03-04 23:59:60", kNone, "2021-03-05 00:00:00", 0},
      {"2021-03-04 99:99:99.5", kNone, "2021-03-08 04:40:39", 500000000},
      // The server's zero date is no time at all.
      {"0000-00-00", kNone, kZero, 0},
      {"0000-00-00 00:00:00", kNone, kZero, 0},
      {"0000-00-00 00:00:00.000000", kNone, kZero, 0},
      // Neither.
      {"", kNone, kNone, 0},
      {"2021-03-04 05:06:07.", kNone, kNone, 0},
      {"2021-03-04 05:06", kNone, kNone, 0},
      {"2021-03-04 05:06:07 ", kNone, kNone, 0},
      {" 2021-03-04", kNone, kNone, 0},
      {"2021-3-04", kNone, kNone, 0},
      {"2021-03-04x", kNone, kNone, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<ZonedTime> any = ReadTimeText(c.text, shanghai, TimeTextForms::kAny);
    EXPECT_EQ(TryStrToTime(c.text, shanghai, kDefault), any.value_or(kDefault));
    const std::optional<ZonedTime> sql = ReadTimeText(c.text, shanghai, TimeTextForms::kSqlColumn);
    for (const auto& [got, want] : {std::pair{any, c.any}, std::pair{sql, c.sql}}) {
      if (want == kNone) {
        EXPECT_FALSE(got) << got->seconds;
      } else if (want == kZero) {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ZeroTime());
        EXPECT_EQ(got->zone, TimeZone());
      } else {
        ASSERT_TRUE(got) << want;
        EXPECT_EQ(got->seconds, Utc(want) - 8 * 3600) << want;
        EXPECT_EQ(got->nanos, c.nanos) << want;
        EXPECT_EQ(got->zone, shanghai) << want;
      }
    }
  }
  // Out of range before the year 1: 0000-00-00 00:00:01 is 1 s into
  // -0001-11-30, 719,560 days before 1970.
  const auto before_one = ReadTimeText("0000-00-00 00:00:01", TimeZone(), TimeTextForms::kSqlColumn);
  ASSERT_TRUE(before_one);
  EXPECT_EQ(before_one->seconds, -719560LL * 86400 + 1);
}

// One cache carried through texts of several zones, back and forth across
// changes of offset, gives what the zone's rules give for each text alone.
TEST(ReadTimeTextTest, TheOffsetCacheAgreesWithTheZone) {
  const TimeZone zones[] = {TimeZone(), Zone("Europe/Berlin"), Zone("America/New_York"), Zone("Australia/Lord_Howe"),
                            ZoneOf("CET-1CEST,M3.5.0,M10.5.0/3"), ZoneOf("CST-8")};
  ZoneOffsetCache cache;
  int compared = 0;
  for (const char* day : {"2024-03-30", "2024-03-31", "2024-10-26", "2024-10-27", "2024-04-07", "2024-10-06"}) {
    for (const TimeZone& zone : zones) {
      // Forward through the day, then back: the cache must hold the span
      // after a change as well as the one before it.
      for (int step = 0; step < 2 * 24 * 4; ++step) {
        const int quarter = step < 24 * 4 ? step : 2 * 24 * 4 - 1 - step;
        char text[32];
        std::snprintf(text, sizeof text, "%s %02d:%02d:00", day, quarter / 4, quarter % 4 * 15);
        SCOPED_TRACE(zone.Name() + " " + text);
        const auto cached = ReadTimeText(text, zone, TimeTextForms::kSqlColumn, &cache);
        const auto alone = ReadTimeText(text, zone, TimeTextForms::kSqlColumn);
        ASSERT_TRUE(cached);
        ASSERT_TRUE(alone);
        EXPECT_EQ(cached->seconds, alone->seconds);
        EXPECT_EQ(cached->zone, alone->zone);
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 6 * 6 * 2 * 96);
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
    TimeZone zone;
    const char* want;
  } kFormats[] = {
      {0, nullptr, "1970-01-01 00:00:00"},
      {-1, nullptr, "1969-12-31 23:59:59"},
      {1650254403, shanghai, "2022-04-18 12:00:03"},
      {1650254403, ZoneOf("CST-8"), "2022-04-18 12:00:03"},
      {1650254403, ZoneOf("EST5EDT,M3.2.0,M11.1.0"), "2022-04-18 00:00:03"},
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
      {"CST-8", 1648771200, 8 * 3600, "CST"},
      {"<+08>-8", 1648771200, 8 * 3600, "+08"},
      {"EST5EDT,M3.2.0,M11.1.0", Utc("2021-07-01 00:00:00"), -4 * 3600, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", Utc("2021-01-01 00:00:00"), -5 * 3600, "EST"},
      // Southern hemisphere: summer time spans the new year.
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", Utc("2021-01-01 00:00:00"), 13 * 3600, "NZDT"},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", Utc("2021-07-01 00:00:00"), 12 * 3600, "NZST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone ? c.zone : "(null)");
    const ZoneShift got = ZoneAt(c.seconds, c.zone ? ZoneOf(c.zone) : TimeZone());
    EXPECT_EQ(got.offset, c.offset);
    EXPECT_EQ(got.abbrev, c.abbrev);
  }
  EXPECT_EQ(FindZone("Nowhere/City"), nullptr);
  EXPECT_EQ(FindZone(""), nullptr);
  EXPECT_EQ(FindZone("../../etc/passwd"), nullptr);
}

TEST(PosixRuleTest, ReadsWhatTheCLibraryReads) {
  const std::int64_t kWinter = Utc("2022-01-15 12:00:00");
  const std::int64_t kSummer = Utc("2022-07-15 12:00:00");
  const struct {
    const char* rule;
    bool ok;
    std::int32_t winter;  // offsets in hours at kWinter and kSummer
    std::int32_t summer;
  } kCases[] = {
      {"CST-8", true, 8, 8},
      {"<+08>-8", true, 8, 8},
      {"JST-9", true, 9, 9},
      {"EST5EDT,M3.2.0,M11.1.0", true, -5, -4},
      {"EST5EDT4,M3.2.0/2:00:00,M11.1.0/2", true, -5, -4},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 1, 2},
      {"AAA3BBB,J60,J300", true, -3, -2},  // Julian days without 29 February
      {"AAA3BBB,59,299", true, -3, -2},    // zero-based days
      // A daylight-saving name without rules takes the US rules, as in glibc;
      // a lone comma is no rule.
      {"XST5XDT", true, -5, -4},
      {"CST-8,", true, 8, 8},
      {"CST6CDT,", true, -6, -5},
      // Not rules.
      {"Asia/Shangai", false, 0, 0},
      {"CST", false, 0, 0},          // no offset
      {"AB-8", false, 0, 0},         // a name needs three letters
      {"CST-8x", false, 0, 0},       // glibc reads as far as it can; we do not
      {"EST5EDT,M3.2.0", false, 0, 0},
      {"EST5EDT,M13.2.0,M11.1.0", false, 0, 0},
      {"EST5EDT,M3.6.0,M11.1.0", false, 0, 0},
      {"EST5EDT,M3.2.7,M11.1.0", false, 0, 0},
      {"AAA3BBB,J0,J300", false, 0, 0},
      {"AAA3BBB,59,366", false, 0, 0},
      {"XXX24", true, -24, -24},
      {"XXX25", false, 0, 0},  // glibc cuts it to 24 hours
      {"<+-130>-51", false, 0, 0},
      {"AAA3BBB2:60", false, 0, 0},
      {"<+08-8", false, 0, 0},
      {"CST -8", false, 0, 0},
      {"CST\xe5-8", false, 0, 0},
      {"", false, 0, 0},
      // Daylight-saving time behind standard time, or over three hours ahead:
      // no zone in use, and not read the same way in both directions.
      {"<+1030>-11:30<+11.>-5,0,5", false, 0, 0},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", false, 0, 0},
      {"AAA3BBB-1,M3.2.0,M11.1.0", false, 0, 0},
      {"<+11>-4:0:3<26.>-4,0,10", false, 0, 0},  // three seconds behind
      {"<+00>0<+02>-2,M3.5.0/1,M10.5.0/3", true, 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const std::optional<TimeZone> zone = TimeZone::FromPosixRule(c.rule);
    ASSERT_EQ(zone.has_value(), c.ok);
    if (!zone) continue;
    EXPECT_EQ(zone->Name(), c.rule);
    EXPECT_EQ(ZoneAt(kWinter, *zone).offset, c.winter * 3600);
    EXPECT_EQ(ZoneAt(kSummer, *zone).offset, c.summer * 3600);
    EXPECT_EQ(TimeZone::FromPosixRule(c.rule), zone) << "one zone per rule";
  }
}

// Pins TZ per row and restores it (and the C library) afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
  }
  void TearDown() override {
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static void SetTz(const std::optional<std::string>& tz) {
    if (tz) ::setenv("TZ", tz->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(LocalZoneTest, TzFirstThenTheSystemZone) {
  const std::string system = date::current_zone()->name();
  const struct {
    std::optional<std::string> tz;
    std::string want;
    bool known;
  } kCases[] = {
      {"Asia/Shanghai", "Asia/Shanghai", true},
      {":Asia/Tokyo", "Asia/Tokyo", true},
      {"posix/Asia/Tokyo", "Asia/Tokyo", true},
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris", true},
      {":/usr/share/zoneinfo/America/New_York", "America/New_York", true},
      {"/etc/localtime", system, true},
      {"", "UTC", true},
      {":", "UTC", true},
      {"CST-8", "CST-8", true},
      {":<+08>-8", "<+08>-8", true},
      {"EST5EDT", "EST5EDT", true},  // a zone file before a rule, as in glibc
      {"Nowhere/City", "UTC", false},
      {"Asia/Shangai", "UTC", false},
      {"/no/such/file", "UTC", false},
      {"/usr/share/zoneinfo/No/Such", "UTC", false},
      {"/etc/passwd", "UTC", false},
      {std::nullopt, system, true},
      {"Asia/Shanghai", "Asia/Shanghai", true},  // again, from the cache
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz.value_or("(unset)"));
    SetTz(c.tz);
    const ResolvedZone got = LocalZoneDetails();
    EXPECT_EQ(got.zone.Name(), c.want);
    EXPECT_EQ(got.known, c.known);
    EXPECT_EQ(got.tz, c.tz);
    EXPECT_EQ(LocalZone(), got.zone);
  }
}

// The offsets and abbreviations of the local zone are the C library's, to
// the second around every change of offset in a year: the query window and
// the log header (C library) and the rows read with loc=Local (LocalZone)
// must show one wall clock.
TEST_F(LocalZoneTest, AgreesWithTheCLibrary) {
  const struct {
    const char* tz;
    bool abbrev;  // compare the abbreviations too (glibc names an unknown TZ oddly)
  } kCases[] = {
      {"Asia/Shanghai", true},
      {":Asia/Shanghai", true},
      {"/usr/share/zoneinfo/Asia/Shanghai", true},
      {"CST-8", true},
      {"<+08>-8", true},
      {"<+0530>-5:30", true},
      {"America/New_York", true},
      {"EST5EDT,M3.2.0,M11.1.0", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", true},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},
      {"Australia/Lord_Howe", true},
      {"", true},
      {"Asia/Shangai", false},
      {"Nowhere/City", false},
  };
  const std::int64_t from = Utc("2022-01-01 00:00:00");
  const std::int64_t to = Utc("2023-01-01 00:00:00");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    SetTz(c.tz);
    const TimeZone zone = LocalZone();
    int failures = 0;
    // Every change of offset in these zones falls on a quarter hour (UTC).
    for (std::int64_t quarter = from; quarter < to && failures < 3; quarter += 900) {
      for (std::int64_t t : {quarter - 1, quarter}) {
        std::tm tm{};
        const std::time_t tt = static_cast<std::time_t>(t);
        ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
        const ZoneShift got = ZoneAt(t, zone);
        const bool same = got.offset == tm.tm_gmtoff && (!c.abbrev || got.abbrev == tm.tm_zone);
        if (!same) {
          ++failures;
          ADD_FAILURE() << "at " << t << ": " << got.offset << " " << got.abbrev << ", the C library "
                        << tm.tm_gmtoff << " " << tm.tm_zone;
        }
      }
    }
  }
}

// A TZ that names no zone is said once, and the C library is pointed at UTC
// as well: glibc reads "CST-8x" as far as it can (+08:00) where we see no
// rule.
TEST_F(LocalZoneTest, SettlingAnUnknownTzPointsTheCLibraryAtUtc) {
  SetTz("CST-8x");
  std::tm tm{};
  const std::time_t t = 1650254403;
  ASSERT_NE(::localtime_r(&t, &tm), nullptr);
  EXPECT_EQ(tm.tm_gmtoff, 8 * 3600) << "glibc's reading changed; the case shows nothing any more";

  EXPECT_EQ(SettleLocalZone(), std::optional<std::string>("TZ=\"CST-8x\" names no time zone; using UTC"));
  EXPECT_STREQ(std::getenv("TZ"), "UTC0");
  ASSERT_NE(::localtime_r(&t, &tm), nullptr);
  EXPECT_EQ(tm.tm_gmtoff, 0);
  const ResolvedZone local = LocalZoneDetails();
  EXPECT_EQ(local.zone.Name(), "UTC");
  EXPECT_EQ(local.tz, std::optional<std::string>("CST-8x"));
  EXPECT_FALSE(local.known);

  // A zone that is known is left alone.
  SetTz("CST-8");
  EXPECT_EQ(SettleLocalZone(), std::nullopt);
  EXPECT_STREQ(std::getenv("TZ"), "CST-8");
}

}  // namespace
}  // namespace websrv
