// The service's passes.
#include "websrv/schedule/pass_schedule.h"

#include <memory>
#include <mutex>

#include "utils/utils_time.h"
#include "websrv/schedule/cron_schedule.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

constexpr std::int64_t kHour = 3600;

const CronSchedule* Passes() {
  static const auto schedule = CronSchedule::Parse(kPassSchedule);
  return schedule ? &*schedule : nullptr;
}

// A PreviousPassFn over the passes that `next_pass` gives.
PreviousPassFn RememberingSchedule(std::function<std::optional<std::int64_t>(std::int64_t)> next_pass) {
  // The status asks this at every run for moments close together: the last
  // answer holds for every moment up to the pass after it.
  struct Memo {
    std::mutex mu;
    std::int64_t from = 0, until = 0;  // [from, until): the answer is `last`
    std::optional<std::int64_t> last;
  };
  auto memo = std::make_shared<Memo>();
  return [memo, next_pass = std::move(next_pass)](std::int64_t t) -> std::optional<std::int64_t> {
    {
      std::scoped_lock lock(memo->mu);
      if (memo->last && t >= memo->from && t < memo->until) return memo->last;
    }
    // Two passes a day: the last one lies within the 26 hours before (a day
    // of a zone's change of offset is at most 25 hours long).
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> next = next_pass(t - 26 * kHour);
    for (; next && *next <= t; next = next_pass(*next)) last = next;
    if (last && next) {
      std::scoped_lock lock(memo->mu);
      memo->from = *last;
      memo->until = *next;
      memo->last = last;
    }
    return last;
  };
}

}  // namespace

std::optional<std::int64_t> NextServicePass(std::int64_t unix_seconds, TimeZone zone) {
  const CronSchedule* schedule = Passes();
  if (!schedule) return std::nullopt;
  auto next = schedule->Next(FromUnixSeconds(unix_seconds), zone);
  return next ? std::optional(UnixSeconds(*next)) : std::nullopt;
}

std::optional<std::int64_t> NextServicePass(std::int64_t unix_seconds) {
  return NextServicePass(unix_seconds, LocalZone());
}

PreviousPassFn ServicePassSchedule(TimeZone zone) {
  return RememberingSchedule([zone](std::int64_t t) { return NextServicePass(t, zone); });
}

PreviousPassFn ServicePassSchedule() {
  return RememberingSchedule([](std::int64_t t) { return NextServicePass(t); });
}

}  // namespace websrv
