// The simulation's time: the units it counts in, the grid of the stations'
// rows, and the simulated clock that every operation of a peer moves on.
// Header only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "websrv/schedule/clock.h"

namespace websrv::sim {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kRowStep = 900;  // a station writes a row every 15 minutes: one in each bucket

// The whole Unix seconds of a time point, and the time point of some.
inline std::int64_t Secs(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline Clock::TimePoint At(std::int64_t s) { return Clock::TimePoint(std::chrono::seconds(s)); }
// The first row time at or after `t` (a Unix time after 1970).
inline std::int64_t FirstRowAtOrAfter(std::int64_t t) { return (t + kRowStep - 1) / kRowStep * kRowStep; }

// The simulated clock: the present is a value the simulation sets. Every
// operation of a peer lets time pass; Step changes the wall clock the way NTP
// or an operator does. Highest() is the latest moment the stations have
// reached: they have written their rows up to it (a step back does not
// remove rows). RunAhead puts the machine's clock ahead of the stations (a
// bad RTC, a wrong manual setting) until ComeBack: the stations go on
// writing at the true time meanwhile. Nothing may sleep on it: the test
// fails if anything tries.
class SimClock final : public Clock {
 public:
  using Clock::SleepUntil;

  explicit SimClock(std::int64_t start) : now_(At(start)), highest_(start) {}
  TimePoint Now() const override { return now_; }
  bool SleepUntil(TimePoint, std::stop_token) override {
    ADD_FAILURE() << "nothing sleeps in the simulation: there are no retry or scheduler threads";
    return false;
  }
  // Time passes (an operation's cost, the wait for the next event).
  void Elapse(Duration d) {
    now_ += d;
    highest_ = std::max(highest_, Secs(now_) - ahead_);
  }
  // The wall clock is stepped by `seconds`, forward or back.
  void Step(std::int64_t seconds) {
    now_ += std::chrono::seconds(seconds);
    highest_ = std::max(highest_, Secs(now_) - ahead_);
  }
  // The machine's clock runs `seconds` ahead of the stations' time.
  void RunAhead(std::int64_t seconds) {
    now_ += std::chrono::seconds(seconds);
    ahead_ += seconds;
  }
  // The machine's clock is back at the stations' time.
  void ComeBack() {
    now_ -= std::chrono::seconds(ahead_);
    ahead_ = 0;
  }
  std::int64_t Seconds() const { return Secs(now_); }
  std::int64_t Highest() const { return highest_; }
  // The stations' time: the machine's now less how far it runs ahead.
  std::int64_t TrueSeconds() const { return Secs(now_) - ahead_; }
  bool Ahead() const { return ahead_ != 0; }

 private:
  TimePoint now_;
  std::int64_t highest_;
  std::int64_t ahead_ = 0;
};

}  // namespace websrv::sim
