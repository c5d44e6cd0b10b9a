// Which rows a late-rows check asks the server about and which it sends
// again, as pure functions of the bucket prints: the whole buckets within
// lateHours behind where a station's prints end; of them only those where
// rows can still land (delivered with fewer rows than the station's full
// bucket, or none), and once a day those whose count on the server changed;
// the changed buckets merged into windows of at most 12 hours; and the
// windows of a site's stations grouped into uploads that fit in 12 hours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "websrv/run/late_rows.h"
#include "websrv/run/site_run.h"

namespace websrv {

// The buckets a check of a station compares (wall seconds, whole buckets):
// those printed whole within `late_hours` behind the end of `printed`; none
// when no whole bucket lies there.
std::optional<PrintRange> LateCheckRange(const PrintRange& printed, std::int64_t late_hours);

// The rows a full bucket of the station holds, when it writes at a steady
// rate: the count that most of the buckets with rows in `range` hold (the
// larger of two as common), when those are at least kSteadyBuckets and at
// least half of the buckets with rows. None when no full count stands out
// (the station writes irregularly, or has written too little yet).
std::optional<std::int64_t> FullCount(const StationPrints& prints, const PrintRange& range);
inline constexpr std::int64_t kSteadyBuckets = 8;

// The rows delivered in `range`, by the prints.
std::int64_t DeliveredRows(const StationPrints& prints, const PrintRange& range);

// What a late-rows check asks the server for one station: the buckets whose
// prints it compares, as ranges of whole buckets (ascending, apart).
struct LateAsk {
  std::vector<PrintRange> ranges;
  std::int64_t buckets = 0;  // the buckets in the ranges
  friend bool operator==(const LateAsk&, const LateAsk&) = default;
};

// The buckets of `range` that a check compares: those delivered with fewer
// rows than the full count (none at all included), or every one when the
// counts are irregular; and those of `changed` (the sweep's buckets whose
// count on the server differs from the count delivered).
// Ranges less than kJoinGap buckets apart are joined (reading a few full
// buckets costs less than another range), and they are at most kMaxRanges
// (the nearest are joined first).
LateAsk PlanLateAsk(const StationPrints& delivered, const PrintRange& range,
                    const std::vector<PrintRange>& changed = {});
inline constexpr std::int64_t kJoinGap = 4;
inline constexpr std::size_t kMaxRanges = 32;

// One stretch of changed buckets to read again: [from, until) in wall
// seconds, and the rows its buckets gained on the server.
struct LateWindow {
  std::int64_t from = 0;
  std::int64_t until = 0;
  std::int64_t gained = 0;
  friend bool operator==(const LateWindow&, const LateWindow&) = default;
};

// The changed buckets (in ascending order), adjacent ones merged into one
// window of at most 12 hours.
std::vector<LateWindow> LateWindows(const std::vector<BucketChange>& changed);

// The windows of a site's stations grouped into runs: in the order of their
// start, as many in one run as fit within 12 hours of the first one's start;
// each group lists indices into `windows`.
std::vector<std::vector<std::size_t>> LateRuns(const std::vector<StationWindow>& windows);

// The wall seconds (late_rows.h) of a Unix time in the local zone; none
// outside the years 0000-9999.
std::optional<std::int64_t> WallOf(std::int64_t unix_seconds);
// The Unix seconds of wall seconds in the local zone (the earlier of a
// repeated hour's two).
std::int64_t UnixOfWall(std::int64_t wall);

}  // namespace websrv
