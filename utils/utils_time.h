// Time values shared by the column values, the database layer and the JSON
// document, the reading of date-and-time texts (ReadTimeText for the database
// layer's columns and TryStrToTime's nine forms), and the time zones, the
// process's local zone among them.
//
// A zone is a zone of the tz database (date/tz) or a POSIX TZ rule. The
// process's local zone is resolved from TZ (else /etc/localtime) as the C
// library resolves it, so that localtime_r and every use of LocalZone() show
// the same wall clock: the query window, the log header, loc=Local and the
// schedule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
struct local_t;
struct sys_info;
struct local_info;
}  // namespace date

namespace websrv {

class PosixTimeZone;  // utils_time.cpp

// Wall-clock seconds (date::local_seconds, spelled without date/date.h).
using LocalSeconds = std::chrono::time_point<date::local_t, std::chrono::seconds>;

// A time zone: a zone of the tz database ("Asia/Shanghai") or a POSIX TZ rule
// ("CST-8", "<+08>-8", "EST5EDT,M3.2.0,M11.1.0"). A small value that refers
// to zone data living as long as the process: cheap to copy and to compare
// (two zones are equal when they refer to the same data). The default, and a
// null date::time_zone, is plain UTC; a date::time_zone converts implicitly.
// Thread-safe.
class TimeZone {
 public:
  constexpr TimeZone() = default;
  constexpr TimeZone(std::nullptr_t) {}
  constexpr TimeZone(const date::time_zone* iana) : iana_(iana) {}

  // The zone of a POSIX TZ rule, read as glibc reads TZ: a standard name
  // (three or more letters, or <...>) and offset, optionally a daylight-saving
  // name, offset and the two rules ("M3.2.0,M11.1.0/2", "J60", "59"). A
  // daylight-saving name without rules takes the US rules M3.2.0,M11.1.0, as
  // glibc does. None for any other text. The data is made once per distinct
  // text and kept for the life of the process.
  static std::optional<TimeZone> FromPosixRule(std::string_view rule);

  // "Asia/Shanghai", the rule as it was given ("CST-8"), or "UTC" for the
  // default.
  std::string Name() const;

  // The tz database's zone; null for a POSIX rule and for the default.
  const date::time_zone* Iana() const { return iana_; }

  // The offset period in force at `t`, as date::time_zone::get_info gives it:
  // offset, abbreviation, and the period's begin and end. The default zone
  // gives offset 0, "UTC" and a period without end.
  date::sys_info Info(std::chrono::sys_seconds t) const;

  // What the wall-clock time `t` is in this zone, as date::time_zone::
  // get_info gives it: unique (`first` is its period), nonexistent (in a
  // daylight-saving gap: `first` is the period before the gap, whose end is
  // the gap's end, `second` the one after) or ambiguous (in an overlap:
  // `first` is the earlier period, `second` the later).
  date::local_info Info(LocalSeconds t) const;

  friend bool operator==(const TimeZone&, const TimeZone&) = default;

 private:
  const date::time_zone* iana_ = nullptr;
  const PosixTimeZone* posix_ = nullptr;
};

// A point in time with the zone it is shown in. `seconds` counts from
// 1970-01-01 00:00:00 UTC (negative before), `nanos` is in [0, 1e9). The zone
// is only for display; the default zone is UTC. 64-bit seconds reach far
// beyond the range of 64-bit nanoseconds, so 0001-01-01 fits.
struct ZonedTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  TimeZone zone;

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// 0001-01-01 00:00:00 UTC, the zero point in time.
ZonedTime ZeroTime();

// Milliseconds since the Unix epoch, truncated toward zero, computed from the
// nanosecond count in wrapping 64-bit arithmetic: exact inside 1677..2262,
// the same fixed value every time outside it.
std::int64_t UnixMillisWrapping(const ZonedTime& t);

// A named zone of the tz database, or null when it does not know the name.
const date::time_zone* FindZone(std::string_view name);

// A local zone and where it came from.
struct ResolvedZone {
  TimeZone zone;
  std::optional<std::string> tz;  // the value of TZ; none: TZ is unset and /etc/localtime was read
  bool known = true;              // false: TZ names no zone, and UTC is used in its place
};

// The zone that the C library takes for TZ = `tz` (null: TZ unset), found the
// way glibc finds it:
//   unset                   /etc/localtime (UTC when it cannot be read)
//   "" or ":"               UTC
//   ":" + anything          the same as without the ":"
//   "/usr/share/zoneinfo/Asia/Shanghai", or a link into a zoneinfo tree
//                           the zone of that name
//   "Asia/Shanghai", "EST5EDT", "posix/Asia/Shanghai"
//                           the tz database's zone of that name
//   "CST-8", "<+08>-8", "EST5EDT,M3.2.0,M11.1.0"
//                           the POSIX rule (TimeZone::FromPosixRule)
// A file of the tz format outside any zoneinfo tree gives the rule it holds
// for times after its last transition. Anything else ("Asia/Shangai") is
// UTC, as for the C library, with `known` false.
ResolvedZone ResolveTz(const char* tz);

// The process's local zone with its source: ResolveTz of the present TZ.
// Each value of TZ is resolved once and kept for the life of the process, so
// the process has one local zone; a test that changes TZ gets the zone of the
// new value (as localtime_r does after tzset). Thread-safe.
ResolvedZone LocalZoneDetails();

// LocalZoneDetails().zone: the zone of loc=Local, the log header and the
// schedule. The C library's localtime_r (the query window's texts) shows the
// same wall clock: for a TZ that names no zone once SettleLocalZone ran.
TimeZone LocalZone();

// Settles the local zone at start-up. When TZ names no zone, it points the
// C library at UTC as well (TZ=UTC0: glibc takes some such values, "CST-8x"
// for one, for a partial rule) and gives the line to write on standard error,
// 'TZ="Asia/Shangai" names no time zone; using UTC'; else none. LocalZone()
// keeps the zone and source that it had before. Call it before any thread
// starts: it may change the environment.
std::optional<std::string> SettleLocalZone();

// The offset from UTC in seconds (east positive) and the abbreviation
// ("CST", "EDT", "+08") of `zone` at `seconds` (Unix time). The default zone,
// or one whose data cannot be read, gives 0 and "UTC". Beyond the years
// -9999..9999 the offset of the nearer end serves.
struct ZoneShift {
  std::int32_t offset = 0;
  std::string abbrev = "UTC";
};
ZoneShift ZoneAt(std::int64_t seconds, TimeZone zone);

// The calendar date and time of day of `seconds` (Unix time) on the wall
// clock of `zone`.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
CivilTime CivilAt(std::int64_t seconds, TimeZone zone);

// "2022-04-18 12:00:03" of the whole second of `seconds` (Unix time) shown in
// `zone`.
std::string FormatDateTime(std::int64_t seconds, TimeZone zone);

// The texts that ReadTimeText takes.
enum class TimeTextForms {
  // The nine forms of TryStrToTime, every field within its range (no
  // 2021-02-29, no 24:00:00): "2021-03-04 05:06:07", "2021/03/04 05:06:07",
  // "2021-03-04/05:06:07", "2021-03-04T05:06:07Z" and "20210304050607", each
  // with an optional fraction after "." or "," (digits past the ninth are
  // dropped), the first two with any run of spaces after the date, all but
  // the last with hours of one or two digits; and the dates "2021/03/04",
  // "2021-03-04" and "20210304".
  kAny,
  // The text of a MySQL DATE, DATETIME or TIMESTAMP column, exactly:
  // "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss" with an optional "." and one to
  // nine digits. Fields out of range carry over into the next unit
  // (2022-00-00 is 2021-11-30), as the server may store them when its SQL
  // mode allows; the all-zero time (0000-00-00, 0000-00-00 00:00:00) is
  // ZeroTime(), in UTC whatever the zone.
  kSqlColumn,
};

// The UTC offset of a span of wall-clock times in one zone, kept between the
// texts of one reader: the rows of a result mostly lie in one span, and
// looking the offset up in the zone's rules costs more than reading the
// text. One per reader; not thread-safe.
class ZoneOffsetCache {
 public:
  // The offset of wall-clock `local` in `zone`, that of the first period of
  // TimeZone::Info(local): in a daylight-saving gap the offset before the
  // gap, in an overlap the earlier one.
  std::chrono::seconds OffsetFor(TimeZone zone, LocalSeconds local);

 private:
  TimeZone zone_;
  LocalSeconds from_{}, to_{};  // [from_, to_): every wall-clock time has offset_
  std::chrono::seconds offset_{0};
};

// Reads `text` as wall-clock time in `zone` in one of `forms`; none when the
// text matches no form (an empty text matches none). The result carries
// `zone`. A wall-clock time in a daylight-saving gap is taken with the offset
// before the gap; in an overlap, the earlier instant. `cache`, when given,
// keeps the zone's offset for the next call.
std::optional<ZonedTime> ReadTimeText(std::string_view text, TimeZone zone, TimeTextForms forms,
                                      ZoneOffsetCache* cache = nullptr);

// Reads `text` as one of the nine date-and-time forms (TimeTextForms::kAny),
// as wall-clock time in `zone`; gives `def` when the text is empty or matches
// no form. The result carries `zone`. A wall-clock time in a daylight-saving
// gap is taken with the offset before the gap; in an overlap, the earlier
// instant.
ZonedTime TryStrToTime(std::string_view text, TimeZone zone, const ZonedTime& def);

}  // namespace websrv
