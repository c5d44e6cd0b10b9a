// Time values shared by the column values, the database layer and the JSON
// document, and the reading of date-and-time texts (TryStrToTime).
//
// Zones come from date/tz. The process's local zone is the one that the C
// library's localtime_r uses: TZ when set, else /etc/localtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace websrv {

// A point in time with the zone it is shown in. `seconds` counts from
// 1970-01-01 00:00:00 UTC (negative before), `nanos` is in [0, 1e9). The zone
// is only for display; a null zone means UTC. 64-bit seconds reach far beyond
// the range of 64-bit nanoseconds, so 0001-01-01 fits.
struct ZonedTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  const date::time_zone* zone = nullptr;

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// 0001-01-01 00:00:00 UTC, the zero point in time.
ZonedTime ZeroTime();

// Milliseconds since the Unix epoch, truncated toward zero, computed from the
// nanosecond count in wrapping 64-bit arithmetic: exact inside 1677..2262,
// the same fixed value every time outside it.
std::int64_t UnixMillisWrapping(const ZonedTime& t);

// The process's local zone (TZ first, then /etc/localtime; UTC when neither
// names a zone that the tz database knows). Resolved on each call so that
// tests may change TZ; cheap after the first lookup of a name.
const date::time_zone* LocalZone();

// A named IANA zone, or null when the tz database does not know it.
const date::time_zone* FindZone(std::string_view name);

// The offset from UTC in seconds (east positive) and the abbreviation
// ("CST", "EDT", "+08") of `zone` at `seconds` (Unix time). A null zone, or
// one whose data cannot be read, gives 0 and "UTC".
struct ZoneShift {
  std::int32_t offset = 0;
  std::string abbrev = "UTC";
};
ZoneShift ZoneAt(std::int64_t seconds, const date::time_zone* zone);

// "2022-04-18 12:00:03" of the whole second of `seconds` (Unix time) shown in
// `zone` (null: UTC).
std::string FormatDateTime(std::int64_t seconds, const date::time_zone* zone);

// Reads `text` as one of the nine date-and-time forms, as wall-clock time in
// `zone` (null: UTC); gives `def` when the text is empty or matches no form.
// The result carries `zone`. A wall-clock time in a daylight-saving gap is
// taken with the offset before the gap; in an overlap, the earlier instant.
ZonedTime TryStrToTime(std::string_view text, const date::time_zone* zone, const ZonedTime& def);

}  // namespace websrv
