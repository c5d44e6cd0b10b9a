// Parses arbitrary bytes as a cron expression. When one parses, Next() from a
// few instants in several zones must end, move strictly forward, and land on
// a matching wall-clock time: its first occurrence, or the end of a
// daylight-saving gap that skipped a matching one. The zones include POSIX
// rules, as TZ may give them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "date/tz.h"
#include "websrv/schedule/cron_schedule.h"

namespace {

using websrv::Clock;
using websrv::CronSchedule;
using websrv::TimeZone;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether some wall time skipped by the gap that ends at `at` matches.
bool GapHidesMatch(const CronSchedule& s, TimeZone zone, date::sys_seconds at) {
  const date::sys_info after = zone.Info(at);
  if (after.begin != at) return false;
  const date::sys_info before = zone.Info(at - std::chrono::seconds(1));
  if (before.offset >= after.offset) return false;
  const date::local_seconds from{(at + before.offset).time_since_epoch()};
  const date::local_seconds to{(at + after.offset).time_since_epoch()};
  for (auto w = from; w < to; w += std::chrono::seconds(1)) {
    if (s.Matches(w)) return true;
  }
  return false;
}

void CheckNext(const CronSchedule& s, TimeZone zone, Clock::TimePoint from) {
  Clock::TimePoint prev = from;
  for (int i = 0; i < 4; ++i) {
    auto next = s.Next(prev, zone);
    if (!next) return;
    Check(*next > prev);
    const auto at = date::floor<std::chrono::seconds>(*next);
    Check(at == *next);  // whole seconds
    if (zone == TimeZone()) {
      Check(s.Matches(date::local_seconds{at.time_since_epoch()}));
    } else {
      const date::local_seconds wall{(at + zone.Info(at).offset).time_since_epoch()};
      if (s.Matches(wall)) {
        const date::local_info info = zone.Info(wall);
        Check(info.result != date::local_info::nonexistent);
        Check(at == date::sys_seconds{wall.time_since_epoch()} - info.first.offset);  // first occurrence
      } else {
        Check(GapHidesMatch(s, zone, at));
      }
    }
    prev = *next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  const std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto schedule = CronSchedule::Parse(expr);
  if (!schedule) {
    Check(schedule.error().message.starts_with("cron: bad expression \""));
    return 0;
  }
  static const TimeZone kZones[] = {
      TimeZone(),
      date::locate_zone("America/New_York"),
      date::locate_zone("Australia/Lord_Howe"),
      TimeZone::FromPosixRule("EST5EDT,M3.2.0,M11.1.0").value(),
      TimeZone::FromPosixRule("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0").value(),
  };
  using std::chrono::seconds;
  static const Clock::TimePoint kFrom[] = {
      Clock::TimePoint{seconds(1647150000)},  // 2022-03-13 05:40 UTC, before New York's gap
      Clock::TimePoint{seconds(1667710800)},  // 2022-11-06 05:00 UTC, in New York's overlap
      Clock::TimePoint{seconds(1667715600)},  // 2022-11-06 06:20 UTC, in the second pass of it
      Clock::TimePoint{seconds(1664636400)},  // 2022-10-01 15:00 UTC, before Lord Howe's gap
      Clock::TimePoint{seconds(1649999999) + std::chrono::milliseconds(700)},
  };
  for (const TimeZone& zone : kZones) {
    for (Clock::TimePoint from : kFrom) CheckNext(*schedule, zone, from);
  }
  return 0;
}
