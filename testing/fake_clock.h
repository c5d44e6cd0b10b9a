// FakeClock: the clock that tests hand to the service instead of RealClock().
// It moves only when the test tells it to, so a schedule that spans days runs
// in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "websrv/schedule/clock.h"

namespace websrv {

// A clock for tests. Its time stands still until Advance (elapsed time passes:
// sleepers whose span is over wake up) or Set (the wall clock is stepped, as
// NTP would do it: no elapsed time passes, sleepers keep sleeping). All
// members are safe to call from several threads.
class FakeClock final : public Clock {
 public:
  using Clock::SleepUntil;

  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }

  bool SleepUntil(TimePoint t, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const Duration span = SpanUntil(now_, t);
    if (span == Duration::zero()) return true;
    const Duration wake_at = elapsed_ + span;
    sleepers_.push_back(wake_at);
    cv_.notify_all();  // for WaitForSleepers
    const bool reached = cv_.wait(lock, stop, [&] { return elapsed_ >= wake_at; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), wake_at));
    cv_.notify_all();
    return reached;
  }

  // Lets `d` of time pass: the wall clock moves by `d` and sleepers whose span
  // has passed wake up.
  void Advance(Duration d) {
    std::scoped_lock lock(mu_);
    now_ += d;
    elapsed_ += d;
    cv_.notify_all();
  }

  // Steps the wall clock to `t` without any time passing.
  void Set(TimePoint t) {
    std::scoped_lock lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

  // Waits until at least `n` threads sleep in SleepUntil with a span that has
  // not yet passed, or until `timeout` of real time has gone by. Returns
  // whether the sleepers were seen. Tests call it to know that a thread has
  // finished reacting to the last Advance and gone back to sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return PendingSleepers() >= n; });
  }

  // The wall-clock times at which the pending sleepers wake, earliest first.
  std::vector<TimePoint> SleeperWakeTimes() const {
    std::scoped_lock lock(mu_);
    std::vector<TimePoint> times;
    for (Duration d : sleepers_) {
      if (d > elapsed_) times.push_back(now_ + (d - elapsed_));
    }
    std::sort(times.begin(), times.end());
    return times;
  }

 private:
  int PendingSleepers() const {
    return static_cast<int>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                          [&](Duration d) { return d > elapsed_; }));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;                  // guarded by mu_
  Duration elapsed_{};             // guarded by mu_
  std::vector<Duration> sleepers_;  // wake-up marks on the elapsed scale; guarded by mu_
};

}  // namespace websrv
