// When retries come.
#include "websrv/delivery/retry_plan.h"

#include <algorithm>

namespace websrv {

Clock::Duration RetryOffset(int n) {
  constexpr int kFirst[] = {1, 5, 15, 30};
  if (n < 4) return std::chrono::minutes(kFirst[n]);
  return std::chrono::minutes(30 + 60 * (n - 3));
}

RetryStepPlan NextRetryStep(Clock::TimePoint failed_at, int n, Clock::TimePoint after) {
  ++n;
  while (failed_at + RetryOffset(n) <= after) ++n;
  return RetryStepPlan{n, failed_at + RetryOffset(n)};
}

Clock::TimePoint HonourRetryAfter(Clock::TimePoint due, Clock::TimePoint now,
                                  std::optional<std::int64_t> retry_after_seconds) {
  if (!retry_after_seconds) return due;
  const std::int64_t wait = std::clamp<std::int64_t>(*retry_after_seconds, 0, 3600);
  return std::max(due, now + std::chrono::seconds(wait));
}

bool RefusedForGood(const SiteRunResult& run) {
  const long s = run.upload.status;
  return !run.upload.error && s >= 400 && s <= 499 && s != 408 && s != 429;
}

bool RefusedCredentials(const SiteRunResult& run) {
  const long s = run.upload.status;
  return s == 401 || s == 403 || s == 407;
}

}  // namespace websrv
