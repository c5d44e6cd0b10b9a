// Times on a zone's wall clock, for the tests of the schedule and the
// scheduler: "2022-04-18 11:59:30" in Europe/Berlin as a clock's time point,
// and back as a text with the zone's abbreviation.
#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "date/tz.h"
#include "websrv/schedule/clock.h"

namespace websrv::testing {

// "2022-04-18 11:59:30" on the wall clock of `zone` (null: UTC); `choose`
// picks the occurrence of a repeated wall time.
inline Clock::TimePoint At(const date::time_zone* zone, const std::string& text,
                           date::choose choose = date::choose::earliest) {
  std::istringstream in(text);
  date::local_seconds wall;
  in >> date::parse("%F %T", wall);
  EXPECT_FALSE(in.fail()) << text;
  const date::sys_seconds t = zone ? zone->to_sys(wall, choose) : date::sys_seconds{wall.time_since_epoch()};
  return std::chrono::time_point_cast<Clock::Duration>(t);
}

// The wall-clock time of `t` in `zone` with the zone's abbreviation; "none"
// when there is no time.
inline std::string Show(std::optional<Clock::TimePoint> t, const date::time_zone* zone) {
  if (!t) return "none";
  const auto s = date::floor<std::chrono::seconds>(*t);
  if (zone == nullptr) return date::format("%F %T UTC", s);
  return date::format("%F %T %Z", date::make_zoned(zone, s));
}

}  // namespace websrv::testing
