// The service's passes: at 00:00 and 12:00 on the local zone's wall clock,
// written once here. The scheduler registers this expression, and the
// status asks these functions when the last pass was due and when the next
// one comes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "utils/utils_time.h"

namespace websrv {

// The cron expression of the scheduled passes (with a seconds field).
inline constexpr const char* kPassSchedule = "0 0 0,12 * * *";

// The latest scheduled pass at or before a Unix time, none when there is
// none (no schedule).
using PreviousPassFn = std::function<std::optional<std::int64_t>(std::int64_t unix_seconds)>;

// The service's schedule on the wall clock of `zone` as a PreviousPassFn;
// it remembers its last answer, so that asking for moments close together
// costs little. Thread-safe.
PreviousPassFn ServicePassSchedule(TimeZone zone);
// The same in the process's local zone (LocalZone()) as it is at each call.
PreviousPassFn ServicePassSchedule();
// The first scheduled pass after a Unix time, on the wall clock of `zone`.
std::optional<std::int64_t> NextServicePass(std::int64_t unix_seconds, TimeZone zone);
// The same in the process's local zone (LocalZone()).
std::optional<std::int64_t> NextServicePass(std::int64_t unix_seconds);

}  // namespace websrv
