// The clock through which the service reads "now" and sleeps. Production code
// uses RealClock(); tests hand in a FakeClock (testing/fake_clock.h) that
// moves only when told, so a schedule that spans days runs in milliseconds.
// Beside it, the local zone that the service's wall clock is read in
// (LocalClock), handed to the service together with the clock.
//
// A sleep is measured in elapsed time, as the operating system measures it:
// SleepUntil(t) sleeps for the span from Now() to t as it stands at the call.
// A step of the wall clock during the sleep (NTP, a suspended machine) is not
// followed; callers that must notice such steps sleep in slices and read Now()
// again after each one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "utils/utils_time.h"

namespace websrv {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = TimePoint::duration;

  virtual ~Clock() = default;

  // The present wall-clock time.
  virtual TimePoint Now() const = 0;

  // Sleeps for the span from Now() to `t` (returns at once when `t` is not in
  // the future). Returns true when the span has passed, false when `stop` was
  // requested first. Safe to call from several threads at once.
  virtual bool SleepUntil(TimePoint t, std::stop_token stop) = 0;

  // SleepUntil without a way to cut the sleep short.
  void SleepUntil(TimePoint t) { SleepUntil(t, std::stop_token{}); }

 protected:
  // The span from `now` to `t`, at most a hundred years, so that adding it to
  // another clock's reading cannot overflow (SleepUntil(TimePoint::max())).
  static Duration SpanUntil(TimePoint now, TimePoint t) {
    constexpr Duration kLongest = std::chrono::hours(24 * 366 * 100);
    if (t <= now) return Duration::zero();
    if (now < TimePoint::max() - kLongest && t > now + kLongest) return kLongest;
    return t - now;  // at most kLongest here, so no overflow
  }
};

// The system's clock: Now() is std::chrono::system_clock, sleeps run on the
// steady clock.
class SystemClock final : public Clock {
 public:
  using Clock::SleepUntil;

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint t, std::stop_token stop) override {
    const Duration span = SpanUntil(Now(), t);
    if (span == Duration::zero()) return true;
    const auto deadline = std::chrono::steady_clock::now() + span;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Only a stop request or the deadline ends the wait; spurious wake-ups
    // are absorbed by wait_until's predicate loop.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// The process-wide system clock.
inline Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

// A clock and the local zone its time points are shown in: the zone in
// which the service's passes fall at 00:00 and 12:00 and which its start
// entry names. The zone is resolved once, when the service starts
// (LocalZoneDetails(), after SettleLocalZone), and not looked up again. The
// clock must outlive whatever is handed the pair.
struct LocalClock {
  Clock& clock;
  ResolvedZone zone;
};

}  // namespace websrv
