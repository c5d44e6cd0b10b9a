// The one conversion between the clock's time points and Unix seconds, and
// the local date-and-time texts of Unix seconds that the log, the state file
// and the status write. Every module reads these, so that a moment is
// floored and written the same way everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace websrv {

// Whole Unix seconds of a time point, floored (also before 1970).
inline std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The time point of whole Unix seconds.
inline std::chrono::system_clock::time_point FromUnixSeconds(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// "YYYY-MM-DD hh:mm:ss" of a Unix time in the process's local zone.
std::string LocalDateTimeText(std::int64_t unix_seconds);

// RFC 3339 of a Unix time in the process's local zone, with the zone's
// offset at that moment: "2026-12-16T12:00:00+08:00", "...-05:00", and
// "+00:00" for UTC. An offset of seconds (the local mean time of the 19th
// century) shows its whole minutes.
std::string LocalRfc3339Text(std::int64_t unix_seconds);

// "hh:mm" of a Unix time when it falls on the local day of `today` (Unix
// seconds), else "YYYY-MM-DD hh:mm".
std::string ShortLocalTime(std::int64_t unix_seconds, std::int64_t today);

}  // namespace websrv
