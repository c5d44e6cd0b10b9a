// The next catch-up slice.
#include "websrv/delivery/catch_up_plan.h"

#include <algorithm>
#include <optional>

#include "websrv/run/query_window.h"

namespace websrv {

std::vector<StationWindow> NextCatchUpSlice(std::span<const CatchUpStation> stations, std::int64_t owe_until,
                                            std::int64_t read_until) {
  std::optional<std::int64_t> oldest;
  for (const auto& s : stations) {
    if (s.covered < owe_until) oldest = std::min(oldest.value_or(s.covered), s.covered);
  }
  std::vector<StationWindow> windows;
  if (!oldest) return windows;
  const std::int64_t slice_end = std::min(*oldest + kWindowBehindSeconds - 1, read_until);
  if (slice_end < *oldest) return windows;  // nothing left to read before read_until
  for (const auto& s : stations) {
    const bool listed = std::any_of(windows.begin(), windows.end(),
                                    [&](const StationWindow& w) { return w.station == s.station; });
    if (!listed && s.covered < owe_until && s.covered <= slice_end) {
      windows.push_back({s.station, s.covered, slice_end});
    }
  }
  return windows;
}

}  // namespace websrv
