// What a late-rows check reads.
#include "websrv/delivery/late_rows_plan.h"

#include <algorithm>
#include <map>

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

std::optional<std::int64_t> FullCount(const StationPrints& prints, const PrintRange& range) {
  std::map<std::int64_t, std::int64_t> buckets_of_count;
  std::int64_t with_rows = 0;
  for (auto it = prints.buckets.lower_bound(range.from); it != prints.buckets.end() && it->first < range.until; ++it) {
    if (it->second.count == 0) continue;
    ++buckets_of_count[it->second.count];
    ++with_rows;
  }
  std::int64_t full = 0, most = 0;
  for (const auto& [count, buckets] : buckets_of_count) {
    if (buckets >= most) {
      full = count;
      most = buckets;
    }
  }
  if (most < kSteadyBuckets || 2 * most < with_rows) return std::nullopt;
  return full;
}

std::int64_t DeliveredRows(const StationPrints& prints, const PrintRange& range) {
  std::int64_t rows = 0;
  for (auto it = prints.buckets.lower_bound(range.from); it != prints.buckets.end() && it->first < range.until; ++it) {
    rows += it->second.count;
  }
  return rows;
}

LateAsk PlanLateAsk(const StationPrints& delivered, const PrintRange& range,
                    const std::vector<PrintRange>& changed) {
  std::vector<PrintRange> ranges;  // ascending; a new bucket joins the last when it is near
  auto add = [&](std::int64_t bucket) {
    if (!ranges.empty() && bucket < ranges.back().until) return;  // asked already
    if (!ranges.empty() && bucket - ranges.back().until <= kJoinGap * kBucketSeconds) {
      ranges.back().until = bucket + kBucketSeconds;
    } else {
      ranges.push_back({bucket, bucket + kBucketSeconds});
    }
  };
  const std::optional<std::int64_t> full = FullCount(delivered, range);
  auto next_changed = changed.begin();
  for (std::int64_t b = range.from; b < range.until; b += kBucketSeconds) {
    while (next_changed != changed.end() && next_changed->until <= b) ++next_changed;
    const bool changed_here = next_changed != changed.end() && next_changed->from <= b;
    auto it = delivered.buckets.find(b);
    const std::int64_t count = it == delivered.buckets.end() ? 0 : it->second.count;
    if (!full || count < *full || changed_here) add(b);
  }
  // Too many ranges for one query: the nearest are joined.
  while (ranges.size() > kMaxRanges) {
    std::size_t nearest = 0;
    for (std::size_t i = 1; i + 1 < ranges.size(); ++i) {
      if (ranges[i + 1].from - ranges[i].until < ranges[nearest + 1].from - ranges[nearest].until) nearest = i;
    }
    ranges[nearest].until = ranges[nearest + 1].until;
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(nearest) + 1);
  }
  LateAsk ask{std::move(ranges), 0};
  for (const PrintRange& r : ask.ranges) ask.buckets += (r.until - r.from) / kBucketSeconds;
  return ask;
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
