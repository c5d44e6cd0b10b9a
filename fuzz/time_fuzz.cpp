// Reads arbitrary bytes as a date-and-time text in a few zones, and as a
// POSIX TZ rule. Nothing may crash; a text that reads must give a time of
// years 0000..9999 whose wall-clock form reads back as the same second; a
// rule that reads must give offsets within a day, and a wall-clock time that
// lies in no gap must lie in the period it is given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "date/tz.h"
#include "utils/utils_time.h"

namespace {

void Check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "time_fuzz: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The rule's offsets at a few instants, and where a wall-clock time of each
// instant's day falls.
void CheckRule(std::string_view text) {
  const std::optional<websrv::TimeZone> zone = websrv::TimeZone::FromPosixRule(text);
  if (!zone) return;
  using std::chrono::seconds;
  for (std::int64_t t : {std::int64_t{-2208988800}, std::int64_t{0}, std::int64_t{1650254403},
                         std::int64_t{1667715600}, std::int64_t{4102444800}}) {
    const date::sys_info info = zone->Info(std::chrono::sys_seconds{seconds{t}});
    Check(info.offset <= std::chrono::hours(25) && info.offset >= -std::chrono::hours(25), "offset beyond a day",
          text);
    Check(info.begin <= std::chrono::sys_seconds{seconds{t}} && std::chrono::sys_seconds{seconds{t}} < info.end,
          "instant outside its period", text);
    const websrv::LocalSeconds wall{seconds{t} + info.offset};
    const date::local_info local = zone->Info(wall);
    if (local.result == date::local_info::unique) {
      const auto at = std::chrono::sys_seconds{wall.time_since_epoch() - local.first.offset};
      Check(local.first.begin <= at && at < local.first.end, "wall-clock time outside its period", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const websrv::TimeZone kZones[] = {
      websrv::TimeZone(),
      websrv::FindZone("Asia/Shanghai"),
      websrv::FindZone("America/New_York"),
      websrv::FindZone("Australia/Lord_Howe"),
      websrv::TimeZone::FromPosixRule("EST5EDT,M3.2.0,M11.1.0").value(),
      websrv::TimeZone::FromPosixRule("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0").value(),
  };
  // No text gives negative nanoseconds, so this default is never a result.
  const websrv::ZonedTime def{0, -1, nullptr};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 64) CheckRule(text);
  for (const websrv::TimeZone& zone : kZones) {
    const websrv::ZonedTime got = websrv::TryStrToTime(text, zone, def);
    if (got == def) continue;
    Check(got.nanos >= 0 && got.nanos < 1000000000, "nanoseconds out of range", text);
    Check(got.zone == zone, "zone not kept", text);
    const std::string wall = websrv::FormatDateTime(got.seconds, zone);
    Check(wall.size() == 19 && wall[4] == '-', "year outside 0000..9999", text);
    const websrv::ZonedTime again = websrv::TryStrToTime(wall, zone, def);
    Check(again != def && again.seconds == got.seconds, "wall-clock form does not read back", text);
  }
  return 0;
}
