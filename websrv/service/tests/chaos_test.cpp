// Two simulated days of the real service under a faked, stepped wall clock,
// against a database and a platform that fail in every way operators meet:
// the platform down for a whole pass, answering 503 and then 200 within the
// retry steps, the database stopped during a pass, the service killed during
// an upload, stopped over a pass time and started hours later, and a corrupt
// state file. At the end the platform holds every row that the database
// holds for the period, and no row was sent more often than the overlaps of
// the windows explain.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "date/date.h"
#include "testing/mariadb_server.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "websrv/delivery/delivery_state.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MariaDbServer;
using testing::PlatformStandIn;
using testing::StandInAnswer;
using Time = std::chrono::sys_seconds;

// The variant of libfaketime for programs with threads.
constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr char kAppId[] = "123456789012345678";
constexpr char kSecret[] = "c0ffeec0ffeec0ffeec0ffeec0ffee00";
constexpr int kRowEverySeconds = 600;
const std::vector<std::string> kStations = {"CH01", "CH02", "CH03"};  // CH09 has no table

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string Utc(Time t) { return date::format("%F %T", t); }

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (!std::filesystem::exists(kFakeTimeLib, ec)) GTEST_SKIP() << kFakeTimeLib << " is missing";
    // The first pass time at least a minute ahead, so that the stand-in's
    // certificate, made now, is valid on the faked clock.
    const Time now = Now() + 1min;
    p0_ = date::floor<date::days>(now) + std::chrono::hours(12 * (date::floor<std::chrono::hours>(
                                                                      now - date::floor<date::days>(now)).count() /
                                                                  12 + 1));
    auto server = MariaDbServer::Create();
    ASSERT_TRUE(server) << server.error().message;
    db_server_ = std::move(*server);
    auto db = db_server_->CreateDatabase("chaos");
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    std::string sql = testing::StationTablesSql(db_, kStations);
    for (const auto& s : kStations) {
      sql += "INSERT INTO `" + db_ + "`.`" + s + "_24h_pro` SELECT '" + Utc(p0_ - 24h) + "' + INTERVAL seq * " +
             std::to_string(kRowEverySeconds) + " SECOND, seq, -seq, seq / 4 FROM `" + db_ + "`.seq_0_to_" +
             std::to_string(4 * 24 * 3600 / kRowEverySeconds) + ";";
    }
    auto done = db_server_->Execute(sql);
    ASSERT_TRUE(done) << done.error().message;

    auto standin = PlatformStandIn::Start();
    ASSERT_TRUE(standin) << standin.error().message;
    standin_ = std::move(*standin);

    dir_.Write("datasource.config.json",
               "{\"datasource\":[{\"id\":\"chaos-a\",\"connstring\":\"" +
                   db_server_->Dsn(db_, "parseTime=true&timeout=3s&readTimeout=3s") +
                   "\"},{\"id\":\"chaos-b\",\"connstring\":\"" +
                   db_server_->Dsn(db_, "parseTime=true&timeout=3s&readTimeout=3s") + "\"}]}");
    dir_.Write("websrv.config.json",
               R"({"dataPlatform":{"connectTimeoutSeconds":3,"lowSpeedSeconds":3,"tokenTimeoutSeconds":5},)"
               R"("status":{"metricsFile":"websrv.prom"},)"
               R"("sites":[{"datasource":"chaos-a","stations":["CH01","CH02"],)"
               R"("platformDatabase":"CHproject","platformHost":"CHhostA"},)"
               R"({"datasource":"chaos-b","stations":["CH03","CH09"],)"
               R"("platformDatabase":"CHproject","platformHost":"CHhostB"}]})");
    chmod(dir_.path().c_str(), 0755);
  }

  void TearDown() override {
    if (db_server_ && db_server_->pid() > 0) kill(db_server_->pid(), SIGCONT);
  }

  // Sets the service's wall clock to `t` (from now on, running). The file
  // is replaced whole: the service reads it at every look at the clock.
  void SetFakeNow(Time t) {
    const auto offset = (t - Now()).count();
    dir_.Write("faketime.rc.tmp", "+" + std::to_string(offset) + "\n");
    std::filesystem::rename(dir_.path() + "/faketime.rc.tmp", dir_.path() + "/faketime.rc");
  }

  void StartService() {
    service_.reset();
    auto started = testing::ServiceProcess::Start(
        dir_.path(), {.args = {"-log", "service.log"},
                      .env = {{"LD_PRELOAD", kFakeTimeLib},
                              {"FAKETIME_TIMESTAMP_FILE", dir_.path() + "/faketime.rc"},
                              {"FAKETIME_NO_CACHE", "1"},
                              {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                              {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                              {"TZ", "UTC"},
                              {"DATA_PLATFORM_API_BASE", standin_->base_url()},
                              {"DATA_PLATFORM_APP_ID", kAppId},
                              {"DATA_PLATFORM_APP_SECRET", kSecret},
                              {"DATA_PLATFORM_CA_FILE", standin_->ca_file()}},
                      .uid = std::nullopt});
    ASSERT_TRUE(started);
    service_.emplace(std::move(*started));
  }

  void StopService(int sig) {
    if (!service_) return;
    kill(service_->pid(), sig);
    EXPECT_TRUE(service_->WaitFor([&] { return !service_->Running(); }, 30s)) << "the service did not end";
    service_.reset();
  }

  // How far `station` has reached the platform, as the state file says.
  std::optional<std::int64_t> Covered(const std::string& site, const std::string& station) const {
    auto state = DeliveryState::Load(dir_.path() + "/websrv.state.json");
    if (!state) return std::nullopt;
    auto st = state->Find({site, "CHproject", station});
    return st ? std::optional(st->coveredUntil) : std::nullopt;
  }

  // Waits until every station of the existing tables has reached `t`.
  void WaitCovered(Time t, const char* what) {
    auto reached = [&] {
      for (const auto& [site, station] :
           {std::pair{"chaos-a", "CH01"}, std::pair{"chaos-a", "CH02"}, std::pair{"chaos-b", "CH03"}}) {
        auto c = Covered(site, station);
        if (!c || *c < t.time_since_epoch().count()) return false;
      }
      return true;
    };
    ASSERT_TRUE(service_->WaitFor(reached, 120s))
        << what << "\n" << testing::ReadWholeFile(dir_.path() + "/websrv.state.json") << "\n"
        << testing::ReadWholeFile(dir_.path() + "/service.log").substr(0, 4000) << service_->Stderr();
  }

  // Waits until the service has planned a retry for every station of
  // `stations` and gives the earliest: the clock may only be stepped to a
  // retry once the retry is planned, since it is due a fixed time after the
  // failed attempt ended.
  Time WaitRetryPlanned(const std::vector<std::pair<std::string, std::string>>& stations, Time after,
                        const char* what) {
    std::optional<std::int64_t> earliest;
    auto planned = [&] {
      auto state = DeliveryState::Load(dir_.path() + "/websrv.state.json");
      if (!state) return false;
      earliest.reset();
      for (const auto& [site, station] : stations) {
        auto st = state->Find({site, "CHproject", station});
        if (!st || !st->retryAt || *st->retryAt <= after.time_since_epoch().count()) return false;
        earliest = std::min(earliest.value_or(*st->retryAt), *st->retryAt);
      }
      return true;
    };
    EXPECT_TRUE(service_->WaitFor(planned, 120s)) << what << "\n" << Log().substr(0, 4000);
    return Time(std::chrono::seconds(earliest.value_or(0)));
  }

  // Only the stations that have a table (one without is owed for ever).
  void ConfigureStationsWithTables() {
  dir_.Write("websrv.config.json",
             R"({"status":{"metricsFile":"websrv.prom"},)"
             R"("sites":[{"datasource":"chaos-a","stations":["CH01","CH02"],)"
             R"("platformDatabase":"CHproject","platformHost":"CHhostA"},)"
             R"({"datasource":"chaos-b","stations":["CH03"],)"
             R"("platformDatabase":"CHproject","platformHost":"CHhostB"}]})");
  }

  std::string Log() const { return testing::ReadWholeFile(dir_.path() + "/service.log"); }
  // The log's lines that hold `text`.
  std::string LinesWith(const std::string& text) const {
    std::string out;
    for (const auto& line : testing::LogLines(Log())) {
      if (line.find(text) != std::string::npos) out += line + "\n";
    }
    return out;
  }

  // What websrv-check -status --json says, on the service's clock, from the
  // state file and the configuration alone.
  std::optional<SuperValue> CheckStatus() {
    const std::string out = dir_.path() + "/status.json";
    const std::string cmd = "cd '" + dir_.path() + "' && env LD_PRELOAD=" + kFakeTimeLib +
                            " FAKETIME_TIMESTAMP_FILE=faketime.rc FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1"
                            " ASAN_OPTIONS=verify_asan_link_order=0 TZ=UTC '" +
                            testing::ServiceBinary() + "-check' --status --json >status.json 2>status.err";
    (void)std::system(cmd.c_str());
    auto doc = NewSVFromBytes(testing::ReadWholeFile(out));
    return doc ? std::optional(*doc) : std::nullopt;
  }

  // Every station owes nothing, and none is late.
  void ExpectOwesNothing(const char* what) {
    auto status = CheckStatus();
    ASSERT_TRUE(status) << what << ": " << testing::ReadWholeFile(dir_.path() + "/status.err");
    EXPECT_EQ(status->StringByPath("ok", ""), "true") << what << ": " << status->AsJSONString(true);
    const auto stations = status->ValueByName("stations");
    ASSERT_TRUE(stations) << status->AsJSONString(true);
    for (std::int64_t i = 0; i < stations->Length(); ++i) {
      const SuperValue st = stations->AsRecord(i);
      EXPECT_EQ(st.StringByPath("owed", ""), "false") << what << ": " << st.AsJSONString(true);
    }
  }

  // Waits until `n` log lines contain `text`.
  void WaitLog(const std::string& text, int n, const char* what) {
    ASSERT_TRUE(service_->WaitFor([&] { return testing::CountLinesWith(Log(), text) >= n; }, 120s))
        << what << "\n" << Log().substr(0, 6000) << service_->Stderr();
  }

  size_t Uploads() const { return testing::Uploads(*standin_).size(); }

  Time p0_;
  testing::TempDir dir_;
  std::unique_ptr<MariaDbServer> db_server_;
  std::string db_;
  std::unique_ptr<PlatformStandIn> standin_;
  std::optional<testing::ServiceProcess> service_;
};

TEST_F(ChaosTest, TwoDaysOfFaultsLoseNoRow) {
  // The uploads that the platform refused (by their place in the order of
  // arrival): what they carried did not arrive.
  std::set<size_t> refused;
  const std::string token_path = "/common_api/api_access_token/get_access_token";

  // Start-up shortly before the first pass time.
  SetFakeNow(p0_ - 30s);
  ASSERT_NO_FATAL_FAILURE(StartService());
  WaitLog("Submitted data:", 2, "the start-up pass");
  WaitCovered(p0_ - 30s, "start-up pass delivered");

  // The platform is down for the whole pass at p0.
  standin_->SetTokenAnswer({.close = true});
  SetFakeNow(p0_ - 2s);
  WaitLog(token_path + ": ", 2, "both sites of the pass at p0 found the platform down");

  // It answers 503 at the first retry (one minute later) and 200 at the second.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"chaos-a", "CH01"}, {"chaos-a", "CH02"}, {"chaos-b", "CH03"}};
  const Time first_retry = WaitRetryPlanned(all, p0_, "retries after the pass at p0");
  EXPECT_GE(first_retry, p0_ + 1min);
  standin_->ResetAnswers();
  standin_->SetUploadAnswer({.status = 503});
  const size_t before_503 = Uploads();
  SetFakeNow(first_retry - 1s);
  WaitLog(": HTTP 503", 2, "the first retries were refused with 503");
  for (size_t i = before_503; i < Uploads(); ++i) refused.insert(i);
  standin_->ResetAnswers();
  const Time second_retry = WaitRetryPlanned(all, first_retry, "the second retries");
  EXPECT_GE(second_retry, p0_ + 5min);
  SetFakeNow(second_retry - 1s);
  WaitCovered(p0_ + 5min, "the second retry delivered the window of p0");

  // The database stops answering for the pass at p0 + 12 h and comes back after it.
  ASSERT_EQ(0, kill(db_server_->pid(), SIGSTOP));
  SetFakeNow(p0_ + 12h - 2s);
  WaitLog("Lost connection to server", 3, "the pass at p0 + 12 h met the stopped database");
  ASSERT_EQ(0, kill(db_server_->pid(), SIGCONT));
  // The sites whose queries met the stopped server are retried after it.
  const Time retry =
      WaitRetryPlanned({{"chaos-a", "CH01"}, {"chaos-a", "CH02"}}, p0_ + 12h, "retries after the stopped database");
  SetFakeNow(retry - 1s);
  WaitCovered(p0_ + 12h, "the window of p0 + 12 h arrived");

  // The service is killed while the platform holds an upload of the pass at p0 + 24 h.
  standin_->SetUploadAnswer({.delay_seconds = 20});
  const size_t before_kill = Uploads();
  SetFakeNow(p0_ + 24h - 2s);
  ASSERT_TRUE(service_->WaitFor([&] { return Uploads() > before_kill; }, 120s)) << Log();
  service_->Kill();
  service_.reset();
  standin_->ResetAnswers();
  ASSERT_NO_FATAL_FAILURE(StartService());
  WaitCovered(p0_ + 24h, "the start-up pass after the kill");

  // Stopped over the pass at p0 + 36 h, started hours later.
  StopService(SIGTERM);
  SetFakeNow(p0_ + 41h);
  ASSERT_NO_FATAL_FAILURE(StartService());
  WaitCovered(p0_ + 41h, "the start-up pass caught up the hours it was stopped");

  // A corrupt state file is set aside; the service starts without it.
  StopService(SIGTERM);
  dir_.Write("websrv.state.json", "{\"version\":1,\"stations\":[{\"datasource\"");
  SetFakeNow(p0_ + 41h + 10min);
  ASSERT_NO_FATAL_FAILURE(StartService());
  WaitCovered(p0_ + 41h + 10min, "the start-up pass after the corrupt state");
  EXPECT_THAT(service_->Stderr(), HasSubstr("websrv: the delivery state cannot be used: "));
  EXPECT_EQ(1, testing::CountLinesWith(Log(), "mistake:the delivery state cannot be used: "));
  bool set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    set_aside = set_aside || entry.path().filename().string().starts_with("websrv.state.json.unreadable-");
  }
  EXPECT_TRUE(set_aside);
  StopService(SIGTERM);

  // Every row of the period reached the platform, none more than three times
  // (the design's windows overlap by an hour, and a retry reads an hour ahead).
  std::map<std::pair<std::string, std::int64_t>, int> seen;
  const auto uploads = testing::Uploads(*standin_);
  for (size_t i = 0; i < uploads.size(); ++i) {
    if (refused.contains(i)) continue;
    auto doc = NewSVFromBytes(uploads[i].batch);
    if (!doc || !doc->IsArray()) continue;
    for (std::int64_t k = 0; k < doc->Length(); ++k) {
      const SuperValue r = doc->AsRecord(k);
      ++seen[{r.AsString("sjbh", ""), std::stoll(r.StringByPath("time", "0"))}];
    }
  }
  std::vector<std::string> missing;
  int most = 0;
  for (Time t = p0_ - 12h; t <= p0_ + 41h + 10min; t += std::chrono::seconds(kRowEverySeconds)) {
    if (t < p0_ - 12h - 30s) continue;
    for (const auto& s : kStations) {
      for (const char* c : {"-e", "-n", "-u"}) {
        auto it = seen.find({s + c, t.time_since_epoch().count() * 1000});
        if (it == seen.end()) {
          missing.push_back(s + c + " " + Utc(t));
        } else {
          most = std::max(most, it->second);
        }
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " records never arrived, the first: " << missing.front();
  EXPECT_LE(most, 3);
  EXPECT_LT(uploads.size(), 40u) << "no upload storm";
  testing::ExpectNoSecrets(Log(), {kSecret, db_server_->root_password()}, "the log");
  EXPECT_THAT(testing::ReadWholeFile(dir_.path() + "/websrv.prom"),
              HasSubstr("websrv_covered_until_seconds{site=\"chaos-a\",platform_database=\"CHproject\","
                        "station=\"CH01\"}"));
}

// With a clock that runs (no step), the service started ten seconds before
// 12:00 makes its start-up pass and then the 12:00 pass; started again ten
// seconds before 00:00, the same. Each pass uploads each site once, no retry
// sends a delivered window again, and after each pass nothing is owed.
TEST_F(ChaosTest, RunningClockSendsEachPassOnceAndOwesNothingAfterIt) {
  ConfigureStationsWithTables();
  for (const Time pass : {p0_, p0_ + 12h}) {
    const size_t before = Uploads();
    SetFakeNow(pass - 10s);
    ASSERT_NO_FATAL_FAILURE(StartService());
    // Two sites: the start-up pass and the pass at the full hour.
    ASSERT_TRUE(service_->WaitFor([&] { return Uploads() >= before + 4; }, 120s)) << Log().substr(0, 6000);
    WaitCovered(pass, "the pass at the full hour delivered");
    ExpectOwesNothing(Utc(pass).c_str());
    // Past the time of every retry step that a wrongly owed window would
    // have taken: nothing more is sent.
    SetFakeNow(pass + 6min);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Uploads(), before + 4) << Log().substr(0, 6000);
    ExpectOwesNothing((Utc(pass) + " + 6 min").c_str());
    EXPECT_EQ(0, testing::CountLinesWith(Log(), "run:chaos-a catch-up") +
                     testing::CountLinesWith(Log(), "run:chaos-b catch-up"))
        << "the pass follows the start-up pass seamlessly";
    StopService(SIGTERM);
  }
  // The four windows of each start differ: none was sent twice.
  const auto uploads = testing::Uploads(*standin_);
  std::set<std::string> batches;
  for (const auto& u : uploads) EXPECT_TRUE(batches.insert(u.batch).second) << "a window was uploaded twice";
}

// A station cut off from its database server from 10:00 to 11:50 writes
// those rows (one a minute, 110) at 12:05, after the 12:00 pass read that
// stretch empty. The next pass finds the eight quarter hours that changed
// and sends their rows again in a late-rows run of their own: exactly the
// rows of those buckets, and nothing of the stations that did not change.
// -status and the metrics count the 110.
TEST_F(ChaosTest, RowsThatLandAfterTheirPassAreSentByTheNext) {
  ConfigureStationsWithTables();
  const Time cut = p0_ - 2h, back = p0_ - 10min;  // 10:00 and 11:50
  const std::string table = "`" + db_ + "`.`CH01_24h_pro`";
  auto done = db_server_->Execute("DELETE FROM " + table + " WHERE time >= '" + Utc(cut) + "' AND time < '" + Utc(back) + "'");
  ASSERT_TRUE(done) << done.error().message;

  SetFakeNow(p0_ - 10s);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(service_->WaitFor([&] { return Uploads() >= 4; }, 120s)) << Log().substr(0, 6000);
  WaitCovered(p0_, "the pass at 12:00 delivered");
  EXPECT_EQ(0, testing::CountLinesWith(Log(), "run:chaos-a late rows"));

  // 12:05: the station's rows of the outage land, one a minute.
  SetFakeNow(p0_ + 5min);
  std::set<std::int64_t> late;
  std::string insert = "INSERT INTO " + table + " (time, RoverE, RoverN, RoverU) VALUES ";
  for (Time t = cut; t < back; t += 1min) {
    insert += std::string(late.empty() ? "" : ",") + "('" + Utc(t) + "', 1.5, -2.5, 0.25)";
    late.insert(t.time_since_epoch().count() * 1000);
  }
  done = db_server_->Execute(insert);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(late.size(), 110u);

  const size_t before = Uploads();
  SetFakeNow(p0_ + 12h - 3s);
  ASSERT_TRUE(service_->WaitFor([&] { return Uploads() >= before + 3; }, 120s)) << Log().substr(0, 8000);
  WaitCovered(p0_ + 12h, "the pass at 00:00 delivered");
  const auto uploads = testing::Uploads(*standin_);
  ASSERT_EQ(uploads.size(), before + 3) << "one late-rows run and the two windows";
  // The late-rows run comes first, before its site's window.
  const auto& resent = uploads[before];
  EXPECT_EQ(resent.dataHost, "CHhostA");
  auto doc = NewSVFromBytes(resent.batch);
  ASSERT_TRUE(doc && doc->IsArray()) << resent.batch.substr(0, 400);
  std::set<std::int64_t> times;
  for (std::int64_t k = 0; k < doc->Length(); ++k) {
    const SuperValue r = doc->AsRecord(k);
    const std::string sjbh = r.AsString("sjbh", "");
    EXPECT_TRUE(sjbh.starts_with("CH01-")) << sjbh << ": only the station whose table changed";
    times.insert(std::stoll(r.StringByPath("time", "0")));
  }
  // Exactly the rows of the quarter hours 10:00 to 12:00: the 110 that
  // landed late and the one of 11:50, there all along.
  std::set<std::int64_t> expected = late;
  expected.insert(back.time_since_epoch().count() * 1000);
  EXPECT_EQ(times, expected);
  EXPECT_EQ(doc->Length(), 3 * 111);
  // The 00:00 pass is the first of a new day: it counts the rows of the
  // whole horizon too (the sweep), and CH01's count changed: its buckets
  // whose count changed are compared, the eight of the outage (its rate, a
  // row every ten minutes, fills buckets with one row or two: full is one
  // there, and the other buckets are full). All of CH02's buckets are asked
  // for: those with two rows are as many as those with one, full is two,
  // and the buckets of one row lie between them.
  std::string checks;
  {
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("late check") != std::string::npos) checks += line + "\n";
    }
  }
  EXPECT_EQ(1, testing::CountLinesWith(checks, "run:chaos-a late check: CH01 8 of 8 buckets changed (110 rows more), "
                                               "CH02 unchanged; asked 55 of 96 buckets in 2 ranges, sweep of 2 "
                                               "stations; aggregate queries "))
      << checks;
  EXPECT_EQ(1, testing::CountLinesWith(Log(), "run:chaos-a late rows ")) << Log().substr(0, 8000);

  auto status = CheckStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->StringByPath("ok", ""), "true") << status->AsJSONString(true);
  EXPECT_EQ(status->StringByPath("stations.0.station", ""), "CH01");
  EXPECT_EQ(status->StringByPath("stations.0.lateRowsSent", ""), "110");
  EXPECT_EQ(status->StringByPath("stations.0.lastLateRows", ""), "110");
  EXPECT_EQ(status->StringByPath("stations.1.lateRowsSent", ""), "0");
  EXPECT_THAT(testing::ReadWholeFile(dir_.path() + "/websrv.prom"),
              HasSubstr("websrv_late_rows_sent_total{site=\"chaos-a\",platform_database=\"CHproject\","
                        "station=\"CH01\"} 110\n"));

  // Nothing changed since: the next pass sends no late rows.
  const size_t after = Uploads();
  SetFakeNow(p0_ + 24h - 3s);
  ASSERT_TRUE(service_->WaitFor([&] { return Uploads() >= after + 2; }, 120s)) << Log().substr(0, 8000);
  WaitCovered(p0_ + 24h, "the pass at 12:00 the day after delivered");
  EXPECT_EQ(Uploads(), after + 2);
  EXPECT_EQ(1, testing::CountLinesWith(Log(), "run:chaos-a late rows "));

  // A delivered row is deleted from its table (of the rows at :00 and :10
  // of its quarter hour): said once, sent nothing.
  const Time gone = p0_ - 5h;
  done = db_server_->Execute("DELETE FROM `" + db_ + "`.`CH02_24h_pro` WHERE time = '" + Utc(gone) + "'");
  ASSERT_TRUE(done) << done.error().message;
  for (const Time pass : {p0_ + 36h, p0_ + 48h}) {
    const size_t n = Uploads();
    SetFakeNow(pass - 3s);
    ASSERT_TRUE(service_->WaitFor([&] { return Uploads() >= n + 2; }, 120s)) << Log().substr(0, 8000);
    WaitCovered(pass, "a later pass delivered");
    EXPECT_EQ(Uploads(), n + 2) << "nothing is sent for the deleted row";
  }
  EXPECT_EQ(1, testing::CountLinesWith(Log(), "mistake:chaos-a: station CH02: the rows from " + Utc(gone).substr(0, 16) +
                                                  " to " + Utc(gone + 15min).substr(11, 5) +
                                                  " are 1 on the server, fewer than the 2 delivered: rows were "
                                                  "deleted; nothing is sent again"))
      << LinesWith("late check") << LinesWith("mistake:");
  StopService(SIGTERM);
}

}  // namespace
}  // namespace websrv
