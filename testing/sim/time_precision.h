// The precision of the stations' time columns in the simulation: the
// fraction of a second each row carries, the row's time text as the server
// writes it, and the reading of the time bounds in websrv's query texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/sim/sim_clock.h"

namespace websrv::sim {

// The precision of a station's `time` column, by station code: DATETIME,
// DATETIME(3) or DATETIME(6), drawn per seed. A station with fractions
// writes its rows on the second of its slot and beside it: at .0, .25 and
// the last fraction of the second, in turn.
struct TimePrecision {
  std::map<std::string, int> digits;
  // The digits of the station's fraction (0, 3 or 6; 0 when none was drawn).
  int Of(const std::string& station) const {
    auto it = digits.find(station);
    return it == digits.end() ? 0 : it->second;
  }
  // The row's nanoseconds within its second.
  std::int32_t Nanos(const std::string& station, std::int64_t t) const {
    const int p = Of(station);
    if (p == 0) return 0;
    // Mixed, so that rows on the boundaries of the passes (every 48th row)
    // take each of the fractions too.
    std::uint64_t x = static_cast<std::uint64_t>(t / kRowStep);
    x ^= x >> 7;
    x *= 0x9E3779B97F4A7C15u;
    switch ((x >> 33) % 3) {
      case 0: return 0;
      case 1: return 250'000'000;
      default: return p == 3 ? 999'000'000 : 999'999'000;
    }
  }
  // The row's time as the server writes it in a result (local time).
  std::string Text(const std::string& station, std::int64_t t) const;
};

// A time bound of a query text, "YYYY-MM-DD hh:mm:ss" with an optional
// fraction of 1 to 6 digits, as (Unix seconds, nanoseconds); none when it is
// no such text. Read in the process's local zone.
std::optional<std::pair<std::int64_t, std::int32_t>> QueryBound(std::string_view text);

}  // namespace websrv::sim
