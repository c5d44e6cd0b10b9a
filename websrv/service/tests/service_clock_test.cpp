// The service reads its wall clock in the zone handed in with its clock,
// not in whatever the process's zone is later: the passes fall at 00:00 and
// 12:00 there, and its start entry names that zone.
#include "websrv/service/service.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

// 2022-04-18 00:00:00 UTC.
constexpr std::int64_t kStart = 1650240000;

TEST(ServiceClockTest, PassesFallInTheZoneHandedInWithTheClock) {
  const struct {
    const char* zone;
    std::int64_t next_pass;  // Unix seconds
    const char* text;        // TimeZoneText
  } kCases[] = {
      {"Asia/Shanghai", kStart + 4 * 3600, "Asia/Shanghai (TZ=Asia/Shanghai)"},  // 12:00 CST
      {"Europe/Berlin", kStart + 10 * 3600, "Europe/Berlin (TZ=Europe/Berlin)"},  // 12:00 CEST
      {"UTC", kStart + 12 * 3600, "UTC (TZ=UTC)"},
  };
  // The process's own zone is another: the service must not read it.
  testing::PinnedTimeZone tz("Australia/Sydney");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone);
    testing::TempDir dir;
    testing::FaultFileEnv files;
    FakeClock clock{Clock::TimePoint(std::chrono::seconds(kStart))};
    const ResolvedZone zone{.zone = FindZone(c.zone), .tz = c.zone, .known = true};
    ServiceConfig config;
    config.delivery.stateFile = dir.path() + "/websrv.state.json";
    Service service(LocalClock{clock, zone}, std::move(config), DeliveryState{},
                    ServicePeers{.print = [](std::string_view) {}, .retryThreads = false, .files = &files});
    EXPECT_EQ(TimeZoneText(service.zone()), c.text);
    ASSERT_TRUE(service.StartSchedule());
    ASSERT_TRUE(service.NextPass());
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*service.NextPass()).time_since_epoch().count(), c.next_pass);
    service.Stop();
  }
}

}  // namespace
}  // namespace websrv
