// Years of scheduled passes in one process: the scheduler on a fake clock
// that moves twelve hours per step, the real database and the HTTPS stand-in,
// with the platform and the database failing now and then. Open files,
// threads and resident memory must stay flat, and every pass must upload
// exactly the rows it read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "date/tz.h"
#include "testing/run_pass.h"
#include "testing/fake_clock.h"
#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/cron.h"
#include "websrv/run/sites.h"
#include "websrv/run/transmission.h"
#include "websrv/service/twentyfourhours.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using testing::StandInAnswer;

const char kAppId[] = "123456789012345678";
const char kSecret[] = "5ec2e75ec2e75ec2e75ec2e75ec2e7aa";
// 2022-01-01 to 2025-01-01: three years, a leap day among them.
constexpr int kPasses = 2 * 1096;
constexpr int kRowsPerStation = 2;  // per pass

// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB, so the
// resident memory of such a build grows whatever the program does; leaks
// there are LeakSanitizer's to find.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// 2022-01-01 00:00:00 UTC; the first pass falls due twelve hours later.
const Clock::TimePoint kStart = date::sys_days{date::year{2022} / 1 / 1};

enum class Fault { kNone, kGarbageAnswers, kPlatformDown, kUserLocked };

Fault FaultOf(int pass) {
  if (pass % 100 == 50) return Fault::kGarbageAnswers;
  if (pass % 100 == 0) return Fault::kPlatformDown;
  if (pass % 70 == 0) return Fault::kUserLocked;
  return Fault::kNone;
}

std::string Garbage(size_t size) {
  std::mt19937 rng(42);
  std::string text(size, ' ');
  for (auto& c : text) c = static_cast<char>(' ' + rng() % 95);
  text[0] = '<';  // neither JSON nor anything else the client knows
  return text;
}

class SoakTest : public testing::MariaDbTest {
 protected:
  SoakTest() : MariaDbTest("soak") {}
  void SetUp() override {
    ClearDatasourcesForTesting();
    ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());
    user_ = "soak_" + std::to_string(getpid());
    password_ = "Pw-" + db_.substr(db_.size() - 12);
    std::vector<std::string> stations;
    for (const auto& site : sites_) {
      stations.insert(stations.end(), site.scheduledStations.begin(), site.scheduledStations.end());
    }
    ASSERT_TRUE(server_->Execute(testing::StationTablesSql(db_, stations)));
    ASSERT_TRUE(server_->Execute("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'; CREATE USER '" + user_ +
                                 "'@'127.0.0.1' IDENTIFIED BY '" + password_ + "'; GRANT SELECT ON `" + db_ +
                                 "`.* TO '" + user_ + "'@'127.0.0.1'"));
    for (const auto& site : sites_) {
      ConfigDatasourceAll(site.datasource, server_->DsnFor(user_, password_, db_, "parseTime=true"), "mysql", "", "", "");
    }
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
  }

  void TearDown() override {
    ClearDatasourcesForTesting();
    if (server_) (void)server_->Execute("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    MariaDbTest::TearDown();
  }

  testing::PinnedTimeZone tz_{"UTC"};
  std::string user_, password_;
  const std::vector<SiteRow> sites_ = {
      {"soak-a", {"SK01", "SK02"}, {"SK01", "SK02"}, "SOAKproject", "SOAKhostA"},
      {"soak-b", {"SK03"}, {"SK03"}, "SOAKproject", "SOAKhostB"},
  };
};

TEST_F(SoakTest, ThreeYearsOfPassesKeepResourcesFlatAndUploadWhatTheyRead) {
  // What the passes print and log is kept for the secrets check; the
  // figures are printed after standard output is back.
  std::optional<testing::CapturedStdout> stdout_capture(std::in_place);
  std::optional<testing::CapturedStdLog> log_capture(std::in_place);

  FakeClock clock(kStart);
  const DataPlatformClient platform({standin_->base_url(), kAppId, kSecret, standin_->ca_file()});
  const DataPlatformClient platform_down(
      {"https://127.0.0.1:" + std::to_string(testing::UnusedPort()), kAppId, kSecret, standin_->ca_file()});
  // The platform the next pass talks to; the test switches it to one that is down.
  std::atomic<const DataPlatformClient*> current{&platform};

  std::mutex mu;
  std::condition_variable cv;
  int passes_done = 0;  // guarded by mu
  CronScheduler cron(date::locate_zone("UTC"), clock);
  ASSERT_TRUE(cron.AddFunc(kPassSchedule, [&] {
    testing::RunPass(SiteRunEnv{.clock = &clock, .platform = current.load()}, sites_, /*scheduled=*/true);
    std::scoped_lock lock(mu);
    ++passes_done;
    cv.notify_all();
  }));
  ASSERT_TRUE(cron.Start());

  const std::string garbage = Garbage(64 * 1024);
  const std::string lock_user = "ALTER USER '" + user_ + "'@'127.0.0.1' ACCOUNT ";
  // What each pass must have uploaded, in order: (site index, pass, records).
  struct Expected {
    size_t site;
    int pass;
    int records;
  };
  std::vector<Expected> expected;
  long rows_inserted = 0;
  int stations_total = 0;
  for (const auto& site : sites_) stations_total += static_cast<int>(site.scheduledStations.size());
  // One per station while locked out, one per site while the platform is
  // down or its token answer is garbage.
  int mistakes_expected = 0;
  testing::ProcessFigures at_100, at_last;
  const auto began = std::chrono::steady_clock::now();

  for (int pass = 1; pass <= kPasses; ++pass) {
    const Clock::TimePoint due = kStart + pass * 12h;
    std::string rows_sql;
    for (const auto& site : sites_) {
      for (const auto& station : site.scheduledStations) {
        rows_sql += testing::StationRowsSql(db_, station, due - 1h, kRowsPerStation) + ";";
        rows_inserted += kRowsPerStation;
      }
    }
    ASSERT_TRUE(server_->Execute(rows_sql));

    const Fault fault = FaultOf(pass);
    switch (fault) {
      case Fault::kGarbageAnswers:
        standin_->SetTokenAnswer(StandInAnswer{.body = garbage, .status = 502});
        standin_->SetUploadAnswer(StandInAnswer{.body = garbage});
        break;
      case Fault::kPlatformDown:
        current = &platform_down;
        break;
      case Fault::kUserLocked:
        ASSERT_TRUE(server_->Execute(lock_user + "LOCK"));
        break;
      case Fault::kNone:
        break;
    }
    if (fault == Fault::kUserLocked) mistakes_expected += stations_total;
    if (fault == Fault::kPlatformDown) mistakes_expected += static_cast<int>(sites_.size());
    // The token answered 502: said once per site; the upload still goes.
    if (fault == Fault::kGarbageAnswers) mistakes_expected += static_cast<int>(sites_.size());
    for (size_t i = 0; i < sites_.size() && fault != Fault::kPlatformDown; ++i) {
      const int records = fault == Fault::kUserLocked
                              ? 0
                              : static_cast<int>(sites_[i].scheduledStations.size()) * kRowsPerStation * 3;
      expected.push_back({i, pass, records});
    }

    ASSERT_TRUE(clock.WaitForSleepers(1)) << "the scheduler does not wait for pass " << pass;
    clock.Advance(12h);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return passes_done == pass; })) << "pass " << pass << " did not end";
    }

    switch (fault) {
      case Fault::kGarbageAnswers:
        standin_->ResetAnswers();
        break;
      case Fault::kPlatformDown:
        current = &platform;
        break;
      case Fault::kUserLocked:
        ASSERT_TRUE(server_->Execute(lock_user + "UNLOCK"));
        break;
      case Fault::kNone:
        break;
    }
    if (pass == 100) at_100 = testing::MeasureProcess();
    if (pass == kPasses) at_last = testing::MeasureProcess();
  }
  cron.Stop();
  const std::string log = log_capture->Text();
  const std::string out = stdout_capture->Text();
  log_capture.reset();
  stdout_capture.reset();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::printf("soak: %d passes in %.1f s\n", kPasses, seconds);
  std::printf("soak: pass 100: fds %d, threads %d, VmRSS %ld kB\n", at_100.fds, at_100.threads, at_100.rss_kb);
  std::printf("soak: pass %d: fds %d, threads %d, VmRSS %ld kB (growth %+ld kB)\n", kPasses, at_last.fds,
              at_last.threads, at_last.rss_kb, at_last.rss_kb - at_100.rss_kb);
  std::fflush(stdout);
  EXPECT_NEAR(at_last.fds, at_100.fds, 2);
  EXPECT_NEAR(at_last.threads, at_100.threads, 2);
  if (!kAddressSanitizer) {
    EXPECT_LT(at_last.rss_kb - at_100.rss_kb, 16 * 1024);
  }

  // The database holds every row inserted; each pass that reached the
  // platform uploaded three records per row of its window, and nothing else.
  long rows_in_db = 0;
  for (const auto& site : sites_) {
    for (const auto& station : site.scheduledStations) {
      auto count = server_->QueryRows("SELECT COUNT(*) FROM `" + db_ + "`.`" + station + "_24h_pro`");
      ASSERT_TRUE(count && !count->empty());
      rows_in_db += std::stol(count->front().front());
    }
  }
  EXPECT_EQ(rows_inserted, rows_in_db);

  const auto read_began = std::chrono::steady_clock::now();
  const auto uploads = testing::Uploads(*standin_);
  std::printf("soak: records read in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - read_began).count());
  ASSERT_EQ(expected.size(), uploads.size());
  long records_expected = 0, records_uploaded = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    const testing::Upload& u = uploads[i];
    records_expected += e.records;
    records_uploaded += testing::CountRecords(u.batch);
    const auto row_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        (kStart + e.pass * 12h - 1h).time_since_epoch());
    const bool ok = u.dataHost == sites_[e.site].platformHost && testing::CountRecords(u.batch) == e.records &&
                    (e.records == 0 ? u.batch == "{}"
                                    : u.batch.find("\"time\":" + std::to_string(row_time.count()) + ",") !=
                                          std::string::npos);
    if (!ok) {
      ADD_FAILURE() << "upload " << i << " (pass " << e.pass << ", site " << e.site << ") holds "
                    << testing::CountRecords(u.batch) << " records for " << u.dataHost << ", expected " << e.records
                    << ": " << u.batch.substr(0, 200);
      break;
    }
  }
  EXPECT_EQ(records_expected, records_uploaded);
  std::printf("soak: %ld rows in the database, %ld records uploaded in %zu uploads\n", rows_in_db, records_uploaded,
              uploads.size());

  EXPECT_EQ(mistakes_expected, testing::CountLinesWith(log, "mistake:"));
  EXPECT_EQ(kPasses * 2, testing::CountLinesWith(log, "Submitted data:") + 2 * (kPasses / 100));
  testing::ExpectNoSecrets(log + out, {kSecret, password_, server_->root_password()}, "the log or standard output");
}

}  // namespace
}  // namespace websrv
