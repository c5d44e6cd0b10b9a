// The planners of delivery as tables: which rows the next catch-up slice
// reads, when a retry comes (missed steps, Retry-After), and which buckets
// a late-rows check compares and sends again.
#include "websrv/delivery/catch_up_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websrv/delivery/late_rows_plan.h"
#include "websrv/delivery/retry_plan.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kH = 3600;
constexpr std::int64_t kT = 1650240000;  // 2022-04-18 00:00:00 UTC, a pass time

// "A:-86400..-43201": station, first and last second, from kT.
std::string Text(const std::vector<StationWindow>& windows) {
  std::string out;
  for (const auto& w : windows) {
    out += (out.empty() ? "" : " ") + w.station + ":" + std::to_string(w.from - kT) + ".." + std::to_string(w.to - kT);
  }
  return out;
}

TEST(CatchUpPlanTest, SlicesOfTwelveHoursFromTheOldestCoverageMeetExactly) {
  // Each window to the last fraction of its last second.
  const struct {
    const char* name;
    std::vector<CatchUpStation> stations;
    std::int64_t owe_until, read_until;
    const char* want;
  } kCases[] = {
      {"nothing owed", {{"A", kT}, {"B", kT + kH}}, kT, kT - 1, ""},
      {"one station, a short gap to the window's start", {{"A", kT - 14 * kH}}, kT - 12 * kH, kT - 12 * kH - 1,
       "A:-50400..-43201"},
      {"twelve hours from the oldest, each station from its own",
       {{"A", kT - 30 * kH}, {"B", kT - 20 * kH}, {"C", kT - 12 * kH}}, kT - 12 * kH, kT - 12 * kH - 1,
       "A:-108000..-64801 B:-72000..-64801"},
      {"a station covered exactly to the slice's last second reads that second",
       {{"A", kT - 24 * kH}, {"B", kT - 12 * kH - 1}}, kT - 12 * kH, kT - 12 * kH - 1, "A:-86400..-43201 B:-43201..-43201"},
      {"a retry reads up to its window's end", {{"A", kT - 2 * kH}}, kT, kT + kH, "A:-7200..3600"},
      {"a station listed twice reads once", {{"A", kT - 2 * kH}, {"A", kT - 2 * kH}}, kT, kT + kH, "A:-7200..3600"},
      {"read_until before the oldest coverage: nothing", {{"A", kT - 10}}, kT, kT - 20, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(NextCatchUpSlice(c.stations, c.owe_until, c.read_until)), c.want);
  }
}

TEST(RetryPlanTest, StepsMissedAreSkippedAndRetryAfterDelaysWithinAnHour) {
  const Clock::TimePoint failed{std::chrono::seconds(kT)};
  const struct {
    const char* name;
    int n;
    Clock::Duration after;  // since failed
    int want_step;
    Clock::Duration want_due;
  } kSteps[] = {
      {"the second step at 5 minutes", 0, 1min, 1, 5min},
      {"then 15", 1, 5min, 2, 15min},
      {"then 30, then every hour from 90", 3, 30min, 4, 90min},
      {"three hours asleep: the next step ahead, not each missed one", 0, 3h, 6, 210min},
      {"a step due exactly now is missed too", 0, 5min, 2, 15min},
  };
  for (const auto& c : kSteps) {
    SCOPED_TRACE(c.name);
    const RetryStepPlan plan = NextRetryStep(failed, c.n, failed + c.after);
    EXPECT_EQ(plan.step, c.want_step);
    EXPECT_EQ(plan.due, failed + c.want_due);
  }
  const Clock::TimePoint now = failed + 1min;
  const struct {
    const char* name;
    std::optional<std::int64_t> retry_after;
    Clock::Duration want;  // since now
  } kWaits[] = {
      {"no Retry-After: the step", std::nullopt, 4min},
      {"a shorter wait: the step", 60, 4min},
      {"a longer wait: the wait", 600, 10min},
      {"never more than an hour", 86400, 60min},
      {"a negative wait is none", -5, 4min},
  };
  for (const auto& c : kWaits) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HonourRetryAfter(now + 4min, now, c.retry_after), now + c.want);
  }
}

TEST(LateRowsPlanTest, WholeBucketsWithinTheHorizonMergedIntoWindowsAndRuns) {
  // The range checked: whole buckets within lateHours behind the prints' end.
  const struct {
    const char* name;
    PrintRange printed;
    std::int64_t late_hours;
    std::optional<PrintRange> want;
  } kRanges[] = {
      {"the horizon", {kT - 100 * kH, kT}, 72, PrintRange{kT - 72 * kH, kT}},
      {"prints younger than the horizon: from their first whole bucket", {kT - 3 * kH + 10, kT}, 72,
       PrintRange{kT - 3 * kH + 900, kT}},
      {"less than one whole bucket: nothing", {kT + 10, kT + 900}, 72, std::nullopt},
      {"the edge of the horizon inside a bucket rounds up", {kT - 100 * kH, kT + 450}, 1,
       PrintRange{kT - kH + 900, kT}},
  };
  for (const auto& c : kRanges) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LateCheckRange(c.printed, c.late_hours), c.want);
  }
  // Changed buckets: adjacent ones in one window of at most 12 hours.
  auto change = [](std::int64_t bucket, std::int64_t delivered, std::int64_t server) {
    return BucketChange{bucket, {delivered, 1}, {server, 2}};
  };
  std::vector<BucketChange> changed = {change(kT, 0, 30), change(kT + 900, 10, 30), change(kT + 3 * 900, 0, 5)};
  for (int i = 0; i < 50; ++i) changed.push_back(change(kT + 10 * kH + i * 900, 0, 1));  // 12.5 hours in a row
  EXPECT_EQ(LateWindows(changed), (std::vector<LateWindow>{{kT, kT + 1800, 50},
                                                           {kT + 2700, kT + 3600, 5},
                                                           {kT + 10 * kH, kT + 22 * kH, 48},
                                                           {kT + 22 * kH, kT + 22 * kH + 1800, 2}}));
  // A site's windows: as many in one run as fit in 12 hours of the first's start.
  const std::vector<StationWindow> windows = {
      {"B", kT + 2 * kH, kT + 3 * kH - 1}, {"A", kT, kT + kH - 1}, {"A", kT + 11 * kH, kT + 12 * kH - 1},
      {"C", kT + 11 * kH, kT + 12 * kH}};
  EXPECT_EQ(LateRuns(windows), (std::vector<std::vector<std::size_t>>{{1, 0, 2}, {3}}));
}

}  // namespace
}  // namespace websrv
