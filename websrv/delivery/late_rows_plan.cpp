// What a late-rows check reads.
#include "websrv/delivery/late_rows_plan.h"

#include <algorithm>

#include "utils/utils_time.h"
#include "websrv/run/query_window.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

std::int64_t RoundUpToBucket(std::int64_t wall) { return BucketOf(wall + kBucketSeconds - 1); }

}  // namespace

std::optional<PrintRange> LateCheckRange(const PrintRange& printed, std::int64_t late_hours) {
  const std::int64_t from = RoundUpToBucket(std::max(printed.from, printed.until - late_hours * 3600));
  const std::int64_t to = BucketOf(printed.until);
  if (to <= from) return std::nullopt;
  return PrintRange{from, to};
}

std::vector<LateWindow> LateWindows(const std::vector<BucketChange>& changed) {
  constexpr std::size_t kBucketsPerWindow = kWindowBehindSeconds / kBucketSeconds;
  std::vector<LateWindow> windows;
  for (std::size_t i = 0; i < changed.size();) {
    std::size_t j = i + 1;
    while (j < changed.size() && j - i < kBucketsPerWindow &&
           changed[j].bucket == changed[j - 1].bucket + kBucketSeconds) {
      ++j;
    }
    LateWindow w{changed[i].bucket, changed[j - 1].bucket + kBucketSeconds, 0};
    for (std::size_t k = i; k < j; ++k) w.gained += changed[k].server.count - changed[k].delivered.count;
    windows.push_back(w);
    i = j;
  }
  return windows;
}

std::vector<std::vector<std::size_t>> LateRuns(const std::vector<StationWindow>& windows) {
  std::vector<std::size_t> order(windows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return windows[a].from < windows[b].from; });
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;  // a window is never longer than 12 hours
    while (j < order.size() && windows[order[j]].to - windows[order[i]].from < kWindowBehindSeconds) ++j;
    runs.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return runs;
}

std::optional<std::int64_t> WallOf(std::int64_t unix_seconds) {
  return WallSecondsOfText(LocalDateTimeText(unix_seconds));
}

std::int64_t UnixOfWall(std::int64_t wall) {
  auto t = ReadTimeText(WallText(wall), LocalZone(), TimeTextForms::kSqlColumn);
  return t ? t->seconds : wall;
}


}  // namespace websrv
