// The planners of delivery as tables: which rows the next catch-up slice
// reads, when a retry comes (missed steps, Retry-After), and which buckets
// a late-rows check compares and sends again.
#include "websrv/delivery/catch_up_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// Prints of a station writing `per_bucket` rows in each bucket of
// [from, until), but `holes` (bucket starts) with the counts given there.
StationPrints Steady(std::int64_t from, std::int64_t until, std::int64_t per_bucket,
                     const std::map<std::int64_t, std::int64_t>& holes = {}) {
  StationPrints p;
  for (std::int64_t b = from; b < until; b += kBucketSeconds) {
    auto it = holes.find(b);
    const std::int64_t n = it == holes.end() ? per_bucket : it->second;
    if (n > 0) p.buckets[b] = {n, static_cast<std::uint64_t>(b) * 7 + static_cast<std::uint64_t>(n)};
  }
  return p;
}

TEST(LateRowsPlanTest, OnlyBucketsWhereRowsCanStillLandAreAskedFor) {
  constexpr std::int64_t kB = kBucketSeconds;
  const PrintRange horizon{kT - 72 * kH, kT};
  std::map<std::int64_t, std::int64_t> two_hour_hole;
  for (std::int64_t b = kT - 40 * kH; b < kT - 38 * kH; b += kB) two_hour_hole[b] = 0;
  std::map<std::int64_t, std::int64_t> irregular;
  for (std::int64_t b = horizon.from; b < horizon.until; b += kB) irregular[b] = 100 + (b / kB) % 7 * 100;
  const struct {
    const char* name;
    StationPrints delivered;
    std::vector<PrintRange> changed_pieces;
    LateAsk want;
  } kCases[] = {
      {"an outage-free horizon: nothing", Steady(horizon.from, horizon.until, 900), {}, {}},
      {"a two-hour hole: its eight buckets in one range", Steady(horizon.from, horizon.until, 900, two_hour_hole), {},
       {{{kT - 40 * kH, kT - 38 * kH}}, 8}},
      {"a bucket half delivered at each edge of an outage, and the empty ones between",
       Steady(horizon.from, horizon.until, 900, {{kT - 10 * kH, 300}, {kT - 10 * kH + kB, 0}, {kT - 10 * kH + 2 * kB, 41}}),
       {},
       {{{kT - 10 * kH, kT - 10 * kH + 3 * kB}}, 3}},
      {"holes a few buckets apart are joined: the full buckets between are read too",
       Steady(horizon.from, horizon.until, 900, {{kT - 20 * kH, 0}, {kT - 20 * kH + 5 * kB, 0}}),
       {},
       {{{kT - 20 * kH, kT - 20 * kH + 6 * kB}}, 6}},
      {"holes further apart are ranges of their own",
       Steady(horizon.from, horizon.until, 900, {{kT - 20 * kH, 0}, {kT - 20 * kH + 6 * kB, 0}}),
       {},
       {{{kT - 20 * kH, kT - 20 * kH + kB}, {kT - 20 * kH + 6 * kB, kT - 20 * kH + 7 * kB}}, 2}},
      {"a bucket with more rows than full (a time written twice) is not asked",
       Steady(horizon.from, horizon.until, 30, {{kT - 5 * kH, 31}}), {}, {}},
      {"the first and the last bucket of the horizon",
       Steady(horizon.from, horizon.until, 900, {{horizon.from, 0}, {horizon.until - kB, 899}}),
       {},
       {{{horizon.from, horizon.from + kB}, {horizon.until - kB, horizon.until}}, 2}},
      {"irregular counts: the whole horizon, as one range", Steady(horizon.from, horizon.until, 0, irregular), {},
       {{horizon}, 288}},
      {"too few buckets for a rate to stand out: the whole horizon",
       Steady(kT - kH, kT, 900), {}, {{{horizon}}, 288}},
      {"a sweep's buckets whose count changed: those too",
       Steady(horizon.from, horizon.until, 900, {{kT - kH, 0}}),
       {{kT - 12 * kH, kT - 6 * kH}},
       {{{kT - 12 * kH, kT - 6 * kH}, {kT - kH, kT - kH + kB}}, 25}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanLateAsk(c.delivered, horizon, c.changed_pieces), c.want);
  }
  // Many holes far apart: joined down to kMaxRanges ranges, nearest first,
  // and every hole still asked.
  std::map<std::int64_t, std::int64_t> many;
  for (int i = 0; i < 40; ++i) many[horizon.from + i * 7 * kB] = 0;
  const LateAsk ask = PlanLateAsk(Steady(horizon.from, horizon.until, 900, many), horizon);
  EXPECT_EQ(ask.ranges.size(), kMaxRanges);
  for (const auto& [hole, n] : many) {
    EXPECT_TRUE(std::any_of(ask.ranges.begin(), ask.ranges.end(),
                            [&](const PrintRange& r) { return r.from <= hole && hole < r.until; }))
        << WallText(hole);
  }
  // The full count: the most common count with rows, when it stands out.
  EXPECT_EQ(FullCount(Steady(horizon.from, horizon.until, 900, two_hour_hole), horizon), 900);
  EXPECT_EQ(FullCount(Steady(horizon.from, horizon.until, 0, irregular), horizon), std::nullopt);
  EXPECT_EQ(DeliveredRows(Steady(horizon.from, horizon.until, 900, two_hour_hole), {kT - 41 * kH, kT - 37 * kH}),
            8 * 900);
}

}  // namespace
}  // namespace websrv
