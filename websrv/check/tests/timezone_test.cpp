// One local time zone for the whole process: the same station rows read under
// TZ values that name one zone in different ways (an IANA name, ":", a path
// into the zoneinfo tree, the POSIX rules CST-8 and <+08>-8 of Chinese
// systems) give the same query window, the same records, the same log header,
// the same next scheduled pass. A TZ that names no zone is said at start-up,
// and then the window, the rows and the schedule are all UTC, never a mix.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "testing/fake_clock.h"
#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "utils/stdlog.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/check/check_report.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/cron.h"
#include "websrv/run/site_run.h"

namespace websrv {
namespace {

using testing::PinnedTimeZone;

constexpr std::int64_t kNow = 1650254400;  // 2022-04-18 04:00:00 UTC, 12:00:00 in Shanghai

class TimeZoneTest : public testing::MariaDbTest {
 protected:
  TimeZoneTest() : MariaDbTest("tz") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());
    // The stations write their local wall-clock time into a DATETIME column.
    auto made = server_->Execute("USE " + db_ +
                                 ";"
                                 "CREATE TABLE JY03_24h_pro (time DATETIME, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);"
                                 "INSERT INTO JY03_24h_pro VALUES ('2022-04-17 23:30:00', 1, 2, 3),"
                                 " ('2022-04-18 02:00:00', 4, 5, 6), ('2022-04-18 11:59:30', 7, 8, 9),"
                                 " ('2022-04-18 12:30:00', 10, 11, 12);");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
    platform_ = std::make_unique<DataPlatformClient>(DataPlatformSettings{
        standin_->base_url(), "123456789012345678", "0123456789abcdef0123456789abcdef", standin_->ca_file()});
  }
  void TearDown() override {
    ClearDatasourcesForTesting();
    MariaDbTest::TearDown();
  }

  std::unique_ptr<DataPlatformClient> platform_;
  FakeClock clock_{Clock::TimePoint(std::chrono::seconds(kNow))};
};

// The distinct record times of a batch text, in milliseconds, in order.
std::vector<std::int64_t> RecordTimes(std::string_view batch) {
  static const std::regex time(R"("time":(-?\d+))");
  std::vector<std::int64_t> times;
  for (std::cregex_iterator it(batch.data(), batch.data() + batch.size(), time), end; it != end; ++it) {
    const std::int64_t t = std::stoll((*it)[1].str());
    if (times.empty() || times.back() != t) times.push_back(t);
  }
  return times;
}

TEST_F(TimeZoneTest, OneZoneForWindowRowsLogAndSchedule) {
  // Shanghai's wall clock, however TZ names it.
  const std::vector<std::int64_t> kShanghaiRows = {1650218400000, 1650254370000, 1650256200000};
  // UTC's: the window reads other rows, and reads them as UTC.
  const std::vector<std::int64_t> kUtcRows = {1650238200000, 1650247200000};
  const struct {
    const char* tz;
    const char* window_start;
    const char* window_end;
    std::vector<std::int64_t> rows;  // record times, ms
    std::int64_t next_pass;          // after kNow, Unix seconds
    const char* header;
    const char* zone_text;            // websrv-check's "time zone:"
    std::optional<std::string> warning;
  } kCases[] = {
      {"Asia/Shanghai", "2022-04-18 00:00:00", "2022-04-18 13:00:00", kShanghaiRows, kNow + 12 * 3600,
       "2022/04/18 12:00:00 ", "Asia/Shanghai (TZ=Asia/Shanghai)", std::nullopt},
      {"CST-8", "2022-04-18 00:00:00", "2022-04-18 13:00:00", kShanghaiRows, kNow + 12 * 3600,
       "2022/04/18 12:00:00 ", "CST-8 (TZ=CST-8)", std::nullopt},
      {"<+08>-8", "2022-04-18 00:00:00", "2022-04-18 13:00:00", kShanghaiRows, kNow + 12 * 3600,
       "2022/04/18 12:00:00 ", "<+08>-8 (TZ=<+08>-8)", std::nullopt},
      {":Asia/Shanghai", "2022-04-18 00:00:00", "2022-04-18 13:00:00", kShanghaiRows, kNow + 12 * 3600,
       "2022/04/18 12:00:00 ", "Asia/Shanghai (TZ=:Asia/Shanghai)", std::nullopt},
      {"/usr/share/zoneinfo/Asia/Shanghai", "2022-04-18 00:00:00", "2022-04-18 13:00:00", kShanghaiRows,
       kNow + 12 * 3600, "2022/04/18 12:00:00 ", "Asia/Shanghai (TZ=/usr/share/zoneinfo/Asia/Shanghai)",
       std::nullopt},
      {"Asia/Shangai", "2022-04-17 16:00:00", "2022-04-18 05:00:00", kUtcRows, kNow + 8 * 3600,
       "2022/04/18 04:00:00 ", "UTC (TZ=Asia/Shangai, which names no time zone)",
       "TZ=\"Asia/Shangai\" names no time zone; using UTC"},
      // glibc alone would read this one as +08:00, as far as it goes.
      {"CST-8x", "2022-04-17 16:00:00", "2022-04-18 05:00:00", kUtcRows, kNow + 8 * 3600, "2022/04/18 04:00:00 ",
       "UTC (TZ=CST-8x, which names no time zone)", "TZ=\"CST-8x\" names no time zone; using UTC"},
  };
  const SiteRow site{"tz", {"JY03"}, {"JY03"}, "ARDproject", "ARDprojectHost"};
  const std::vector<std::string> stations = {"JY03"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    PinnedTimeZone pinned(c.tz);
    // As websrv starts.
    EXPECT_EQ(SettleLocalZone(), c.warning);
    ConfigDatasourceAll("tz", server_->Dsn(db_, "parseTime=true&loc=Local"), "mysql", "", "", "");

    SiteRunResult run =
        RunSite(SiteRunEnv{.clock = &clock_, .platform = platform_.get(), .print = [](std::string_view) {}}, site,
                stations);
    ASSERT_TRUE(run.Delivered()) << ::testing::PrintToString(run.Problems());
    EXPECT_EQ(run.windowStart, c.window_start);
    EXPECT_EQ(run.windowEnd, c.window_end);
    EXPECT_EQ(RecordTimes(run.batchText()), c.rows);

    auto schedule = CronSchedule::Parse("0 0 0,12 * * *");
    ASSERT_TRUE(schedule.has_value());
    const std::optional<Clock::TimePoint> next = schedule->Next(clock_.Now(), LocalZone());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(next->time_since_epoch()).count(), c.next_pass);
    EXPECT_EQ(stdlog::HeaderAt(stdlog::kStdFlags, kNow, std::source_location::current()), c.header);
    EXPECT_EQ(TimeZoneText(), c.zone_text);
  }
}

// A TIMESTAMP time column is shown in the session's zone: read in another
// zone its rows would be hours off and the window would miss some. Such a
// station's read is its error and nothing of it is uploaded, until the
// connection string's time_zone gives websrv's own offset; a DATETIME
// column next to it is read as before.
TEST_F(TimeZoneTest, TimestampColumnInAnotherSessionZoneIsRefused) {
  auto made = server_->Execute("USE " + db_ +
                               ";"
                               "CREATE TABLE JY07_24h_pro (time TIMESTAMP NULL, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);"
                               "SET time_zone = '+08:00';"
                               "INSERT INTO JY07_24h_pro VALUES ('2022-04-18 02:00:00', 4, 5, 6), "
                               "('2022-04-18 11:59:30', 7, 8, 9);");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  PinnedTimeZone pinned("Asia/Shanghai");
  const SiteRow site{"tz", {"JY03", "JY07"}, {"JY03", "JY07"}, "ARDproject", "ARDprojectHost"};
  const std::vector<std::string> stations = {"JY03", "JY07"};
  const struct {
    const char* name;
    const char* options;
    bool refused;
  } kCases[] = {
      {"a UTC session", "parseTime=true&loc=Local&time_zone=%2B00:00", true},
      {"the stations' offset", "parseTime=true&loc=Local&time_zone=%2B08:00", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearDatasourcesForTesting();
    ConfigDatasourceAll("tz", server_->Dsn(db_, c.options), "mysql", "", "", "");
    SiteRunResult run =
        RunSite(SiteRunEnv{.clock = &clock_, .platform = platform_.get(), .print = [](std::string_view) {}}, site,
                stations);
    ASSERT_EQ(run.stations.size(), 2u);
    EXPECT_TRUE(run.stations[0].ok()) << "the DATETIME station is read as before";
    if (c.refused) {
      ASSERT_FALSE(run.stations[1].ok());
      EXPECT_EQ(*run.stations[1].error,
                "JY07_24h_pro: the time column is a TIMESTAMP, which the server gives in its session time zone "
                "(UTC+00:00), not in websrv's local zone (UTC+08:00): its rows are not sent; set time_zone= in the "
                "data source's connection string to websrv's zone (see README, \"A TIMESTAMP \"time\" column\")");
      EXPECT_EQ(run.stations[1].rows, 0);
      EXPECT_FALSE(run.StationDelivered(1)) << "the station stays owed";
      EXPECT_EQ(RecordTimes(run.batchText()).size(), 3u) << "only JY03's rows are uploaded";
    } else {
      EXPECT_TRUE(run.Delivered()) << ::testing::PrintToString(run.Problems());
      EXPECT_EQ(run.stations[1].rows, 2);
    }
  }
}

// The warning reaches standard error of the real binary, once, before
// anything else; a TZ that names a zone gets none.
TEST(TimeZoneStartTest, UnknownTzIsSaidOnStandardError) {
  const struct {
    const char* tz;
    const char* first_line;
  } kCases[] = {
      {"Asia/Shangai", "websrv: TZ=\"Asia/Shangai\" names no time zone; using UTC"},
      {"CST-8", "Usage of "},
      {"Asia/Shanghai", "Usage of "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    testing::TempDir dir;
    auto process = testing::ServiceProcess::Start(dir.path(), {.args = {"-h"}, .env = {{"TZ", c.tz}}, .uid = std::nullopt});
    ASSERT_TRUE(process.has_value());
    process->WaitFor([] { return false; }, std::chrono::seconds(30));  // until it ends
    ASSERT_TRUE(process->status().has_value()) << "websrv -h did not end";
    const std::vector<std::string> lines = testing::SplitLines(process->Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with(c.first_line)) << lines[0];
    EXPECT_EQ(testing::CountLinesWith(process->Stderr(), "names no time zone"),
              std::string(c.first_line).starts_with("websrv:") ? 1 : 0);
  }
}

}  // namespace
}  // namespace websrv
