// Delivery that loses no window: the state file, catch-up, retries and the
// status outputs, against the real database and the HTTPS stand-in, with a
// fake clock that the tests move.
#include "websrv/delivery/delivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "date/date.h"
#include "testing/drip_proxy.h"
#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/mariadb_server.h"
#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/run/late_rows.h"
#include "websrv/delivery/delivery_status.h"
#include "websrv/service/service.h"
#include "websrv/service/service_status.h"
#include "websrv/run/transmission.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StandInAnswer;

// ---- Rules without peers ----

TEST(RetryOffsetTest, OneFiveFifteenThirtyMinutesThenHourly) {
  const std::vector<int> want = {1, 5, 15, 30, 90, 150, 210};
  for (int n = 0; n < static_cast<int>(want.size()); ++n) {
    EXPECT_EQ(RetryOffset(n), std::chrono::minutes(want[n])) << n;
  }
}

TEST(RefusedForGoodTest, OnlyClientErrorsOtherThan408And429) {
  const struct {
    long status;
    bool error;
    bool refused;
  } kCases[] = {{200, false, false}, {400, false, true},  {401, false, true}, {404, false, true},
                {408, false, false}, {413, false, true},  {429, false, false}, {499, false, true},
                {500, false, false}, {503, false, false}, {0, true, false}};
  for (const auto& c : kCases) {
    SiteRunResult run;
    run.upload.made = true;
    run.upload.status = c.status;
    if (c.error) run.upload.error = "POST x: Connection refused";
    EXPECT_EQ(RefusedForGood(run), c.refused) << c.status;
  }
}

TEST(DeliverySettingsTest, CatchUpHoursLateHoursAndStateFile) {
  const struct {
    std::string json;
    std::int64_t hours;
    std::string file;
    size_t problems;
    std::int64_t late = 72;
  } kCases[] = {
      {"{}", 168, "websrv.state.json", 0},
      {R"({"delivery":{"lateHours":0}})", 168, "websrv.state.json", 0, 0},
      {R"({"delivery":{"lateHours":24}})", 168, "websrv.state.json", 0, 24},
      {R"({"delivery":{"lateHours":8761}})", 168, "websrv.state.json", 1, 72},
      {R"({"delivery":{"lateHours":1e2}})", 168, "websrv.state.json", 1, 72},
      {R"({"delivery":{"catchUpHours":0}})", 0, "websrv.state.json", 0},
      {R"({"delivery":{"catchUpHours":36,"stateFile":"/var/lib/websrv/s.json"}})", 36, "/var/lib/websrv/s.json", 0},
      {R"({"delivery":{"catchUpHours":-1}})", 168, "websrv.state.json", 1},
      {R"({"delivery":{"catchUpHours":"36"}})", 168, "websrv.state.json", 1},
      {R"({"delivery":{"catchUpHours":1.5,"stateFile":""}})", 168, "websrv.state.json", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> problems;
    const DeliverySettings s = DeliverySettingsFrom(NewSVObjectFromBufIfErrThenNew(c.json), &problems);
    EXPECT_EQ(s.catchUpHours, c.hours);
    EXPECT_EQ(s.stateFile, c.file);
    EXPECT_EQ(s.lateHours, c.late);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

TEST(DeliveryStateTest, FileRoundTripsAndBadFilesAreRefusedWithoutTheirText) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/websrv.state.json";
  DeliveryState state;
  state.At({"pellagrove", "ARDproject", "JY03"}) = {.coveredUntil = 1650254400, .lastAttempt = 1650254401};
  state.At({"quinmere", "QENproject", "JY13"}) = {
      .coveredUntil = 1650211200, .lastAttempt = 1650254400, .lastError = "Error 1146 (42S02): \"x\"\n"};
  // The bucket prints of late rows, and what late rows were sent.
  StationState& printed = state.At({"quinmere", "QENproject", "JY14"});
  printed = {.coveredUntil = 1650211200, .printed = PrintRange{1650182400, 1650240000}, .lateRowsSent = 110,
             .lastLateRun = 1650211200, .lastLateRows = 110, .resentRows = 7300, .lastResend = 1650214800,
             .lastResendRows = 7200};
  printed.prints.buckets = {{1650182400, {3, 18446744073709551615u}}, {1650183300, {0, 0}}};
  ASSERT_TRUE(state.Save(path));
  struct stat st {};
  EXPECT_NE(0, ::stat((path + ".tmp").c_str(), &st)) << "no temporary file is left";
  auto loaded = DeliveryState::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->ToJson(), state.ToJson());
  EXPECT_EQ(loaded->Find({"quinmere", "QENproject", "JY13"})->lastError, "Error 1146 (42S02): \"x\"\n");
  EXPECT_FALSE(loaded->Find({"quinmere", "ARDproject", "JY13"}));
  const auto jy14 = loaded->Find({"quinmere", "QENproject", "JY14"});
  ASSERT_TRUE(jy14);
  EXPECT_EQ(jy14->printed, (PrintRange{1650182400, 1650240000}));
  EXPECT_EQ(jy14->prints, printed.prints);
  EXPECT_EQ(jy14->lateRowsSent, 110);
  EXPECT_EQ(jy14->lastLateRun, 1650211200);
  EXPECT_EQ(jy14->resentRows, 7300);
  EXPECT_EQ(jy14->lastResend, 1650214800);
  EXPECT_EQ(jy14->lastResendRows, 7200);
  EXPECT_FALSE(loaded->Find({"quinmere", "QENproject", "JY13"})->lastResend) << "none where none was made";

  auto none = DeliveryState::Load(dir.path() + "/missing.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->stations().empty());

  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"{\"version\":1,\"stations\":[{\"datasource\":\"secret-ish\"", "not JSON (line 1, column "},
      {"", "not JSON"},
      {"[]", "not a state file of version 1"},
      {"{\"version\":2,\"stations\":[]}", "not a state file of version 1"},
      {"{\"version\":1,\"stations\":{}}", "\"stations\" must be an array"},
      {"{\"version\":1,\"stations\":[{\"datasource\":\"a\",\"platformDatabase\":\"b\",\"station\":\"c\"}]}",
       "\"stations\"[0] needs"},
      {"{\"version\":1,\"stations\":[{\"datasource\":\"a\",\"platformDatabase\":\"b\",\"station\":\"c\","
       "\"coveredUntil\":\"soon\"}]}",
       "\"stations\"[0] needs"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.text);
    dir.Write("bad.json", c.text);
    auto bad = DeliveryState::Load(dir.path() + "/bad.json");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, HasSubstr(c.error));
    EXPECT_THAT(bad.error().message, ::testing::Not(HasSubstr("secret-ish")));
  }
}

// ---- Runs against the real database and the stand-in ----

// 2022-04-18 00:00:00 UTC, a pass time.
const Clock::TimePoint kStart = date::sys_days{date::year{2022} / 4 / 18};
constexpr int kRowEverySeconds = 600;

std::int64_t Seconds(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A record as the platform received it.
using Record = std::pair<std::string, std::int64_t>;  // sjbh, time in ms

class DeliveryTest : public testing::MariaDbTest {
 protected:
  DeliveryTest() : MariaDbTest("dlv") {}
  void SetUp() override {
    ClearDatasourcesForTesting();
    ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());
    // A row every ten minutes from two days before kStart to two days after.
    std::string sql = testing::StationTablesSql(db_, {"DL01", "DL02"});
    for (const char* s : {"DL01", "DL02"}) {
      sql += std::string("INSERT INTO `") + db_ + "`.`" + s + "_24h_pro` SELECT '" +
             date::format("%F %T", std::chrono::floor<std::chrono::seconds>(kStart - 48h)) + "' + INTERVAL seq * " + std::to_string(kRowEverySeconds) +
             " SECOND, seq, -seq, seq / 4 FROM `" + db_ + "`.seq_0_to_" + std::to_string(4 * 24 * 3600 / kRowEverySeconds) + ";";
    }
    ASSERT_NO_FATAL_FAILURE(Exec(sql));
    ConfigDatasourceAll("dl", server_->Dsn(db_, "parseTime=true"), "mysql", "", "", "");
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
    platform_ = std::make_unique<DataPlatformClient>(DataPlatformSettings{
        standin_->base_url(), "123456789012345678", "f00dfeedf00dfeedf00dfeedf00dfeed", standin_->ca_file()});
  }
  void TearDown() override {
    deliverer_.reset();
    ClearDatasourcesForTesting();
    MariaDbTest::TearDown();
  }

  void Start(std::vector<std::string> stations, std::int64_t catch_up_hours = 168,
             DeliveryState state = DeliveryState{}, std::int64_t late_hours = 72, std::int64_t ledger_days = 400) {
    site_ = SiteRow{"dl", stations, stations, "DLproject", "DLhost"};
    settings_ = DeliverySettings{.catchUpHours = catch_up_hours,
                                 .stateFile = dir_.path() + "/websrv.state.json",
                                 .lateHours = late_hours,
                                 .ledgerDays = ledger_days};
    deliverer_ = std::make_unique<Deliverer>(clock_,
                                             SiteRunEnv{.platform = platform_.get(),
                                                        .print =
                                                            [this](std::string_view line) {
                                                              if (!line.starts_with("select")) return;
                                                              std::scoped_lock lock(mu_);
                                                              queries_.emplace_back(line);
                                                            },
                                                        .spoolDir = spool_dir_,
                                                        .files = files_},
                                             std::vector<SiteRow>{site_}, settings_, std::move(state),
                                             [this](const RunReport& r) {
                                               std::scoped_lock lock(mu_);
                                               kinds_.push_back(r.kind);
                                             });
  }

  // Waits until the retries of the site have ended (delivered, refused or
  // taken over), or until they sleep towards their next step.
  void WaitRetriesSettle() {
    for (int i = 0; i < 2000; ++i) {
      if (!deliverer_->NextRetry("dl") || (deliverer_->NextRetry("dl") > clock_.Now() && clock_.WaitForSleepers(1, 10ms)))
        return;
      testing::SleepMillis(10);
    }
    ADD_FAILURE() << "the retries did not settle";
  }

  // Lets `d` pass in steps no larger than a retry's nap, so that every step
  // of the retries is taken at its time.
  void Advance(Clock::Duration d) {
    clock_.Advance(d);
    WaitRetriesSettle();
  }

  std::int64_t Covered(const std::string& station) const {
    auto st = deliverer_->State().Find({"dl", "DLproject", station});
    return st ? st->coveredUntil : -1;
  }

  // Every record the platform accepted (answered 2xx) so far.
  std::set<Record> Received() const {
    std::set<Record> got;
    for (const auto& u : testing::Uploads(*standin_)) {
      auto doc = NewSVFromBytes(u.batch);
      if (!doc || !doc->IsArray()) continue;
      for (std::int64_t i = 0; i < doc->Length(); ++i) {
        const SuperValue r = doc->AsRecord(i);
        got.insert({r.AsString("sjbh", ""), std::stoll(r.StringByPath("time", "0"))});
      }
    }
    return got;
  }

  // The records of the rows of `stations` with a time in [from, to].
  static std::set<Record> Rows(const std::vector<std::string>& stations, Clock::TimePoint from, Clock::TimePoint to) {
    std::set<Record> want;
    for (auto t = kStart - 48h; t <= kStart + 48h; t += std::chrono::seconds(kRowEverySeconds)) {
      if (t < from || t > to) continue;
      for (const auto& s : stations) {
        for (const char* c : {"-e", "-n", "-u"}) want.insert({s + c, Seconds(t) * 1000});
      }
    }
    return want;
  }

  // The records of `want` that the platform has not received.
  std::set<Record> Missing(const std::set<Record>& want) const {
    const std::set<Record> got = Received();
    std::set<Record> missing;
    for (const auto& r : want) {
      if (!got.contains(r)) missing.insert(r);
    }
    return missing;
  }

  testing::PinnedTimeZone tz_{"UTC"};
  testing::TempDir dir_;
  std::string spool_dir_;  // empty: the working directory
  FileEnv* files_ = nullptr;  // the spools' and the state file's; null: the real one
  FakeClock clock_{kStart};
  std::unique_ptr<DataPlatformClient> platform_;
  SiteRow site_;
  DeliverySettings settings_;
  std::unique_ptr<Deliverer> deliverer_;
  std::mutex mu_;
  std::vector<std::string> queries_;  // the query lines of the runs of Start()'s deliverer (mu_)
  std::vector<RunKind> kinds_;
};

TEST_F(DeliveryTest, PlatformDownForAPassIsCaughtUpByRetriesOrTheNextPass) {
  testing::CapturedStdLog log;
  Start({"DL01", "DL02"});
  standin_->SetTokenAnswer({.close = true});
  deliverer_->Pass(RunKind::kStartup);
  EXPECT_EQ(Covered("DL01"), Seconds(kStart - 12h)) << "a new station owes its first window";
  EXPECT_EQ(deliverer_->NextRetry("dl"), kStart + 1min);

  Advance(1min);  // the first retry: still down
  EXPECT_EQ(deliverer_->RetriesMade()["dl"], 1);
  EXPECT_EQ(deliverer_->NextRetry("dl"), kStart + 5min);
  EXPECT_EQ(Covered("DL01"), Seconds(kStart - 12h));

  standin_->ResetAnswers();
  Advance(4min);  // the second retry delivers from the start of the first window to its own now
  EXPECT_FALSE(deliverer_->NextRetry("dl"));
  EXPECT_EQ(Covered("DL01"), Seconds(kStart + 5min));
  EXPECT_EQ(Covered("DL02"), Seconds(kStart + 5min));
  EXPECT_EQ(Missing(Rows({"DL01", "DL02"}, kStart - 12h, kStart + 5min)), std::set<Record>{});

  // The next pass reads its own window; nothing is owed.
  Advance(12h - 5min);
  deliverer_->Pass(RunKind::kScheduled);
  EXPECT_EQ(Covered("DL01"), Seconds(kStart + 12h));
  EXPECT_EQ(Missing(Rows({"DL01", "DL02"}, kStart - 12h, kStart + 12h)), std::set<Record>{});
  EXPECT_EQ(0, testing::CountLinesWith(log.Text(), "given up"));

  // Every run ends with one summary entry that names the site and the run.
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "run:dl start-up 2022-04-17 12:00:00..2022-04-18 01:00:00: not "
                                                   "delivered: access token: "))
      << log.Text();
  const auto summaries = testing::SplitLines(log.Text());
  auto with = [&](const std::string& needle) {
    return std::count_if(summaries.begin(), summaries.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(1, with("; next retry 00:01")) << log.Text();
  // The retries read in 12-hour slices, each to the last fraction of its
  // last second and the next from the second after; each slice and each
  // retry says what came of it.
  EXPECT_EQ(1, with("run:dl retry 2022-04-17 12:00:00..23:59:59.999999: not delivered: access token: "))
      << log.Text();
  EXPECT_EQ(1, with("run:dl retry: still owed; next retry 00:05"));
  EXPECT_EQ(1, with("run:dl retry 2022-04-18 00:00:00..01:05:00.999999: delivered; DL01 7 rows, DL02 7 rows; 42 "
                    "records, "))
      << log.Text();
  EXPECT_EQ(1, with("run:dl retry: nothing owed any more"));
  EXPECT_EQ(1, with("run:dl pass 2022-04-18 00:00:00..13:00:00: delivered; "));
}

TEST_F(DeliveryTest, GapLeftByAStoppedServiceIsCaughtUpInTwelveHourSlicesOldestFirst) {
  // The state says the rows reached the platform up to 30 hours before now:
  // the service was stopped over two pass times.
  DeliveryState state;
  for (const char* s : {"DL01", "DL02"}) state.At({"dl", "DLproject", s}).coveredUntil = Seconds(kStart - 30h);
  state.At({"dl", "DLproject", "DL02"}).coveredUntil = Seconds(kStart - 20h);
  std::vector<std::string> printed;
  site_ = SiteRow{"dl", {"DL01", "DL02"}, {"DL01", "DL02"}, "DLproject", "DLhost"};
  deliverer_ = std::make_unique<Deliverer>(
      clock_, SiteRunEnv{.platform = platform_.get(), .print = [&](std::string_view l) { printed.emplace_back(l); }},
      std::vector<SiteRow>{site_}, DeliverySettings{.stateFile = dir_.path() + "/s.json"}, state);
  deliverer_->Pass(RunKind::kScheduled);

  auto query = [](const char* station, const char* from, const char* to) {
    return std::string("select time, RoverE as e, RoverN as n, RoverU as u from ") + station +
           "_24h_pro where time>='" + from + "' and time<='" + to + "'";
  };
  std::vector<std::string> queries;
  for (const auto& line : printed) {
    if (line.starts_with("select")) queries.push_back(line);
  }
  EXPECT_EQ(queries, (std::vector<std::string>{
                         // first slice: 12 hours from the oldest coverage, to the last fraction
                         // of its last second; DL02 from its own
                         query("DL01", "2022-04-16 18:00:00", "2022-04-17 05:59:59.999999"),
                         query("DL02", "2022-04-17 04:00:00", "2022-04-17 05:59:59.999999"),
                         // the last slice begins at the second after and ends where the
                         // window begins, so that the row at the window's start goes once
                         query("DL01", "2022-04-17 06:00:00", "2022-04-17 11:59:59.999999"),
                         query("DL02", "2022-04-17 06:00:00", "2022-04-17 11:59:59.999999"),
                         // the pass's own window
                         query("DL01", "2022-04-17 12:00:00", "2022-04-18 01:00:00"),
                         query("DL02", "2022-04-17 12:00:00", "2022-04-18 01:00:00"),
                     }));
  EXPECT_EQ(testing::Uploads(*standin_).size(), 3u);
  EXPECT_EQ(Missing(Rows({"DL01"}, kStart - 30h, kStart)), std::set<Record>{});
  EXPECT_EQ(Missing(Rows({"DL02"}, kStart - 20h, kStart)), std::set<Record>{});
  EXPECT_EQ(Covered("DL01"), Seconds(kStart));
  EXPECT_FALSE(deliverer_->NextRetry("dl"));
  // The state file says the same after the pass.
  auto saved = DeliveryState::Load(dir_.path() + "/s.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Find({"dl", "DLproject", "DL02"})->coveredUntil, Seconds(kStart));
}

// Every stretch websrv reads meets the next exactly, whatever the precision
// of the time column: rows on every boundary of a catch-up (its start, the
// seconds between slices, the window's start and end) and within the second
// beside it reach the platform once each, with lateHours 0 (no late-rows
// check to mend what a boundary would lose).
TEST_F(DeliveryTest, RowsOnAndBesideEverySliceBoundaryGoOnceAtEveryPrecision) {
  const Clock::TimePoint from = kStart - 30h;  // where the state says delivery reached
  // The boundaries of the pass at kStart: slices from `from` of 12 hours,
  // the window from kStart - 12 h to kStart + 1 h.
  const Clock::TimePoint kBoundaries[] = {from, from + 12h, kStart - 12h, kStart, kStart + 1h};
  // Offsets from a boundary, in microseconds: before it, on it and within its second.
  const std::int64_t kOffsets[] = {-500000, -1, 0, 1, 250000, 999999, 1000000};
  const struct {
    const char* station;
    const char* type;
    int digits;
  } kColumns[] = {{"FR0", "DATETIME", 0}, {"FR3", "DATETIME(3)", 3}, {"FR6", "DATETIME(6)", 6}};
  std::string sql;
  std::map<Record, int> want;  // the "-e" records of the rows that must arrive, once each
  for (const auto& c : kColumns) {
    sql += std::string("CREATE TABLE `") + db_ + "`.`" + c.station + "_24h_pro` (time " + c.type +
           " PRIMARY KEY, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);";
    std::set<std::int64_t> micros;
    for (const auto& b : kBoundaries) {
      for (std::int64_t o : kOffsets) {
        std::int64_t us = Seconds(b) * 1000000 + o;
        // The column keeps `digits` of the fraction: the server rounds what it stores.
        const std::int64_t unit = c.digits == 0 ? 1000000 : c.digits == 3 ? 1000 : 1;
        us = (us + unit / 2) / unit * unit;
        micros.insert(us);
      }
    }
    for (std::int64_t us : micros) {
      const auto t = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(us));
      // RoverE tells rows of one millisecond apart.
      sql += std::string("INSERT INTO `") + db_ + "`.`" + c.station + "_24h_pro` VALUES ('" +
             date::format("%F %T", t) + "', " + std::to_string(us % 1000000) + ", 2, 3);";
      // Rows from `from` to the window's end (kStart + 1 h, its whole seconds).
      if (t >= from && t < kStart + 1h + 1us) {
        want[{std::string(c.station) + "-e " + std::to_string(us % 1000000), us / 1000}] = 1;
      }
    }
  }
  auto done = server_->Execute(sql);
  ASSERT_TRUE(done) << done.error().message;

  DeliveryState state;
  for (const auto& c : kColumns) state.At({"dl", "DLproject", c.station}).coveredUntil = Seconds(from);
  site_ = SiteRow{"dl", {"FR0", "FR3", "FR6"}, {"FR0", "FR3", "FR6"}, "DLproject", "DLhost"};
  deliverer_ = std::make_unique<Deliverer>(
      clock_, SiteRunEnv{.platform = platform_.get(), .print = [](auto) {}, .spoolDir = spool_dir_},
      std::vector<SiteRow>{site_},
      DeliverySettings{.stateFile = dir_.path() + "/websrv.state.json", .lateHours = 0}, state);
  deliverer_->Pass(RunKind::kScheduled);

  std::map<Record, int> got;
  for (const auto& u : testing::Uploads(*standin_)) {
    auto doc = NewSVFromBytes(u.batch);
    if (!doc || !doc->IsArray()) continue;
    for (std::int64_t i = 0; i < doc->Length(); ++i) {
      const SuperValue r = doc->AsRecord(i);
      const std::string sjbh = r.AsString("sjbh", "");
      if (!sjbh.ends_with("-e")) continue;
      ++got[{sjbh + " " + r.AsString("f1", ""), std::stoll(r.StringByPath("time", "0"))}];
    }
  }
  std::vector<std::string> wrong;  // "FR3-e 1650175199999: 0 times"
  for (const auto& [r, n] : want) {
    if (got[r] != n) wrong.push_back(r.first + " " + std::to_string(r.second) + ": " + std::to_string(got[r]) + " times");
  }
  for (const auto& [r, n] : got) {
    if (!want.contains(r) && n > 0) wrong.push_back(r.first + " " + std::to_string(r.second) + ": not wanted");
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  for (const auto& c : kColumns) EXPECT_EQ(Covered(c.station), Seconds(kStart)) << c.station;
}

// A database that drips its answer holds the pass no longer than the query's
// deadline: the station's read is its error (one mistake: line naming the
// station and the deadline), it stays owed, and the next station of the
// site is read in the same run.
TEST_F(DeliveryTest, DatabaseThatDripsEndsTheStationsQueryAtItsDeadline) {
  testing::CapturedStdLog log;
  auto proxy = testing::DripProxy::Start(server_->port(), 0);
  ASSERT_TRUE(proxy) << proxy.error().message;
  ClearDatasourcesForTesting();
  ConfigDatasourceAll("dl",
                      "root:" + server_->root_password() + "@tcp(127.0.0.1:" + std::to_string((*proxy)->port()) +
                          ")/" + db_ + "?parseTime=true&queryTimeout=2s",
                      "mysql", "", "", "");
  Start({"DL01", "DL02"});
  // DL01's rows come at 200 bytes a second (its window is some 6 kB: half
  // a minute), long enough for its query's deadline to pass; the link is
  // fast again once DL02's query connects anew.
  (*proxy)->SetRate(200);
  std::thread fast([&] {
    for (int i = 0; i < 3000 && (*proxy)->connections() < 2; ++i) testing::SleepMillis(10);
    (*proxy)->SetRate(0);
  });
  const auto started = std::chrono::steady_clock::now();
  deliverer_->Pass(RunKind::kScheduled, kStart);
  fast.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ((*proxy)->connections(), 2) << "the next station's query connects anew";
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "mistake:DL01_24h_pro: the query took longer than queryTimeout "
                                                   "(2s); the rows read before it are not counted as delivered"))
      << log.Text();
  EXPECT_EQ(Covered("DL01"), Seconds(kStart - 12h)) << "owed";
  EXPECT_EQ(Covered("DL02"), Seconds(kStart)) << log.Text().substr(0, 3000);
  EXPECT_EQ(Missing(Rows({"DL02"}, kStart - 12h, kStart)), std::set<Record>{});
  EXPECT_TRUE(deliverer_->NextRetry("dl"));
  deliverer_.reset();
}

// Rows whose time cannot be read still go (with the zero time, as ever), but
// the run's summary says how many, the state keeps the count of the last run
// and the status shows it; a run that reads two windows of one station names
// it once.
TEST_F(DeliveryTest, RowsWithoutAReadableTimeAreCountedAndEachStationNamedOnce) {
  testing::CapturedStdLog log;
  auto done = server_->Execute(std::string("CREATE TABLE `") + db_ +
                               "`.`TX01_24h_pro` (time TEXT, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);"
                               "INSERT INTO `" + db_ + "`.`TX01_24h_pro` VALUES ('2022-04-17 20:00:00', 1, 2, 3), "
                               "('2022-04-17 2x:00:00', 1, 2, 3), ('2022-04-17 21:00:00 ', 1, 2, 3);");
  ASSERT_TRUE(done) << done.error().message;
  Start({"TX01"});
  deliverer_->Pass(RunKind::kScheduled);
  // The texts compare as texts: all three lie in the window's range; a TEXT
  // column's value is bytes, which give no time.
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "run:dl pass 2022-04-17 12:00:00..2022-04-18 01:00:00: delivered; TX01 3 rows (3 without a readable "
                                                   "time, sent as 0001-01-01)"))
      << log.Text();
  ASSERT_TRUE(deliverer_->State().Find({"dl", "DLproject", "TX01"}));
  EXPECT_EQ(deliverer_->State().Find({"dl", "DLproject", "TX01"})->unreadableTimes, 3);
  const DeliveryStatusView view =
      ComputeDeliveryStatus(deliverer_->State(), {site_}, 168, Seconds(clock_.Now()), ServicePassSchedule());
  ASSERT_EQ(view.sites.size(), 1u);
  EXPECT_EQ(view.sites[0].stations[0].unreadableTimes, 3);

  // Two windows of one station in one run (as a late-rows run reads two
  // holes within twelve hours): one entry, the rows of both.
  SiteRunResult run;
  run.site = "dl";
  run.stations = {StationOutcome{.station = "DL01", .rows = 4}, StationOutcome{.station = "DL02", .rows = 1},
                  StationOutcome{.station = "DL01", .rows = 3, .unreadableTimes = 1}};
  run.skippedEmpty = true;
  EXPECT_THAT(RunSummary("late rows", run),
              HasSubstr(": nothing to send; DL01 7 rows (1 without a readable time, sent as 0001-01-01), DL02 1 rows"));
}

TEST_F(DeliveryTest, GapOlderThanTheLimitIsGivenUpOnceWithItsBounds) {
  testing::CapturedStdLog log;
  DeliveryState state;
  state.At({"dl", "DLproject", "DL01"}).coveredUntil = Seconds(kStart - 60h);
  Start({"DL01"}, /*catch_up_hours=*/36, state);
  deliverer_->Pass(RunKind::kScheduled);
  EXPECT_EQ(1, testing::CountLinesWith(
                   log.Text(), "mistake:dl: station DL01: the rows from 2022-04-15 12:00:00 to 2022-04-16 12:00:00 "
                               "were never sent and are given up: they lie more than delivery.catchUpHours (36) back"))
      << log.Text();
  EXPECT_EQ(testing::Uploads(*standin_).size(), 3u) << "two slices of the 24 hours kept, then the window";
  EXPECT_EQ(Missing(Rows({"DL01"}, kStart - 36h, kStart)), std::set<Record>{});
  EXPECT_EQ(Covered("DL01"), Seconds(kStart));
}

// A slice of old rows that the platform refuses for good is given up with
// its bounds, so that the newer rows behind it still go; a refusal of the
// credentials gives nothing up and waits for the next pass.
TEST_F(DeliveryTest, RefusedSliceIsGivenUpAndTheRestGoesOn) {
  const struct {
    const char* name;
    int status;
    int given_up;       // mistake lines
    size_t uploads;     // attempted
    Clock::Duration covered_behind;  // coverage after the pass, before kStart
  } kCases[] = {
      {"400: both slices given up, the window refused", 400, 2, 3, 12h},
      {"401: the catch-up stops, nothing given up", 401, 0, 2, 30h},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::CapturedStdLog log;
    deliverer_.reset();
    clock_.Set(kStart);
    ::unlink((dir_.path() + "/websrv.state.json").c_str());
    const size_t before = testing::Uploads(*standin_).size();
    standin_->SetUploadAnswer({.status = c.status});
    {
      std::scoped_lock lock(mu_);
      queries_.clear();
    }
    DeliveryState state;
    state.At({"dl", "DLproject", "DL01"}).coveredUntil = Seconds(kStart - 30h);
    Start({"DL01"}, 168, state);
    deliverer_->Pass(RunKind::kScheduled);
    EXPECT_EQ(c.given_up, testing::CountLinesWith(log.Text(), "for good (HTTP " + std::to_string(c.status) +
                                                                  "): they are given up"))
        << log.Text();
    if (c.given_up > 0) {
      EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "mistake:dl: the platform refused the rows of DL01 from "
                                                       "2022-04-16 18:00:00 to 2022-04-17 05:59:59.999999 for good"));
    }
    EXPECT_EQ(testing::Uploads(*standin_).size() - before, c.uploads);
    EXPECT_EQ(Covered("DL01"), Seconds(kStart - c.covered_behind));
    if (c.given_up > 0) {
      // A refused slice moves coverage as a delivered one does: the next
      // slice begins at the second after its last, and reads no row again.
      std::scoped_lock lock(mu_);
      ASSERT_GE(queries_.size(), 2u);
      EXPECT_THAT(queries_[0], HasSubstr("time>='2022-04-16 18:00:00' and time<='2022-04-17 05:59:59.999999'"));
      EXPECT_THAT(queries_[1], HasSubstr("time>='2022-04-17 06:00:00' and time<='2022-04-17 11:59:59.999999'"));
    }
    EXPECT_FALSE(deliverer_->NextRetry("dl")) << "the window was refused for good: the next pass takes it";
    standin_->ResetAnswers();
  }
}

// A clock that ran ahead loses no window. Its runs covered stretches whose
// rows were not written yet: when the clock is right again, delivery goes
// back to where it certainly reached (just after the last row the platform
// took, or the window's start), says so, and a window that then fails is
// owed and retried like any other.
TEST_F(DeliveryTest, ClockThatRanAheadLosesNoWindow) {
  const struct {
    const char* name;
    Clock::Duration ahead;                 // of the first pass
    std::optional<Clock::Duration> certain;  // before kStart: certainUntil, as the state had it
    const char* goes_on_from;
    Clock::Duration owed_from;  // before kStart + 12h, after the failed window
  } kCases[] = {
      {"a year ahead, a state of an earlier version", 365 * 24h, std::nullopt,
       "delivery goes on from 2022-04-18 00:00:00, the start of this pass's window", 12h},
      {"a year ahead", 365 * 24h, 20h,
       "delivery goes on from 2022-04-17 04:00:00, where delivery certainly reached", 32h},
      // The test's table holds rows of the days ahead too: the pass ahead read
      // them, so that what is certain lies after now, and the window's start
      // is where delivery goes on.
      {"a day ahead", 24h, 2h, "delivery goes on from 2022-04-18 00:00:00, the start of this pass's window", 12h},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::CapturedStdLog log;
    deliverer_.reset();
    ::unlink((dir_.path() + "/websrv.state.json").c_str());
    standin_->ResetAnswers();
    DeliveryState state;
    StationState& st = state.At({"dl", "DLproject", "DL01"});
    st.coveredUntil = Seconds(kStart);
    if (c.certain) st.certainUntil = Seconds(kStart - *c.certain);
    // The pass on the clock ahead: its windows hold no rows yet.
    clock_.Set(kStart + 12h + c.ahead);
    Start({"DL01"}, 168, state);
    deliverer_->Pass(RunKind::kScheduled);
    ASSERT_GT(Covered("DL01"), Seconds(kStart + 12h));
    // The clock is right again, and the platform fails the pass's window.
    clock_.Set(kStart + 12h);
    standin_->SetUploadAnswer({.status = 503});
    const size_t before = testing::Uploads(*standin_).size();
    deliverer_->Pass(RunKind::kScheduled);
    EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "mistake:dl: station DL01: delivered up to ")) << log.Text();
    EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "lies after the clock's now, 2022-04-18 12:00:00: the clock ran "
                                                     "ahead before; " + std::string(c.goes_on_from)))
        << log.Text();
    EXPECT_GT(testing::Uploads(*standin_).size(), before);
    EXPECT_EQ(Covered("DL01"), Seconds(kStart + 12h - c.owed_from)) << "the failed stretch is owed";
    ASSERT_TRUE(deliverer_->NextRetry("dl")) << "and retried";
    const DeliveryStatusView view = ComputeDeliveryStatus(deliverer_->State(), {site_}, 168, Seconds(clock_.Now()),
                                                          ServicePassSchedule());
    ASSERT_EQ(view.sites.size(), 1u);
    EXPECT_EQ(view.sites[0].owedStations, 1);
    // The platform takes rows again: the retry sends all that was owed.
    standin_->ResetAnswers();
    Advance(1min);
    EXPECT_EQ(Missing(Rows({"DL01"}, kStart + 12h - c.owed_from, kStart + 12h)), std::set<Record>{});
    EXPECT_EQ(Covered("DL01"), Seconds(kStart + 12h + 1min));
    deliverer_.reset();
  }
  clock_.Set(kStart);
}

// The status reads a coverage after now as the next pass will: owed from
// where delivery certainly reached, not delivered up to a moment ahead.
TEST(DeliveryStatusTest, CoverageAfterNowIsOwedFromWhereDeliveryCertainlyReached) {
  const std::int64_t now = 1650283200;  // 2022-04-18 12:00:00 UTC, a pass time
  const SiteRow site{"dl", {"DL01"}, {"DL01"}, "DLproject", "DLhost"};
  const struct {
    const char* name;
    StationState st;
    std::int64_t certain;
  } kCases[] = {
      {"delivered up to now", {.coveredUntil = now, .lastAttempt = now}, now},
      {"a year ahead, no row known", {.coveredUntil = now + 365 * 86400, .lastAttempt = now + 365 * 86400},
       now - 12 * 3600},
      {"a year ahead, certain a day ago",
       {.coveredUntil = now + 365 * 86400, .certainUntil = now - 86400, .lastAttempt = now + 365 * 86400},
       now - 86400},
      // The clock went back: at least the window a pass reads now, which it
      // reads whatever coverage says.
      {"behind now, but run on a clock ahead since",
       {.coveredUntil = now - 3600, .certainUntil = now - 7200, .lastAttempt = now + 3600}, now - 12 * 3600},
      {"a run a little after now (a pass that began late)",
       {.coveredUntil = now - 3600, .certainUntil = now - 7200, .lastAttempt = now + kClockBackTolerance},
       now - 3600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertainCoverage(c.st, now), c.certain);
    DeliveryState state;
    state.At({"dl", "DLproject", "DL01"}) = c.st;
    state.At({"dl", "DLproject", "DL01"}).dueUntil = now;
    const DeliveryStatusView view = ComputeDeliveryStatus(state, {site}, 168, now, ServicePassSchedule());
    ASSERT_EQ(view.sites.size(), 1u);
    ASSERT_EQ(view.sites[0].stations.size(), 1u);
    const StationDelivery& d = view.sites[0].stations[0];
    EXPECT_EQ(d.owed, c.certain < now);
    if (d.owed) {
      EXPECT_EQ(d.owedFrom, c.certain);
    }
    EXPECT_LE(d.coveredUntil.value_or(0), now);
  }
}

TEST_F(DeliveryTest, MissingTableCostsOneFailingQueryPerAttemptAndNoUploadStorm) {
  testing::CapturedStdLog log;
  Start({"DL01", "DL99"});  // DL99 has no table
  deliverer_->Pass(RunKind::kStartup);
  EXPECT_EQ(Covered("DL01"), Seconds(kStart));
  EXPECT_EQ(Covered("DL99"), Seconds(kStart - 12h));
  Advance(1min);
  Advance(4min);
  Advance(10min);
  EXPECT_EQ(deliverer_->RetriesMade()["dl"], 3);
  // Three hours at once (a suspended machine): one retry, not one per missed step.
  Advance(3h);
  EXPECT_EQ(deliverer_->RetriesMade()["dl"], 4);
  EXPECT_EQ(deliverer_->NextRetry("dl"), kStart + 210min);
  EXPECT_EQ(testing::Uploads(*standin_).size(), 1u) << "the retries read only DL99 and send nothing";
  EXPECT_EQ(5, testing::CountLinesWith(log.Text(), "DL99_24h_pro' doesn't exist")) << log.Text();
  EXPECT_EQ(0, testing::CountLinesWith(log.Text(), "DL01_24h_pro' doesn't exist"));
  EXPECT_EQ(Covered("DL01"), Seconds(kStart));
  // The state tells why DL99 is behind.
  EXPECT_THAT(deliverer_->State().Find({"dl", "DLproject", "DL99"})->lastError.value_or(""),
              HasSubstr("doesn't exist"));
}

// A batch that cannot be spooled (the directory is gone, the disk is full)
// is never sent cut short: the run says why once, the stations stay owed,
// and the retry delivers once the spool can be written again.
TEST_F(DeliveryTest, SpoolThatCannotBeWrittenSendsNothingAndTheStationsStayOwed) {
  testing::CapturedStdLog log;
  spool_dir_ = dir_.path() + "/spool";
  Start({"DL01", "DL02"});
  deliverer_->Pass(RunKind::kStartup);
  EXPECT_EQ(testing::Uploads(*standin_).size(), 0u);
  EXPECT_EQ(standin_->requests().size(), 0u) << "not even a token is asked for";
  EXPECT_EQ(Covered("DL01"), Seconds(kStart - 12h));
  EXPECT_EQ(Covered("DL02"), Seconds(kStart - 12h));
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "mistake:cannot make a spool file in \"" + spool_dir_ +
                                                       "\": No such file or directory; the batch was not sent"))
      << log.Text();
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "run:dl start-up 2022-04-17 12:00:00..2022-04-18 01:00:00: not delivered: batch not sent: cannot make a spool file"))
      << log.Text();
  EXPECT_EQ(deliverer_->NextRetry("dl"), kStart + 1min);

  std::filesystem::create_directory(spool_dir_);
  Advance(1min);
  EXPECT_FALSE(deliverer_->NextRetry("dl"));
  EXPECT_EQ(Covered("DL01"), Seconds(kStart + 1min));
  EXPECT_EQ(Missing(Rows({"DL01", "DL02"}, kStart - 12h, kStart + 1min)), std::set<Record>{});
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir_)) << "a spool file has no name and leaves nothing behind";
}

// The same when the files fail on their own: no spool file to be had, a
// spool whose writes fail, a full disk. A full disk keeps the state file
// from being written as well: that is said once, the stations stay owed in
// memory, and the state is written with the delivery once there is room.
TEST_F(DeliveryTest, SpoolFaultsSendNothingAndTheStationsStayOwed) {
  using Fault = testing::FaultFileEnv::Fault;
  using Op = testing::FaultFileEnv::Op;
  const struct {
    const char* name;
    std::optional<Fault> fault;
    bool disk_full;
    const char* why;  // the spool's error
  } kCases[] = {
      {"no spool file", Fault{.op = Op::kCreateSpool, .err = EMFILE}, false, "cannot make a spool file in \"<dir>\": Too many open files"},
      {"spool writes fail", Fault{.op = Op::kSpoolWrite, .err = EIO, .count = -1}, false,
       "cannot write the spool file in \"<dir>\": Input/output error"},
      {"disk full", std::nullopt, true, "cannot write the spool file in \"<dir>\": No space left on device"},
  };
  const std::string state_file = dir_.path() + "/websrv.state.json";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    deliverer_.reset();
    clock_.Set(kStart);
    ::unlink(state_file.c_str());
    testing::FaultFileEnv env;
    if (c.fault) env.Inject(*c.fault);
    env.SetDiskFull(c.disk_full);
    files_ = &env;
    spool_dir_ = dir_.path();
    testing::CapturedStdLog log;
    Start({"DL01", "DL02"});
    const size_t before = testing::Uploads(*standin_).size();
    deliverer_->Pass(RunKind::kStartup);
    EXPECT_EQ(testing::Uploads(*standin_).size(), before);
    EXPECT_EQ(Covered("DL01"), Seconds(kStart - 12h));
    EXPECT_EQ(Covered("DL02"), Seconds(kStart - 12h));
    const std::string why = std::regex_replace(c.why, std::regex("<dir>"), dir_.path());
    EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "mistake:" + why + "; the batch was not sent")) << log.Text();
    EXPECT_EQ(c.disk_full ? 1 : 0, testing::CountLinesWith(log.Text(), "mistake:the delivery state cannot be written: write " +
                                                                        state_file + ".tmp-"))
        << log.Text();
    EXPECT_EQ(deliverer_->NextRetry("dl"), kStart + 1min);

    env.ClearFaults();
    env.SetDiskFull(false);
    Advance(1min);
    EXPECT_FALSE(deliverer_->NextRetry("dl"));
    EXPECT_EQ(Covered("DL01"), Seconds(kStart + 1min));
    EXPECT_EQ(Missing(Rows({"DL01", "DL02"}, kStart - 12h, kStart + 1min)), std::set<Record>{});
    auto saved = DeliveryState::Load(state_file);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->Find({"dl", "DLproject", "DL01"}).value_or(StationState{}).coveredUntil, Seconds(kStart + 1min));
    EXPECT_EQ(std::vector<std::string>{"websrv.state.json"}, [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
      return names;
    }()) << "the spools have no name and the state file's temporary files are gone";
    deliverer_.reset();
    files_ = nullptr;
  }
}

TEST_F(DeliveryTest, RetriesFollowTheAnswers) {
  const struct {
    const char* name;
    StandInAnswer upload;
    bool retried;  // a retry comes after a minute
  } kCases[] = {
      {"503 is retried", {.status = 503}, true},
      {"429 is retried", {.status = 429}, true},
      {"408 is retried", {.status = 408}, true},
      {"413 waits for the next pass", {.status = 413}, false},
      {"401 waits for the next pass", {.status = 401}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    deliverer_.reset();
    clock_.Set(kStart);
    standin_->SetUploadAnswer(c.upload);
    ::unlink((dir_.path() + "/websrv.state.json").c_str());
    Start({"DL01"});
    deliverer_->Pass(RunKind::kScheduled);
    EXPECT_EQ(Covered("DL01"), Seconds(kStart - 12h));
    EXPECT_EQ(deliverer_->NextRetry("dl").has_value(), c.retried);
    standin_->ResetAnswers();
    const size_t before = testing::Uploads(*standin_).size();
    Advance(1min);
    if (c.retried) {
      EXPECT_EQ(testing::Uploads(*standin_).size(), before + 2) << "two slices: the failed window and since";
      EXPECT_EQ(Covered("DL01"), Seconds(kStart + 1min));
    } else {
      EXPECT_EQ(testing::Uploads(*standin_).size(), before);
      // The next pass catches the window up.
      deliverer_->Pass(RunKind::kScheduled);
      EXPECT_EQ(Covered("DL01"), Seconds(kStart + 1min));
    }
    EXPECT_EQ(Missing(Rows({"DL01"}, kStart - 12h, kStart + 1min)), std::set<Record>{});
  }
}

// A platform that says when to come back (Retry-After on 429 and 503) is
// not asked sooner, but never more than an hour later than the step.
TEST_F(DeliveryTest, RetryAfterDelaysTheRetryWithinAnHour) {
  const struct {
    const char* name;
    StandInAnswer upload;
    Clock::Duration first_retry;
  } kCases[] = {
      {"503, ten minutes", {.status = 503, .headers = {{"Retry-After", "600"}}}, 10min},
      {"429, two hours is an hour", {.status = 429, .headers = {{"Retry-After", "7200"}}}, 60min},
      {"503, sooner than the step", {.status = 503, .headers = {{"Retry-After", "5"}}}, 1min},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    deliverer_.reset();
    clock_.Set(kStart);
    standin_->SetUploadAnswer(c.upload);
    ::unlink((dir_.path() + "/websrv.state.json").c_str());
    Start({"DL01"});
    deliverer_->Pass(RunKind::kScheduled);
    EXPECT_EQ(deliverer_->NextRetry("dl"), kStart + c.first_retry);
    standin_->ResetAnswers();
  }
}

TEST_F(DeliveryTest, CatchUpHoursZeroIsThePlainScheduleExactly) {
  Start({"DL01"}, /*catch_up_hours=*/0);
  standin_->SetTokenAnswer({.close = true});
  deliverer_->Pass(RunKind::kStartup);
  EXPECT_FALSE(deliverer_->NextRetry("dl"));
  standin_->ResetAnswers();
  clock_.Advance(12h);
  deliverer_->Pass(RunKind::kScheduled);
  const auto uploads = testing::Uploads(*standin_);
  ASSERT_EQ(uploads.size(), 1u) << "the window of the pass, no catch-up";
  EXPECT_EQ(Missing(Rows({"DL01"}, kStart, kStart + 12h)), std::set<Record>{});
  EXPECT_FALSE(Missing(Rows({"DL01"}, kStart - 12h, kStart - 10min)).empty()) << "the failed window is not sent";
  // Coverage follows the delivered window: nothing stays owed for ever.
  EXPECT_EQ(Covered("DL01"), Seconds(kStart + 12h));
}

// A station that wrote 22 hours of rows late: the changed buckets are one
// stretch, read and sent in slices of at most 12 hours, and every row of it
// arrives.
TEST_F(DeliveryTest, LateRowsOfMoreThanTwelveHoursGoInTwelveHourSlices) {
  const auto text = [](Clock::TimePoint t) { return date::format("%F %T", std::chrono::floor<std::chrono::seconds>(t)); };
  const std::string table = "`" + db_ + "`.`DL01_24h_pro`";
  const Clock::TimePoint from = kStart - 11h, until = kStart + 11h;
  auto done = server_->Execute("DELETE FROM " + table + " WHERE time >= '" + text(from) + "' AND time < '" + text(until) + "'");
  ASSERT_TRUE(done) << done.error().message;
  testing::CapturedStdLog log;
  Start({"DL01"});
  deliverer_->Pass(RunKind::kStartup, kStart);
  deliverer_->Pass(RunKind::kScheduled, kStart + 12h);
  const size_t before = testing::Uploads(*standin_).size();

  // The rows land: one every ten minutes, as the table's others.
  done = server_->Execute("INSERT INTO " + table + " SELECT '" + text(from) + "' + INTERVAL seq * " +
                          std::to_string(kRowEverySeconds) + " SECOND, seq, -seq, seq / 4 FROM `" + db_ +
                          "`.seq_0_to_" + std::to_string(22 * 3600 / kRowEverySeconds - 1));
  ASSERT_TRUE(done) << done.error().message;
  deliverer_->Pass(RunKind::kScheduled, kStart + 24h);

  const auto uploads = testing::Uploads(*standin_);
  ASSERT_EQ(uploads.size(), before + 3) << "two late-rows slices and the window\n" << log.Text();
  EXPECT_EQ(testing::CountRecords(uploads[before].batch), 3 * 72);      // 12 hours of rows
  EXPECT_EQ(testing::CountRecords(uploads[before + 1].batch), 3 * 60);  // the other 10
  EXPECT_EQ(Missing(Rows({"DL01"}, from, until - 1s)), std::set<Record>{});
  EXPECT_EQ(deliverer_->State().Find({"dl", "DLproject", "DL01"})->lateRowsSent, 132);
  EXPECT_EQ(2, testing::CountLinesWith(log.Text(), "run:dl late rows "));
}

// The ledger counts each row once per day, whatever read it: the windows
// that overlap, a catch-up after the platform was down, late rows sent again
// in their buckets; it is what the platform received, survives a restart
// and keeps ledgerDays days. With lateHours 0 it is kept all the same.
class LedgerTest : public DeliveryTest {
 protected:
  void Passes(std::int64_t late_hours) {
  const auto text = [](Clock::TimePoint t) { return date::format("%F %T", std::chrono::floor<std::chrono::seconds>(t)); };
  // The rows of DL01 of the day the platform received, by day (wall days).
  auto received_by_day = [&] {
    std::map<std::int64_t, std::int64_t> days;
    for (const auto& [sjbh, ms] : Received()) {
      if (sjbh == "DL01-e") ++days[WallDayOf(ms / 1000)];
    }
    return days;
  };
  {
    const std::string table = "`" + db_ + "`.`DL01_24h_pro`";
    // Rows from 06:00 to 08:00 of the first day land only after its pass.
    const Clock::TimePoint hole = kStart + 6h;
    ASSERT_TRUE(server_->Execute("DELETE FROM " + table + " WHERE time >= '" + text(hole) + "' AND time < '" +
                                 text(hole + 2h) + "'"));
    Start({"DL01"}, 168, DeliveryState{}, late_hours, 5);
    deliverer_->Pass(RunKind::kStartup, kStart);
    deliverer_->Pass(RunKind::kScheduled, kStart + 12h);
    ASSERT_TRUE(server_->Execute("INSERT INTO " + table + " SELECT '" + text(hole) + "' + INTERVAL seq * " +
                                 std::to_string(kRowEverySeconds) + " SECOND, seq, -seq, seq / 4 FROM `" + db_ +
                                 "`.seq_0_to_" + std::to_string(2 * 3600 / kRowEverySeconds - 1)));
    deliverer_->Pass(RunKind::kScheduled, kStart + 24h);
    // The platform is down for a pass: the next one catches up.
    standin_->SetUploadAnswer({.status = 503});
    deliverer_->Pass(RunKind::kScheduled, kStart + 36h);
    standin_->SetUploadAnswer({});
    for (auto t = kStart + 48h; t <= kStart + 96h; t += 12h) deliverer_->Pass(RunKind::kScheduled, t);

    const StationState st = *deliverer_->State().Find({"dl", "DLproject", "DL01"});
    const std::int64_t first = Seconds(kStart) / 86400;
    ASSERT_TRUE(st.ledger.since);
    EXPECT_EQ(*st.ledger.since, first) << "the first window began at 12:00 the day before: that day is not whole";
    const auto got = received_by_day();
    // ledgerDays 5: the days up to the one where the prints end.
    const std::int64_t last = WallDayOf(st.printed->until);
    ASSERT_EQ(last, first + 4);
    for (std::int64_t d = last - 4; d < last; ++d) {
      SCOPED_TRACE(WallText(d * 86400));
      EXPECT_EQ(DeliveredOnDay(st, d), got.contains(d) ? got.at(d) : 0);
    }
    // The late rows of the first day count once, with the others; without
    // late rows they never went.
    EXPECT_EQ(DeliveredOnDay(st, first), late_hours > 0 ? 144 : 132);
    EXPECT_EQ(st.ledger.days.begin()->first, last - 4) << "ledgerDays 5 are kept";
    if (late_hours == 0) {
      EXPECT_LE(st.prints.buckets.size(), 1u) << "without late rows the prints hold one bucket";
    }

    // A restart reads the same ledger back.
    auto loaded = DeliveryState::Load(settings_.stateFile);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->Find({"dl", "DLproject", "DL01"})->ledger, st.ledger);

    // Without late rows those of the first day never went: a resend of the
    // day sends them, and the ledger counts the day whole, each row once.
    if (late_hours == 0) {
      ResendRequest r;
      r.id = "00000000000000aa";
      r.datasource = "dl";
      r.stations = {"DL01"};
      r.from = Seconds(kStart);
      r.to = Seconds(kStart + 24h) - 1;
      r.fromText = text(kStart);
      r.toText = text(kStart + 24h - 1s);
      r.requestedAt = Seconds(kStart + 96h);
      const ResendOutcome out = deliverer_->Resend(r, kStart + 96h);
      EXPECT_EQ(out.status, ResendOutcome::Status::kDone) << out.reason;
      EXPECT_EQ(out.runs, 2);
      const StationState after = *deliverer_->State().Find({"dl", "DLproject", "DL01"});
      EXPECT_EQ(DeliveredOnDay(after, first), 144);
      EXPECT_EQ(DeliveredOnDay(after, first + 1), DeliveredOnDay(st, first + 1)) << "the next day is as it was";
      EXPECT_EQ(after.coveredUntil, st.coveredUntil);
    }
  }
  }
};

TEST_F(LedgerTest, CountsEachDeliveredRowOnceByDay) { Passes(24); }
TEST_F(LedgerTest, IsKeptWithoutLateRows) { Passes(0); }

// ---- Resend requests ----

// A request to send DL01 and DL02 again from `from` to `to` (both
// included), made at kStart.
ResendRequest ResendOf(Clock::TimePoint from, Clock::TimePoint to) {
  const auto text = [](Clock::TimePoint t) { return date::format("%F %T", std::chrono::floor<std::chrono::seconds>(t)); };
  ResendRequest r;
  r.id = "3f9a0c1b2d4e5f60";
  r.datasource = "dl";
  r.stations = {"DL01", "DL02"};
  r.from = Seconds(from);
  r.to = Seconds(to);
  r.fromText = text(from);
  r.toText = text(to);
  r.requestedAt = Seconds(kStart);
  return r;
}

// A stretch of 13 hours that was delivered already goes again in two runs
// (12 hours, then 1), every row of it exactly once, the last second's rows
// included; coverage stays where it was, and the rows count as resent.
TEST_F(DeliveryTest, ResendOfThirteenHoursGoesInTwoRunsEveryRowOnceAndCoverageStays) {
  testing::CapturedStdLog log;
  Start({"DL01", "DL02"});
  deliverer_->Pass(RunKind::kStartup, kStart);
  const auto coverage = deliverer_->Coverage();
  const size_t before = testing::Uploads(*standin_).size();
  {
    std::scoped_lock lock(mu_);
    queries_.clear();
  }

  const Clock::TimePoint from = kStart - 20h, to = kStart - 7h - 1s;
  const ResendOutcome out = deliverer_->Resend(ResendOf(from, to), kStart + 1h);
  EXPECT_EQ(out.status, ResendOutcome::Status::kDone) << out.reason;
  EXPECT_EQ(out.runs, 2);
  const std::set<Record> want = Rows({"DL01", "DL02"}, from, to);
  EXPECT_EQ(out.rowsSent, static_cast<std::int64_t>(want.size() / 3));

  const auto uploads = testing::Uploads(*standin_);
  ASSERT_EQ(uploads.size(), before + 2) << log.Text();
  std::multiset<Record> sent;
  for (size_t i = before; i < uploads.size(); ++i) {
    auto doc = NewSVFromBytes(uploads[i].batch);
    ASSERT_TRUE(doc && doc->IsArray());
    for (std::int64_t k = 0; k < doc->Length(); ++k) {
      const SuperValue r = doc->AsRecord(k);
      sent.insert({r.AsString("sjbh", ""), std::stoll(r.StringByPath("time", "0"))});
    }
  }
  EXPECT_EQ(sent, std::multiset<Record>(want.begin(), want.end())) << "every row of the stretch, each once";
  {
    std::scoped_lock lock(mu_);
    ASSERT_EQ(queries_.size(), 4u);
    EXPECT_THAT(queries_[0], HasSubstr("from DL01_24h_pro where time>='2022-04-17 04:00:00' and "
                                       "time<='2022-04-17 15:59:59.999999'"));
    EXPECT_THAT(queries_[3], HasSubstr("from DL02_24h_pro where time>='2022-04-17 16:00:00' and "
                                       "time<='2022-04-17 16:59:59.999999'"));
  }
  EXPECT_EQ(2, testing::CountLinesWith(log.Text(), "run:dl resend ")) << log.Text();
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "run:dl resend 2022-04-17 04:00:00..15:59:59.999999: delivered; "
                                                   "DL01 72 rows, DL02 72 rows"))
      << log.Text();

  EXPECT_EQ(deliverer_->Coverage(), coverage) << "a resend moves no coverage";
  const auto st = deliverer_->State().Find({"dl", "DLproject", "DL01"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->resentRows, 78);
  EXPECT_EQ(st->lastResendRows, 78);
  EXPECT_EQ(st->lastResend, Seconds(kStart + 1h));
  // The state file says the same, and a second resend adds to the total.
  (void)deliverer_->Resend(ResendOf(from, from + 1h - 1s), kStart + 2h);
  auto saved = DeliveryState::Load(settings_.stateFile);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Find({"dl", "DLproject", "DL01"})->resentRows, 84);
  EXPECT_EQ(saved->Find({"dl", "DLproject", "DL01"})->lastResendRows, 6);
  EXPECT_EQ(saved->Find({"dl", "DLproject", "DL01"})->coveredUntil, coverage.at({"dl", "DLproject", "DL01"}));
}

// A platform that fails makes the request wait for another try; one that
// refuses it for good ends it. Either way nothing is counted as resent and
// coverage stays.
TEST_F(DeliveryTest, ResendThatThePlatformFailsOrRefusesSaysWhy) {
  const struct {
    const char* name;
    StandInAnswer upload;
    ResendOutcome::Status status;
    const char* reason;
  } kCases[] = {
      {"503: try again later", {.status = 503}, ResendOutcome::Status::kRetry, "HTTP 503"},
      {"400: refused for good", {.status = 400}, ResendOutcome::Status::kRefused, "HTTP 400"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    deliverer_.reset();
    ::unlink((dir_.path() + "/websrv.state.json").c_str());
    Start({"DL01", "DL02"});
    deliverer_->Pass(RunKind::kStartup, kStart);
    const auto coverage = deliverer_->Coverage();
    standin_->SetUploadAnswer(c.upload);
    const size_t before = testing::Uploads(*standin_).size();
    const ResendOutcome out = deliverer_->Resend(ResendOf(kStart - 20h, kStart - 7h - 1s), kStart + 1h);
    standin_->ResetAnswers();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.runs, 1) << "the first slice that fails ends the attempt";
    EXPECT_THAT(out.reason, HasSubstr("2022-04-17 04:00:00..2022-04-17 15:59:59: "));
    EXPECT_THAT(out.reason, HasSubstr(c.reason));
    EXPECT_EQ(out.rowsSent, 0);
    EXPECT_EQ(testing::Uploads(*standin_).size(), before + 1) << "one upload tried, no more slices";
    EXPECT_EQ(deliverer_->Coverage(), coverage);
    EXPECT_EQ(deliverer_->State().Find({"dl", "DLproject", "DL01"})->resentRows, 0);
  }
}

// A request for a site that the site table no longer has is refused.
TEST_F(DeliveryTest, ResendOfASiteNotInTheTableIsRefused) {
  Start({"DL01"});
  ResendRequest r = ResendOf(kStart - 2h, kStart - 1h);
  r.datasource = "gone";
  const ResendOutcome out = deliverer_->Resend(r, kStart);
  EXPECT_EQ(out.status, ResendOutcome::Status::kRefused);
  EXPECT_EQ(out.runs, 0);
  EXPECT_THAT(out.reason, HasSubstr("\"gone\""));
  EXPECT_TRUE(testing::Uploads(*standin_).empty());
}

// The service carries out the requests of the queue beside its state file,
// one at a time, each once; a new service over the same state file goes on
// with those still queued.
class ServiceResendTest : public DeliveryTest {
 protected:
  void StartService() {
    service_.reset();
    site_ = SiteRow{"dl", {"DL01", "DL02"}, {"DL01", "DL02"}, "DLproject", "DLhost"};
    settings_ = DeliverySettings{.stateFile = dir_.path() + "/websrv.state.json"};
    ServiceConfig config;
    config.sites = {site_};
    config.delivery = settings_;
    service_ = std::make_unique<Service>(
        clock_, std::move(config), LoadStateOrSetAside(settings_.stateFile, clock_.Now()),
        ServicePeers{.platform = platform_.get(), .print = [](std::string_view) {}, .retryThreads = false});
  }
  void TearDown() override {
    service_.reset();
    DeliveryTest::TearDown();
  }
  ResendRequest Listed(const std::string& id) {
    auto listed = ResendQueue(settings_.stateFile).List();
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& r : listed->requests) {
        if (r.id == id) return r;
      }
    }
    ADD_FAILURE() << "no request " << id;
    return {};
  }
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceResendTest, QueuedRequestIsSentOnceAndMarkedDoneAlsoAfterARestart) {
  testing::CapturedStdLog log;
  StartService();
  service_->StartupPass();
  const auto coverage = service_->deliverer().Coverage();
  ResendQueue queue(settings_.stateFile);
  ASSERT_TRUE(queue.Put(ResendOf(kStart - 20h, kStart - 7h - 1s)));
  // A file of the queue's name that holds no request is left alone, said once.
  const std::string planted = queue.PathFor("00000000000000ff");
  dir_.Write(std::filesystem::path(planted).filename().string(), "{\"version\":1}");
  ::chmod(planted.c_str(), 0600);
  const size_t before = testing::Uploads(*standin_).size();

  const auto done = service_->RunDueResends(kStart + 1min);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, ResendRequest::Status::kDone) << done->reason;
  EXPECT_EQ(done->rowsSent, 2 * 78);
  EXPECT_EQ(done->attempts, 1);
  EXPECT_EQ(done->endedAt, Seconds(kStart + 1min));
  EXPECT_EQ(Listed("3f9a0c1b2d4e5f60"), *done) << "written back as returned";
  EXPECT_EQ(testing::Uploads(*standin_).size(), before + 2);
  EXPECT_EQ(Missing(Rows({"DL01", "DL02"}, kStart - 20h, kStart - 7h - 1s)), std::set<Record>{});
  EXPECT_EQ(service_->deliverer().Coverage(), coverage);
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), "resend:dl request 3f9a0c1b2d4e5f60 2022-04-17 04:00:00..2022-04-17 "
                                                   "16:59:59: done, 156 rows sent"))
      << log.Text();
  // Sent once: the next minute finds nothing due.
  EXPECT_FALSE(service_->RunDueResends(kStart + 2min));
  EXPECT_EQ(testing::Uploads(*standin_).size(), before + 2);
  EXPECT_EQ(1, testing::CountLinesWith(log.Text(), planted)) << log.Text();

  // A request queued while no service ran is picked up by the next one.
  service_.reset();
  ResendRequest later = ResendOf(kStart - 3h, kStart - 2h - 1s);
  later.id = "3f9a0c1b2d4e5f61";
  later.requestedAt = Seconds(kStart + 3min);
  ASSERT_TRUE(queue.Put(later));
  StartService();
  const auto next = service_->RunDueResends(kStart + 4min);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, later.id);
  EXPECT_EQ(next->status, ResendRequest::Status::kDone);
  EXPECT_EQ(next->rowsSent, 2 * 6);
  EXPECT_EQ(Listed(later.id).status, ResendRequest::Status::kDone);
  // The resent rows are counted on in the state across the restart.
  EXPECT_EQ(service_->deliverer().State().Find({"dl", "DLproject", "DL01"})->resentRows, 78 + 6);
  EXPECT_THAT(service_->status().Metrics(), HasSubstr("websrv_resent_rows_total{site=\"dl\",platform_database=\"DLproject\",station=\"DL02\"} 84"));
}

// A platform that fails keeps the request queued with its reason until the
// retry step comes; one that refuses it ends it as failed, never tried again.
TEST_F(ServiceResendTest, FailedRequestWaitsForItsRetryStepAndARefusedOneIsDropped) {
  const struct {
    const char* name;
    int status;
    ResendRequest::Status after;
  } kCases[] = {
      {"503: queued for a retry", 503, ResendRequest::Status::kQueued},
      {"400: failed for good", 400, ResendRequest::Status::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_.path() + "/websrv.state.json").c_str());
    StartService();
    service_->StartupPass();
    ResendQueue queue(settings_.stateFile);
    ASSERT_TRUE(queue.Remove("3f9a0c1b2d4e5f60"));
    ASSERT_TRUE(queue.Put(ResendOf(kStart - 20h, kStart - 7h - 1s)));
    standin_->SetUploadAnswer({.status = c.status});
    const auto first = service_->RunDueResends(kStart + 1min);
    standin_->ResetAnswers();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.after);
    EXPECT_THAT(first->reason, HasSubstr("HTTP " + std::to_string(c.status)));
    EXPECT_EQ(first->attempts, 1);
    EXPECT_EQ(Listed(first->id), *first);
    if (c.after == ResendRequest::Status::kFailed) {
      EXPECT_EQ(first->endedAt, Seconds(kStart + 1min));
      EXPECT_FALSE(first->nextTry);
      EXPECT_FALSE(service_->RunDueResends(kStart + 2h)) << "a refused request is not tried again";
      continue;
    }
    // The steps of the catch-up retries: a minute after the failure, then
    // four more.
    EXPECT_EQ(first->nextTry, Seconds(kStart + 2min));
    EXPECT_FALSE(service_->RunDueResends(kStart + 2min - 1s));
    standin_->SetUploadAnswer({.status = c.status});
    const auto second = service_->RunDueResends(kStart + 2min);
    standin_->ResetAnswers();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->attempts, 2);
    EXPECT_EQ(second->nextTry, Seconds(kStart + 6min));
    const auto third = service_->RunDueResends(kStart + 6min);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, ResendRequest::Status::kDone);
    EXPECT_EQ(third->reason, "");
    EXPECT_FALSE(third->nextTry);
    EXPECT_EQ(Missing(Rows({"DL01", "DL02"}, kStart - 20h, kStart - 7h - 1s)), std::set<Record>{});
  }
}

TEST_F(DeliveryTest, StatusLineAndMetricsAfterADeliveredAndAnOwedRun) {
  Start({"DL01", "DL02"});
  ServiceStatus status(clock_, dir_.path() + "/websrv.prom", [] { return std::optional(kStart + 12h); },
                       {site_}, settings_.catchUpHours, ServicePassSchedule());
  deliverer_ = std::make_unique<Deliverer>(clock_, SiteRunEnv{.platform = platform_.get(), .print = [](auto) {}},
                                           std::vector<SiteRow>{site_}, settings_, DeliveryState{},
                                           [&](const RunReport& r) { status.OnRun(r); });

  status.BeginPass("00:00");
  deliverer_->Pass(RunKind::kScheduled);
  EXPECT_EQ(status.Line(), "00:00 pass: 1 of 1 sites delivered; next pass 12:00; owed: none");
  const std::string metrics = testing::ReadWholeFile(dir_.path() + "/websrv.prom");
  EXPECT_THAT(metrics, HasSubstr("# TYPE websrv_covered_until_seconds gauge\n"));
  EXPECT_THAT(metrics, HasSubstr("websrv_covered_until_seconds{site=\"dl\",platform_database=\"DLproject\","
                                 "station=\"DL01\"} " + std::to_string(Seconds(kStart)) + "\n"));
  EXPECT_THAT(metrics, HasSubstr("websrv_site_runs_total{site=\"dl\",outcome=\"delivered\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("websrv_records_uploaded_total{site=\"dl\"} " +
                                 std::to_string(2 * 3 * (13 * 6 + 1)) + "\n"));
  EXPECT_THAT(metrics, HasSubstr("websrv_retries_total{site=\"dl\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("websrv_site_runs_total{site=\"dl\",outcome=\"failed\"} 0\n"))
      << "every outcome counter exists from the start";
  EXPECT_THAT(metrics, HasSubstr("websrv_build_info{version=\""));
  EXPECT_THAT(metrics, HasSubstr("websrv_station_owed{site=\"dl\",platform_database=\"DLproject\",station=\"DL01\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("websrv_state_write_error 0\n"));

  clock_.Advance(12h);
  standin_->SetUploadAnswer({.status = 503});
  status.BeginPass("12:00");
  deliverer_->Pass(RunKind::kScheduled);
  EXPECT_EQ(status.Line(),
            "12:00 pass: 0 of 1 sites delivered; next pass 12:00; owed: dl owes 00:00 to 12:00, retry at 12:01");
  EXPECT_THAT(testing::ReadWholeFile(dir_.path() + "/websrv.prom"),
              HasSubstr("websrv_site_runs_total{site=\"dl\",outcome=\"failed\"} 1\n"));

  // The retry delivers: the line says so at once, the pass counts the site
  // as delivered, and no retry is shown any more.
  standin_->ResetAnswers();
  Advance(1min);
  EXPECT_EQ(status.Line(), "12:00 pass: 1 of 1 sites delivered; next pass 12:00; owed: none");

  // A state file that cannot be written shows in the line and the metrics
  // for as long as it lasts.
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0500));
  if (::access((dir_.path() + "/x").c_str(), F_OK) != 0 && ::geteuid() != 0) {
    clock_.Advance(12h);
    deliverer_->Pass(RunKind::kScheduled);
    EXPECT_THAT(status.Line(), HasSubstr("; the delivery state cannot be written: create "));
  }
  ::chmod(dir_.path().c_str(), 0700);
  deliverer_.reset();
}

}  // namespace
}  // namespace websrv
