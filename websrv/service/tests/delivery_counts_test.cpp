// The deliverer's listener in the service: what it counts for the metrics
// (rows refused for good, rows found deleted) and that the log still gets
// every entry.
#include "websrv/service/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/test_io.h"
#include "websrv/schedule/pass_schedule.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;

StationOutcome Station(std::string code, std::int64_t rows) {
  StationOutcome s;
  s.station = std::move(code);
  s.rows = rows;
  return s;
}

TEST(CountingDeliveryLogTest, CountsRefusedAndDeletedRowsPerStationAndLogsAsEver) {
  testing::PinnedTimeZone zone("UTC");
  FakeClock clock(Clock::TimePoint(std::chrono::seconds(1797422400)));  // 2026-12-16 12:00:00 UTC
  const SiteRow site{"pellagrove", {"JY03", "JY05", "JY06"}, {"JY03", "JY05", "JY06"}, "ARDproject", "ARDhost"};
  ServiceStatus status(clock, "", {}, {site}, 168, ServicePassSchedule());
  CountingDeliveryLog listener(status);

  testing::CapturedStdLog log;
  SiteRunResult run;
  run.site = site.datasource;
  run.upload.status = 400;
  run.windowStart = "2026-12-15 00:00:00";
  run.windowEnd = "2026-12-15 11:59:59";
  // JY06 was in the run but is not among the refused stations (its query
  // failed, say): none of its rows count.
  run.stations = {Station("JY03", 120), Station("JY05", 7), Station("JY06", 50)};
  DeliveryListener& events = listener;
  events.Refused(site, run, {"JY03", "JY05"}, /*late_rows=*/false);
  run.stations = {Station("JY03", 3)};
  events.Refused(site, run, {"JY03"}, /*late_rows=*/true);
  events.RowsDeleted(site, "JY05", BucketChange{.bucket = 1797379200, .delivered = {.count = 9}, .server = {.count = 4}});

  const std::string metrics = status.Metrics();
  const struct {
    const char* series;
    const char* value;
  } kCases[] = {
      {R"(websrv_rows_refused_total{site="pellagrove",platform_database="ARDproject",station="JY03"})", "123"},
      {R"(websrv_rows_refused_total{site="pellagrove",platform_database="ARDproject",station="JY05"})", "7"},
      {R"(websrv_rows_refused_total{site="pellagrove",platform_database="ARDproject",station="JY06"})", "0"},
      {R"(websrv_rows_deleted_total{site="pellagrove",platform_database="ARDproject",station="JY03"})", "0"},
      {R"(websrv_rows_deleted_total{site="pellagrove",platform_database="ARDproject",station="JY05"})", "5"},
      {R"(websrv_rows_deleted_total{site="pellagrove",platform_database="ARDproject",station="JY06"})", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.series);
    EXPECT_THAT(metrics, HasSubstr(std::string("\n") + c.series + " " + c.value + "\n"));
  }
  EXPECT_THAT(metrics, HasSubstr("# TYPE websrv_rows_refused_total counter\n"));
  EXPECT_THAT(metrics, HasSubstr("# TYPE websrv_rows_deleted_total counter\n"));

  // Each event is still the log's entry.
  const std::string text = log.Text();
  EXPECT_EQ(2, testing::CountLinesWith(text, "for good (HTTP 400): they are given up")) << text;
  EXPECT_EQ(1, testing::CountLinesWith(text, "fewer than the 9 delivered: rows were deleted")) << text;
}

}  // namespace
}  // namespace websrv
