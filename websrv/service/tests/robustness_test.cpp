// How the service bears the failures of its peers: a database that stops or
// dies in the middle of a result, a platform that is away, breaks off, is
// slow, floods or shows a bad certificate, a log device that is full, and
// configuration files that cannot be used. Real MariaDB servers, the HTTPS
// stand-in and, where the whole process matters, the real binary.
#include <signal.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "date/tz.h"
#include "testing/run_pass.h"
#include "testing/fake_clock.h"
#include "testing/mariadb_server.h"
#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/cron.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/run/sites.h"
#include "websrv/run/transmission.h"
#include "websrv/service/twentyfourhours.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using testing::CountLinesWith;
using testing::CountRecords;
using testing::MariaDbServer;
using testing::PlatformStandIn;
using testing::StandInAnswer;

const char kAppId[] = "123456789012345678";
const char kSecret[] = "f00dfeedf00dfeedf00dfeedf00dfeed";

// 2022-04-18 12:00:00 UTC: the window of a pass is 00:00:00 to 13:00:00.
const Clock::TimePoint kNow = date::sys_days{date::year{2022} / 4 / 18} + 12h;

// How long a test waits for the real binary's start-up pass; it takes well
// under a second when all is well, a few seconds with the sanitizers.
constexpr auto kStartupPassBound = 60s;

// What one pass printed and logged.
struct PassOutput {
  std::string out;
  std::string log;
};

// The tests' databases are made by AddDataSource, on the shared server or a
// private one; a fixture that wants one database of its own names its prefix.
class RobustnessTest : public testing::MariaDbTest {
 protected:
  explicit RobustnessTest(std::string database_prefix = "") : MariaDbTest(std::move(database_prefix)) {}
  void SetUp() override {
    ClearDatasourcesForTesting();
    ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());
    secrets_.push_back(server_->root_password());
  }

  void TearDown() override {
    ClearDatasourcesForTesting();
    MariaDbTest::TearDown();
  }

  // A database on `server` with a table of two rows at 11:00 for each station;
  // data source `id` reads it.
  void AddDataSource(MariaDbServer& server, const std::string& id, const std::vector<std::string>& stations) {
    auto db = server.CreateDatabase("robust");
    ASSERT_TRUE(db) << db.error().message;
    std::string sql = testing::StationTablesSql(*db, stations);
    for (const auto& s : stations) sql += testing::StationRowsSql(*db, s, kNow - 1h, 2) + ";";
    ASSERT_TRUE(server.Execute(sql));
    ConfigDatasourceAll(id, server.Dsn(*db, "parseTime=true"), "mysql", "", "", "");
    dbs_[id] = *db;
  }

  DataPlatformClient ClientFor(const std::string& base_url, const std::string& ca_file) const {
    return DataPlatformClient({base_url, kAppId, kSecret, ca_file});
  }

  // Runs one pass over `sites` with `platform`, capturing standard output and
  // the standard log; checks that no secret shows in either.
  PassOutput Pass(const std::vector<SiteRow>& sites, const DataPlatformClient& platform, bool scheduled = false) {
    PassOutput got;
    {
      testing::CapturedStdout out;
      testing::CapturedStdLog log;
      testing::RunPass(SiteRunEnv{.clock = &clock_, .platform = &platform}, sites, scheduled);
      got.out = out.Text();
      got.log = log.Text();
    }
    testing::ExpectNoSecrets(got.out, secrets_, "standard output");
    testing::ExpectNoSecrets(got.log, secrets_, "the standard log");
    return got;
  }

  testing::PinnedTimeZone tz_{"UTC"};
  FakeClock clock_{kNow};
  std::map<std::string, std::string> dbs_;
  std::vector<std::string> secrets_ = {kSecret};
};

// The records of each upload at the stand-in since `from`, by host.
std::vector<std::pair<std::string, int>> RecordsByUpload(const PlatformStandIn& standin, size_t from = 0) {
  std::vector<std::pair<std::string, int>> got;
  auto uploads = testing::Uploads(standin);
  for (size_t i = from; i < uploads.size(); ++i) got.emplace_back(uploads[i].dataHost, CountRecords(uploads[i].batch));
  return got;
}

TEST_F(RobustnessTest, DatabaseThatStopsBeforeAPassIsReadAgainWhenItIsBack) {
  auto server = MariaDbServer::Create();
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& priv = **server;
  secrets_.push_back(priv.root_password());
  AddDataSource(priv, "private", {"RB01", "RB02"});
  AddDataSource(*server_, "shared", {"RB03"});
  auto standin = PlatformStandIn::Start();
  ASSERT_TRUE(standin) << standin.error().message;
  const DataPlatformClient platform = ClientFor((*standin)->base_url(), (*standin)->ca_file());
  const std::vector<SiteRow> sites = {
      {"private", {"RB01", "RB02"}, {"RB01", "RB02"}, "RBproject", "RBhostA"},
      {"shared", {"RB03"}, {"RB03"}, "RBproject", "RBhostB"},
  };

  const struct {
    const char* name;
    std::function<std::expected<void, Error>()> before;
    int mistakes;         // one per station of the stopped server
    int private_records;  // 2 stations x 2 rows x 3 values when it answers
  } kPasses[] = {
      {"server up", [] { return std::expected<void, Error>(); }, 0, 12},
      {"server stopped", [&] { return priv.Stop(); }, 2, 0},
      {"server back", [&] { return priv.Start(); }, 0, 12},
  };
  for (const auto& p : kPasses) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(p.before());
    const size_t uploads_before = testing::Uploads(**standin).size();
    PassOutput got = Pass(sites, platform);
    EXPECT_EQ(p.mistakes, CountLinesWith(got.log, "mistake:")) << got.log;
    // Every station is still queried and both sites upload their batch.
    EXPECT_EQ(3, CountLinesWith(got.out, "select time, RoverE as e"));
    EXPECT_EQ(2, CountLinesWith(got.log, "Submitted data:"));
    const std::vector<std::pair<std::string, int>> want = {{"RBhostA", p.private_records}, {"RBhostB", 6}};
    EXPECT_EQ(want, RecordsByUpload(**standin, uploads_before));
  }
}

TEST_F(RobustnessTest, DatabaseThatDiesInTheMiddleOfALargeResultLeavesTheRestOfThePass) {
  auto server = MariaDbServer::Create();
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& priv = **server;
  secrets_.push_back(priv.root_password());
  AddDataSource(priv, "private", {"RB01"});
  AddDataSource(*server_, "shared", {"RB03"});
  // 500,000 rows within the window, without a key so that times may repeat.
  // The station's table is a view that gives the first half at once and
  // then sleeps a millisecond before each row: the server dies while it
  // paces them, with a large part of the result sent and most of the rest
  // to come, however fast or slow the machine.
  constexpr int kBigRows = 500000;
  const std::string& db = dbs_["private"];
  auto made = priv.Execute("CREATE TABLE `" + db +
                           "`.RBBIG_rows (time DATETIME, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE); "
                           "INSERT INTO `" + db +
                           "`.RBBIG_rows SELECT '2022-04-18 11:00:00' + INTERVAL (seq % 3600) SECOND, "
                           "seq / 1000, -seq / 1000, seq / 2000 FROM `" + db + "`.seq_1_to_" +
                           std::to_string(kBigRows) + "; CREATE VIEW `" + db + "`.RBBIG_24h_pro AS SELECT * FROM `" +
                           db + "`.RBBIG_rows WHERE RoverE < " + std::to_string(kBigRows / 2 / 1000) +
                           " OR SLEEP(0.001) = 0");
  ASSERT_TRUE(made) << made.error().message;
  auto standin = PlatformStandIn::Start();
  ASSERT_TRUE(standin) << standin.error().message;
  const DataPlatformClient platform = ClientFor((*standin)->base_url(), (*standin)->ca_file());
  // The start-up list reads the large table first; the scheduled list only the small one.
  const std::vector<SiteRow> sites = {
      {"private", {"RBBIG", "RB01"}, {"RB01"}, "RBproject", "RBhostA"},
      {"shared", {"RB03"}, {"RB03"}, "RBproject", "RBhostB"},
  };

  // Kills the server once its answer to the large query is under way: when
  // it sleeps before a row of the second half.
  std::atomic<bool> killed{false};
  std::jthread killer([&](std::stop_token stop) {
    const std::string probe =
        "SELECT STATE FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE "
        "'select time%RBBIG_24h_pro%'";
    while (!stop.stop_requested()) {
      auto rows = priv.QueryRows(probe);
      if (rows && !rows->empty() && rows->front().front() == "User sleep") {
        killed = priv.Kill().has_value();
        return;
      }
      testing::SleepMillis(2);
    }
  });
  PassOutput got = Pass(sites, platform);
  killer.request_stop();
  killer.join();
  ASSERT_TRUE(killed) << "the server was not killed during the pass";

  // The large query breaks off, the next station cannot connect: two
  // mistakes, both from the first site; the second site is complete.
  EXPECT_EQ(2, CountLinesWith(got.log, "mistake:")) << got.log.substr(0, 2000);
  EXPECT_EQ(3, CountLinesWith(got.out, "select time, RoverE as e"));
  auto uploads = RecordsByUpload(**standin);
  ASSERT_EQ(2u, uploads.size());
  EXPECT_EQ("RBhostA", uploads[0].first);
  EXPECT_LT(uploads[0].second, 3 * kBigRows) << "the whole result arrived before the kill";
  EXPECT_EQ(0, uploads[0].second % 3) << "a row gave only part of its records";
  EXPECT_EQ((std::pair<std::string, int>{"RBhostB", 6}), uploads[1]);
  std::printf("large result: %d of %d rows arrived before the server was killed\n", uploads[0].second / 3, kBigRows);

  ASSERT_TRUE(priv.Start());
  got = Pass(sites, platform, /*scheduled=*/true);
  EXPECT_EQ(0, CountLinesWith(got.log, "mistake:")) << got.log;
  uploads = RecordsByUpload(**standin, 2);
  const std::vector<std::pair<std::string, int>> want = {{"RBhostA", 6}, {"RBhostB", 6}};
  EXPECT_EQ(want, uploads);
}

TEST_F(RobustnessTest, PlatformFaultsEndOnlyTheSiteRunThatMeetsThem) {
  AddDataSource(*server_, "shared", {"RB01", "RB02"});
  const std::vector<SiteRow> sites = {
      {"shared", {"RB01"}, {"RB01"}, "RBproject", "RBhostA"},
      {"shared", {"RB02"}, {"RB02"}, "RBproject", "RBhostB"},
  };
  const std::string garbage_50mb = [] {
    std::string text(50 << 20, 'x');
    for (size_t i = 0; i < text.size(); i += 61) text[i] = static_cast<char>('!' + i % 90);
    text[0] = '<';
    return text;
  }();

  const struct {
    const char* name;
    PlatformStandIn::Options options;
    bool nothing_listening;
    std::function<void(PlatformStandIn&)> setup;
    const char* mistake_has;  // in the one "mistake:" line of each site; null: no mistake
    bool answered;            // the upload got an answer: "op:" and "Submitted data:" follow
    int uploads;              // upload requests the stand-in records (at least)
  } kCases[] = {
      {"nothing listening", {}, true, nullptr, "/common_api/api_access_token/get_access_token", false, 0},
      {"reset after the token", {}, false,
       [](PlatformStandIn& s) { s.SetUploadAnswer(StandInAnswer{.close = true}); },
       "/get_data/batch_add_data_by_outside", false, 2},
      {"upload answer cut off", {}, false,
       [](PlatformStandIn& s) { s.SetUploadAnswer(StandInAnswer{.cut = 5}); }, "mistake:", true, 2},
      {"50 MB of garbage as the upload answer", {}, false,
       [&](PlatformStandIn& s) { s.SetUploadAnswer(StandInAnswer{.body = garbage_50mb}); },
       "/get_data/batch_add_data_by_outside: the answer is larger than 16777216 bytes; it was not read", true, 2},
      {"expired certificate", {.expired = true}, false, nullptr, "/common_api/api_access_token/get_access_token",
       false, 0},
      {"certificate of another host", {.wrong_host = true}, false, nullptr,
       "/common_api/api_access_token/get_access_token", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto standin = PlatformStandIn::Start(c.options);
    ASSERT_TRUE(standin) << standin.error().message;
    if (c.setup) c.setup(**standin);
    const std::string base =
        c.nothing_listening ? "https://127.0.0.1:" + std::to_string(testing::UnusedPort()) : (*standin)->base_url();
    PassOutput got = Pass(sites, ClientFor(base, (*standin)->ca_file()));

    // Both sites ran to their end: queries and batches printed.
    EXPECT_EQ(2, CountLinesWith(got.out, "select time, RoverE as e"));
    EXPECT_EQ(2, CountLinesWith(got.out, "{\"sjbh\":\"RB0"));
    EXPECT_EQ(c.mistake_has ? 2 : 0, CountLinesWith(got.log, "mistake:")) << got.log;
    if (c.mistake_has) {
      EXPECT_EQ(2, CountLinesWith(got.log, c.mistake_has)) << got.log;
    }
    EXPECT_EQ(c.answered ? 2 : 0, CountLinesWith(got.log, "Submitted data:"));
    if (c.answered) {
      // What the broken answers held is not taken for "op" or "message".
      int empty_op = 0;
      for (const auto& line : testing::SplitLines(got.log)) empty_op += line.ends_with(": op:");
      EXPECT_EQ(2, empty_op) << got.log.substr(0, 2000);
      EXPECT_EQ(0, CountLinesWith(got.log, "op:success"));
    }
    const auto uploads = testing::Uploads(**standin);
    EXPECT_GE(static_cast<int>(uploads.size()), c.uploads);
    if (c.uploads == 0) {
      EXPECT_TRUE((*standin)->requests(false).empty());
    }
  }
}

// A start-up pass that waits for the platform's answer does not hold back
// the scheduled pass. The stand-in answers the first upload only once a
// second one has arrived, so the scheduled pass must run, and upload, while
// the start-up pass still waits for its answer.
TEST_F(RobustnessTest, SlowPlatformDoesNotHoldBackTheScheduledPass) {
  // For each awaited event; when all is well each comes within milliseconds.
  constexpr auto kBound = 60s;
  constexpr std::string_view kUploadPath = "/get_data/batch_add_data_by_outside";
  AddDataSource(*server_, "shared", {"RB01"});
  const std::vector<SiteRow> sites = {{"shared", {"RB01"}, {"RB01"}, "RBproject", "RBhostA"}};
  auto standin = PlatformStandIn::Start();
  ASSERT_TRUE(standin) << standin.error().message;
  (*standin)->SetUploadAnswer(StandInAnswer{.hold_until_uploads = 2});
  const DataPlatformClient platform = ClientFor((*standin)->base_url(), (*standin)->ca_file());

  clock_.Set(kNow - 1s);
  PassOutput got;
  std::atomic<bool> startup_done{false}, scheduled_done{false};
  std::atomic<bool> startup_waited{false};  // the start-up pass was running when the scheduled one began
  {
    testing::CapturedStdout out;
    testing::CapturedStdLog log;
    const SiteRunEnv env{.clock = &clock_, .platform = &platform};
    CronScheduler cron(date::locate_zone("UTC"), clock_);
    auto entry = cron.AddFunc(kPassSchedule, [&] {
      startup_waited = !startup_done;
      testing::RunPass(env, sites, /*scheduled=*/true);
      scheduled_done = true;
    });
    ASSERT_TRUE(entry);
    ASSERT_TRUE(cron.Start());
    std::jthread startup([&] {
      testing::RunPass(env, sites, /*scheduled=*/false);
      startup_done = true;
    });

    // The start-up pass's upload is held at the stand-in while 12:00 comes.
    ASSERT_TRUE((*standin)->WaitForRequests(kUploadPath, 1, kBound)) << "the start-up pass did not upload";
    ASSERT_TRUE(clock_.WaitForSleepers(1, kBound)) << "the scheduler does not wait for 12:00";
    clock_.Advance(1s);
    ASSERT_TRUE((*standin)->WaitForRequests(kUploadPath, 2, kBound))
        << "the scheduled pass did not upload while the start-up pass waited for its answer: it waited for "
           "the slow one, or the passes ran one after the other";
    startup.join();
    const auto waited_from = std::chrono::steady_clock::now();
    while (!scheduled_done && std::chrono::steady_clock::now() - waited_from < kBound) testing::SleepMillis(10);
    EXPECT_TRUE(scheduled_done);
    EXPECT_TRUE(startup_waited) << "the start-up pass did not wait for the answer to its upload";
    EXPECT_EQ(kNow + 12h, cron.NextRun(*entry));
    cron.Stop();
    got.out = out.Text();
    got.log = log.Text();
  }

  // Both passes completed, their lines whole: two queries, two batches.
  EXPECT_EQ(0, CountLinesWith(got.log, "mistake:")) << got.log;
  EXPECT_EQ(2, CountLinesWith(got.log, "op:success"));
  const auto lines = testing::SplitLines(got.out);
  ASSERT_EQ(4u, lines.size()) << got.out;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("select time, RoverE as e") || line.starts_with("[{\"sjbh\":\"RB01-e\"")) << line;
  }
  testing::ExpectNoSecrets(got.out + got.log, secrets_, "standard output or the log");
}

// The real binary in a directory of its own, with the data sources of the
// built-in site table in one database and the platform in the environment.
class ServiceRobustnessTest : public RobustnessTest {
 protected:
  ServiceRobustnessTest() : RobustnessTest("robust") {}
  void SetUp() override {
    RobustnessTest::SetUp();
    if (HasFatalFailure()) return;
    std::string sql;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (const auto& site : BuiltInSites()) {
      sql += testing::StationTablesSql(db_, site.scheduledStations);
      for (const auto& s : site.scheduledStations) sql += testing::StationRowsSql(db_, s, now - 1h, 2) + ";";
    }
    ASSERT_TRUE(server_->Execute(sql));
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
  }

  std::string DataSourceConfig() const {
    std::string json = "{\"datasource\":[";
    for (const auto& site : BuiltInSites()) {
      if (json.back() != '[') json += ",";
      json += "{\"id\":\"" + site.datasource + "\",\"connstring\":\"" + server_->Dsn(db_, "parseTime=true") + "\"}";
    }
    return json + "]}";
  }

  // Starts the binary in `dir` (made accessible to every user) with the
  // platform settings in the environment, at a time when a run that the
  // test ends within `lasts` meets no scheduled pass (the service runs in
  // UTC: 00:00 and 12:00 UTC).
  std::optional<testing::ServiceProcess> StartService(const testing::TempDir& dir,
                                                      std::vector<std::string> args, std::chrono::seconds lasts,
                                                      std::optional<uid_t> uid = std::nullopt,
                                                      std::map<std::string, std::string> env = {}) {
    testing::StayClearOfPassTimes("UTC", lasts);
    chmod(dir.path().c_str(), 0777);
    const std::string ca = dir.Write("ca.pem", testing::ReadWholeFile(standin_->ca_file()));
    env.insert({{"DATA_PLATFORM_API_BASE", standin_->base_url()},
                {"DATA_PLATFORM_APP_ID", kAppId},
                {"DATA_PLATFORM_APP_SECRET", kSecret},
                {"DATA_PLATFORM_CA_FILE", ca},
                {"TZ", "UTC"}});
    return testing::ServiceProcess::Start(dir.path(), {.args = std::move(args), .env = std::move(env), .uid = uid});
  }

  void ExpectNoSecretsFrom(testing::ServiceProcess& service, const std::string& log) {
    testing::ExpectNoSecrets(service.Stdout(), secrets_, "standard output");
    testing::ExpectNoSecrets(service.Stderr(), secrets_, "standard error");
    testing::ExpectNoSecrets(log, secrets_, "the log file");
  }
};

TEST_F(ServiceRobustnessTest, FullLogDeviceDoesNotStopThePasses) {
  testing::TempDir dir;
  dir.Write("datasource.config.json", DataSourceConfig());
  auto service = StartService(dir, {"-log", "/dev/full"}, kStartupPassBound + 30s);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->WaitFor([&] { return testing::Uploads(*standin_).size() >= 3; }, kStartupPassBound))
      << service->Stderr();
  testing::SleepMillis(300);
  EXPECT_TRUE(service->Running()) << "ended with status " << service->status().value_or(-1);
  const std::vector<std::pair<std::string, int>> want = {
      {"ARDprojectHost", 24}, {"QENprojectHost", 18}, {"TORprojectHost", 18}};
  EXPECT_EQ(want, RecordsByUpload(*standin_));
  EXPECT_EQ(10, CountLinesWith(service->Stdout(), "select time, RoverE as e"));
  ExpectNoSecretsFrom(*service, "");
}

// What a configuration file holds in each case; the service must start
// whatever it finds.
enum class Content {
  kEmpty, kDirectory, kUnreadable, kNotJson, kDeepBroken, kDeepValid, kLarge,
  kBrokenNextToSecret,  // a missing comma or colon right after the password or the application secret
  kEndless,             // a link to /dev/zero
};

TEST_F(ServiceRobustnessTest, UnusableConfigurationFilesGiveClearErrorsAndTheServiceStarts) {
  const std::string good_datasources = DataSourceConfig();
  const std::string deep(100000, '[');
  const std::string deep_valid = deep + std::string(100000, ']');
  const std::string padding(50 << 20, 'p');
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    const char* file;
    Content content;
    bool loads;  // the file is read as it is
  } kCases[] = {
      {"empty application configuration", "websrv.config.json", Content::kEmpty, false},
      {"application configuration is a directory", "websrv.config.json", Content::kDirectory, false},
      {"unreadable application configuration", "websrv.config.json", Content::kUnreadable, false},
      {"application configuration not JSON", "websrv.config.json", Content::kNotJson, false},
      {"application configuration nested 100,000 deep, unclosed", "websrv.config.json", Content::kDeepBroken, false},
      {"application configuration nested 100,000 deep", "websrv.config.json", Content::kDeepValid, true},
      {"application configuration of 50 MB", "websrv.config.json", Content::kLarge, false},
      {"empty data source configuration", "datasource.config.json", Content::kEmpty, false},
      {"data source configuration is a directory", "datasource.config.json", Content::kDirectory, false},
      {"unreadable data source configuration", "datasource.config.json", Content::kUnreadable, false},
      {"data source configuration not JSON", "datasource.config.json", Content::kNotJson, false},
      {"data source configuration nested 100,000 deep, unclosed", "datasource.config.json", Content::kDeepBroken,
       false},
      {"data source configuration nested 100,000 deep", "datasource.config.json", Content::kDeepValid, true},
      {"data source configuration of 50 MB", "datasource.config.json", Content::kLarge, false},
      {"application configuration with a missing colon after the secret", "websrv.config.json",
       Content::kBrokenNextToSecret, false},
      {"application configuration that never ends", "websrv.config.json", Content::kEndless, false},
      {"data source configuration with a missing comma after the password", "datasource.config.json",
       Content::kBrokenNextToSecret, false},
      {"data source configuration that never ends", "datasource.config.json", Content::kEndless, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool app = std::string_view(c.file) == "websrv.config.json";
    // Permission bits do not hold back root: that case runs as nobody, in a
    // directory below /tmp, which every user can reach (TMPDIR may not be).
    std::optional<uid_t> uid;
    if (c.content == Content::kUnreadable && root) uid = 65534;
    testing::TempDir dir(uid ? "/tmp" : "");
    if (app) dir.Write("datasource.config.json", good_datasources);
    // A valid document carries what the service needs beside its bulk.
    const std::string body = app ? "{\"note\":\"robustness\"" : good_datasources.substr(0, good_datasources.size() - 1);
    std::string path = dir.path() + "/" + c.file;
    switch (c.content) {
      case Content::kEmpty:
        dir.Write(c.file, "");
        break;
      case Content::kDirectory:
        std::filesystem::create_directory(path);
        break;
      case Content::kUnreadable:
        dir.Write(c.file, body + "}");
        chmod(path.c_str(), 0);
        break;
      case Content::kNotJson:
        dir.Write(c.file, "<html>502 Bad Gateway</html>\n");
        break;
      case Content::kDeepBroken:
        dir.Write(c.file, deep);
        break;
      case Content::kDeepValid:
        dir.Write(c.file, body + ",\"deep\":" + deep_valid + "}");
        break;
      case Content::kLarge:
        dir.Write(c.file, body + ",\"padding\":\"" + padding + "\"}");
        break;
      case Content::kBrokenNextToSecret:
        dir.Write(c.file, app ? "{\"dataPlatform\":{\"appSecret\" \"" + std::string(kSecret) + "\"}}"
                              : "{\"datasource\":[{\"id\":\"pellagrove\",\"connstring\":\"" +
                                    server_->Dsn(db_, "parseTime=true") + "\"\n\"drivername\":\"mysql\"}]}");
        break;
      case Content::kEndless:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    }
    const size_t uploads_before = testing::Uploads(*standin_).size();
    auto service = StartService(dir, {"-log", "service.log"}, kStartupPassBound + 30s, uid);
    ASSERT_TRUE(service);
    const std::string log_path = dir.path() + "/service.log";
    // The start-up pass is over when each of the three sites has uploaded or
    // logged why it could not read its database.
    auto pass_done = [&] {
      const std::string log = testing::ReadWholeFile(log_path);
      return CountLinesWith(log, "Submitted data:") + CountLinesWith(log, "对应的配置不完整") >= 3;
    };
    EXPECT_TRUE(service->WaitFor(pass_done, kStartupPassBound)) << service->Stderr();
    testing::SleepMillis(200);
    EXPECT_TRUE(service->Running()) << "ended with status " << service->status().value_or(-1) << "\n"
                                    << service->Stderr().substr(0, 2000);
    const std::string err = service->Stderr();
    const std::string log = testing::ReadWholeFile(log_path);
    if (c.loads) {
      EXPECT_EQ(3u, testing::Uploads(*standin_).size() - uploads_before) << log.substr(0, 2000);
    } else {
      if (app) {
        // The standard error names the file and says what is wrong with it;
        // the platform settings come from the environment, so all three
        // sites upload.
        EXPECT_NE(err.find(std::string("加载配置文件[") + c.file + "]出现异常:"), std::string::npos)
            << err.substr(0, 2000);
        EXPECT_EQ(3u, testing::Uploads(*standin_).size() - uploads_before) << log.substr(0, 2000);
      } else {
        // Standard error says why the file could not be used; each site run
        // then says it has no data source.
        EXPECT_NE(err.find("[err]加载数据源配置文件出现异常:"), std::string::npos) << err.substr(0, 2000);
        EXPECT_EQ(3, CountLinesWith(log, "对应的配置不完整, 连接字符串为空")) << log.substr(0, 2000);
      }
    }
    EXPECT_LT(err.size(), 4096u) << "standard error repeats the file: " << err.substr(0, 300);
    ExpectNoSecretsFrom(*service, log);
  }
}

// The peak resident memory of process `pid` in KiB (VmHWM), 0 when unknown.
long PeakResidentKb(pid_t pid) {
  const std::string status = testing::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// One expected log message: a regular expression, or the exact text for a
// message of tens of kilobytes, which std::regex would match with a
// recursion per character, deeper than the stack of a sanitizer build.
struct LogMessage {
  LogMessage(std::string re) : pattern(std::move(re)) {}
  LogMessage(const char* re) : pattern(re) {}
  static LogMessage Exactly(std::string text) {
    LogMessage m("");
    m.exact = std::move(text);
    return m;
  }
  bool Matches(const std::string& message) const {
    return exact ? message == *exact : std::regex_match(message, std::regex(pattern));
  }
  std::string Show() const { return exact ? "exactly " + exact->substr(0, 300) : pattern; }

  std::string pattern;
  std::optional<std::string> exact;
};

// A platform that misbehaves in every way seen in the field costs the real
// service a bounded time and bounded memory per site run, and the log says
// what happened in one line per entry, in the service's own words.
TEST_F(ServiceRobustnessTest, MisbehavingPlatformCostsBoundedTimeAndMemory) {
  constexpr auto kRunBound = 90s;
  const std::string token_url = standin_->base_url() + "/common_api/api_access_token/get_access_token";
  const std::string upload_url = standin_->base_url() + "/get_data/batch_add_data_by_outside";
  auto nested = [](const std::string& key, int levels) {
    return "{\"" + key + "\":" + std::string(levels, '[') + "\"x\"" + std::string(levels, ']') + "}";
  };
  const std::string submitted = "Submitted data:\\[\\{\"sjbh\":\"JY03-e\".*";
  const struct {
    const char* name;
    StandInAnswer token, upload;
    std::vector<LogMessage> log;  // the messages, in order
  } kCases[] = {
      {"silent after the token request", {.silent = true}, {},
       {"mistake:POST " + token_url + ": Operation timed out after [0-9]+ milliseconds with 0 bytes received"}},
      {"token answer one byte a second", {.body = nested("result", 30), .drip_seconds = 1}, {},
       // The status line came: the part that arrived is read (no token in it)
       // and the upload goes ahead with an empty token, as for any broken answer.
       {"mistake:POST " + token_url +
            ": Operation timed out after [0-9]+ milliseconds with [0-9]+ out of [0-9]+ bytes received",
        "op:success", "message:ok", submitted}},
      {"silent after the upload", {}, {.silent = true},
       {"mistake:POST " + upload_url + ": Operation too slow\\. Less than 1 bytes/sec transferred the last 2 seconds"}},
      {"endless token answer", {.endless = true}, {},
       {"mistake:POST " + token_url + ": the answer is larger than 1048576 bytes; it was not read", "op:success",
        "message:ok", submitted}},
      {"endless upload answer", {}, {.endless = true},
       {"mistake:POST " + upload_url + ": the answer is larger than 16777216 bytes; it was not read", "op:",
        "message:", submitted}},
      {"token nested 20,000 deep", {.body = nested("result", 20000)}, {}, {"mistake:invalid access token"}},
      // Its compact text, 40,003 bytes, takes the line's 4 KiB and says what is left.
      {"op nested 20,000 deep", {}, {.body = nested("op", 20000)},
       {LogMessage::Exactly("op:" + std::string(4096, '[') + "… (35907 bytes more)"), "message:", submitted}},
      {"413 from a proxy", {}, {.body = "<html>413 Request Entity Too Large</html>", .status = 413},
       {"op:", "message:", "mistake:POST " + upload_url + ": HTTP 413"}},
      {"forged entry in op", {}, {.body = "{\"op\":\"ok\\n2026/12/16 12:00:03 transmission.cpp:1: mistake:forged\\u001b[2J\"}"},
       {"op:ok\\\\n2026/12/16 12:00:03 transmission\\.cpp:1: mistake:forged\\\\u001b\\[2J", "message:", submitted}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->SetTokenAnswer(c.token);
    standin_->SetUploadAnswer(c.upload);
    testing::TempDir dir;
    dir.Write("datasource.config.json", DataSourceConfig());
    dir.Write("websrv.config.json",
              R"({"dataPlatform":{"connectTimeoutSeconds":2,"lowSpeedSeconds":2,"tokenTimeoutSeconds":3},)"
              R"("sites":[{"datasource":"pellagrove","stations":["JY03"],)"
              R"("platformDatabase":"ARDproject","platformHost":"ARDprojectHost"}]})");
    // Any wait for a clear time comes before the run is timed.
    testing::StayClearOfPassTimes("UTC", kRunBound + 30s);
    const auto began = std::chrono::steady_clock::now();
    auto service = StartService(dir, {"-log", "service.log"}, kRunBound + 30s);
    ASSERT_TRUE(service);
    const std::string log_path = dir.path() + "/service.log";
    auto lines = [&] { return testing::LogLines(testing::ReadWholeFile(log_path)); };
    EXPECT_TRUE(service->WaitFor([&] { return lines().size() >= c.log.size(); }, kRunBound)) << service->Stderr();
    const auto took = std::chrono::steady_clock::now() - began;
    const long peak_kb = PeakResidentKb(service->pid());
    testing::SleepMillis(300);
    EXPECT_TRUE(service->Running()) << "ended with status " << service->status().value_or(-1);
    EXPECT_LT(took, 45s) << "the site run was not bounded by the time limits of 2-3 s";
    EXPECT_LT(peak_kb, 256 * 1024) << "peak resident memory of the service";
    const auto got = lines();
    ASSERT_EQ(c.log.size(), got.size()) << testing::ReadWholeFile(log_path).substr(0, 3000);
    static const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} transmission\.cpp:\d+: )");
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(std::regex_search(got[i], kHeader)) << got[i].substr(0, 300);
      const std::string message = std::regex_replace(got[i], kHeader, "", std::regex_constants::format_first_only);
      EXPECT_TRUE(c.log[i].Matches(message)) << message.substr(0, 300) << "\nwant " << c.log[i].Show();
    }
    ExpectNoSecretsFrom(*service, testing::ReadWholeFile(log_path));
  }
  standin_->ResetAnswers();
}

// A database that stops answering in the middle of a pass (SIGSTOP: its
// connections stay open, nothing comes back) costs each station at most its
// read or connect time-out; the run then uploads what it read, and the
// service goes on.
TEST_F(ServiceRobustnessTest, DatabaseThatStopsAnsweringMidQueryCostsOnlyItsTimeOuts) {
  auto server = MariaDbServer::Create();
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& priv = **server;
  secrets_.push_back(priv.root_password());
  auto db = priv.CreateDatabase("stall");
  ASSERT_TRUE(db) << db.error().message;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The first station's result breaks off in the middle: its table is a
  // view that gives the first rows at once and then one row every half
  // millisecond or so (the server sleeps before each), and the server stops
  // while it paces them, once the first rows are sent. A server that sends
  // as fast as it can might be done before the test sees the query begin.
  constexpr int kRows = 40000, kUnpaced = 2000;
  const std::string paced = "`" + *db + "`.ST01_paced";
  ASSERT_TRUE(priv.Execute(testing::StationTablesSql(*db, {"ST01", "ST02"}) +
                           testing::StationRowsSql(*db, "ST01", now - 11h, kRows) + ";" +
                           testing::StationRowsSql(*db, "ST02", now - 1h, 2) + "; RENAME TABLE `" + *db +
                           "`.ST01_24h_pro TO " + paced + "; CREATE VIEW `" + *db +
                           "`.ST01_24h_pro AS SELECT * FROM " + paced + " WHERE RoverE < " +
                           std::to_string(kUnpaced) + " OR SLEEP(0.0005) = 0"));

  testing::TempDir dir;
  dir.Write("datasource.config.json", "{\"datasource\":[{\"id\":\"stall\",\"connstring\":\"" +
                                          priv.Dsn(*db, "parseTime=true&timeout=3s&readTimeout=3s") + "\"}]}");
  dir.Write("websrv.config.json", R"({"sites":[{"datasource":"stall","stations":["ST01","ST02"],)"
                                  R"("platformDatabase":"STproject","platformHost":"SThost"}]})");
  constexpr auto kRunBound = 120s;  // from the stop to the end of the site run
  auto service = StartService(dir, {"-log", "service.log"}, kStartupPassBound + kRunBound + 30s);
  ASSERT_TRUE(service);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{priv.pid()};
  // The rows come in time order: while the server sleeps before a row, the
  // first ones (tens of kilobytes) are on their way to the service.
  const std::string probe =
      "SELECT STATE FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE "
      "'select time%ST01_24h_pro%'";
  auto pacing = [&] {
    auto rows = priv.QueryRows(probe);
    return rows && !rows->empty() && rows->front().front() == "User sleep";
  };
  ASSERT_TRUE(service->WaitFor(pacing, kStartupPassBound)) << service->Stderr();
  ASSERT_EQ(0, kill(priv.pid(), SIGSTOP));
  const auto stopped = std::chrono::steady_clock::now();

  const std::string log_path = dir.path() + "/service.log";
  auto run_done = [&] { return CountLinesWith(testing::ReadWholeFile(log_path), "Submitted data:") == 1; };
  EXPECT_TRUE(service->WaitFor(run_done, kRunBound)) << testing::ReadWholeFile(log_path);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, 60s) << "two time-outs of 3 s should end the run";
  EXPECT_TRUE(service->Running());
  kill(priv.pid(), SIGCONT);

  const auto lines = testing::LogLines(testing::ReadWholeFile(log_path));
  ASSERT_EQ(5u, lines.size()) << testing::ReadWholeFile(log_path);
  // One line per station, each the client's own words on the lost server.
  for (size_t i : {0, 1}) {
    EXPECT_NE(std::string::npos, lines[i].find("mistake:Error 2013 (HY000): Lost connection to server")) << lines[i];
  }
  EXPECT_NE(std::string::npos, lines[2].find("op:success"));
  // The upload holds the rows of ST01 that arrived before the stop, and none of ST02.
  const auto uploads = testing::Uploads(*standin_);
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ(std::string::npos, uploads[0].batch.find("ST02-e"));
  const int st01_rows = CountRecords(uploads[0].batch) / 3;
  EXPECT_GT(st01_rows, 0) << "the rows that arrived before the stop are uploaded";
  EXPECT_LT(st01_rows, kRows) << "the whole result arrived before the stop";
  ExpectNoSecretsFrom(*service, testing::ReadWholeFile(log_path));
}

// Under systemd the service says when it runs (READY=1, once the start-up
// pass is done and the schedule runs) and what it did last (STATUS=), over
// the socket that NOTIFY_SOCKET names.
TEST_F(ServiceRobustnessTest, SystemdHearsReadyAndTheStatusLine) {
  testing::TempDir dir;
  dir.Write("datasource.config.json", DataSourceConfig());
  dir.Write("websrv.config.json", R"({"sites":[{"datasource":"pellagrove","stations":["JY03"],)"
                                  R"("platformDatabase":"ARDproject","platformHost":"ARDprojectHost"}]})");
  const std::string path = dir.path() + "/notify.sock";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << std::strerror(errno);
  chmod(path.c_str(), 0777);

  auto service = StartService(dir, {"-log", "service.log"}, 90s, std::nullopt, {{"NOTIFY_SOCKET", path}});
  ASSERT_TRUE(service);
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         (messages.empty() || messages.back().find("READY=1") == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
  }
  ASSERT_FALSE(messages.empty()) << service->Stderr();
  // After the start-up run, a status; then readiness with the next pass.
  // The machine's clock is not pinned here: the next pass is today's 12:00,
  // or tomorrow's 00:00, which the line gives with its date.
  EXPECT_EQ(messages.front(), "STATUS=start-up pass: 1 of 1 sites delivered; owed: none");
  EXPECT_THAT(messages.back(),
              ::testing::ContainsRegex("^READY=1\nSTATUS=start-up pass: 1 of 1 sites delivered; "
                                       "next pass ([0-9]{4}-[0-9]{2}-[0-9]{2} )?(00|12):00; owed: none$"));
  EXPECT_TRUE(service->Running());
}

// Stopped by systemd (SIGTERM), the service says so, ends with status 0 and
// leaves no planned retry in its state, since no process will make it; on
// SIGHUP (logrotate moved the log away) it writes on in a new file of the
// same name.
TEST_F(ServiceRobustnessTest, SigtermLeavesNoPlannedRetryAndSighupReopensTheLog) {
  testing::TempDir dir;
  dir.Write("datasource.config.json", DataSourceConfig());
  dir.Write("websrv.config.json", R"({"sites":[{"datasource":"pellagrove","stations":["JY03"],)"
                                  R"("platformDatabase":"ARDproject","platformHost":"ARDprojectHost"}]})");
  standin_->SetUploadAnswer({.status = 503});
  auto service = StartService(dir, {"-log", "service.log"}, 90s);
  ASSERT_TRUE(service);
  const std::string state_path = dir.path() + "/websrv.state.json";
  auto retry_planned = [&] {
    auto state = DeliveryState::Load(state_path);
    if (!state) return false;
    auto st = state->Find({"pellagrove", "ARDproject", "JY03"});
    return st && st->retryAt.has_value();
  };
  ASSERT_TRUE(service->WaitFor(retry_planned, 60s)) << service->Stderr();

  ASSERT_EQ(0, ::rename((dir.path() + "/service.log").c_str(), (dir.path() + "/service.log.1").c_str()));
  ASSERT_EQ(0, ::kill(service->pid(), SIGHUP));
  ASSERT_TRUE(service->WaitFor([&] { return ::access((dir.path() + "/service.log").c_str(), F_OK) == 0; }, 30s))
      << "SIGHUP should open the log file again";
  EXPECT_TRUE(service->Running()) << "SIGHUP must not end the service";

  ASSERT_EQ(0, ::kill(service->pid(), SIGTERM));
  EXPECT_TRUE(service->WaitFor([] { return false; }, 30s) || !service->Running());
  ASSERT_FALSE(service->Running());
  ASSERT_TRUE(service->status().has_value());
  EXPECT_TRUE(WIFEXITED(*service->status()) && WEXITSTATUS(*service->status()) == 0) << *service->status();
  EXPECT_EQ(1, testing::CountLinesWith(testing::ReadWholeFile(dir.path() + "/service.log"),
                                       "service: stopping on SIGTERM"));
  EXPECT_THAT(testing::ReadWholeFile(dir.path() + "/service.log.1"), ::testing::HasSubstr(": service: websrv "));
  EXPECT_FALSE(retry_planned()) << testing::ReadWholeFile(state_path);
}

}  // namespace
}  // namespace websrv
