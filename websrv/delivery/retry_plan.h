// When the retries of a site come, as pure functions of the moments: the
// steps after a run that left stations owed (1, 5, 15, 30 minutes, then
// every 60), steps missed while the machine slept, the platform's
// Retry-After, and which answers make a retry pointless before the next
// pass. The deliverer keeps the threads and the locks; these decide.
#pragma once

#include <cstdint>
#include <optional>

#include "websrv/run/site_run.h"
#include "websrv/schedule/clock.h"

namespace websrv {

// The delays of the retries after a site run that left stations owed, as
// offsets from that run's end: 1, 5, 15, 30 minutes, then every 60 minutes
// (90, 150, ...). `n` counts from 0.
Clock::Duration RetryOffset(int n);

// The retry step after step `n` of retries counted from `failed_at`, and
// when it is due: the next step still ahead of `after` (steps missed while
// the machine slept or the clock was stepped are not made up).
struct RetryStepPlan {
  int step = 0;
  Clock::TimePoint due;
};
RetryStepPlan NextRetryStep(Clock::TimePoint failed_at, int n, Clock::TimePoint after);

// A retry due at `due`, later when the platform's last answer asked to wait
// `retry_after_seconds` (Retry-After) from `now`, but never more than an
// hour from `now`.
Clock::TimePoint HonourRetryAfter(Clock::TimePoint due, Clock::TimePoint now,
                                  std::optional<std::int64_t> retry_after_seconds);

// Why a run makes a retry pointless before the next pass: the platform
// refused the upload with 400-499 other than 408 and 429.
bool RefusedForGood(const SiteRunResult& run);

// The platform refused the application's credentials (401, 403, 407):
// nothing it is sent will be taken until the operator mends them, so no
// slice is given up.
bool RefusedCredentials(const SiteRunResult& run);

}  // namespace websrv
