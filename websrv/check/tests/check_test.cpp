// websrv-check: the verdict of a pass, and the program against a real database
// and the stand-in.
#include "websrv/check/check_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/run/late_rows.h"
#include "websrv/delivery/resend_requests.h"
#include "websrv/service/instance_lock.h"

extern char** environ;

namespace websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using websrv::testing::StandInAnswer;

const char kSecret[] = "5ec7e7a11ce0b0b0c0ffee0123456789";
const char kWrongPassword[] = "Wr0ng-Passw0rd-7q";
const char kTokenPath[] = "/common_api/api_access_token/get_access_token";
const char kUploadPath[] = "/get_data/batch_add_data_by_outside";

// ---- The verdict on the site runs of a real pass ----

// A site run that went as it should: every station read, upload answered 200.
SiteRunResult DeliveredRun(const std::string& site) {
  SiteRunResult r;
  r.site = site;
  r.stations = {StationOutcome{.station = "JY03", .rows = 2}, StationOutcome{.station = "JY05", .rows = 1}};
  r.records = 9;
  r.batchBytes = 612;
  r.token = {.made = true, .status = 200};
  r.tokenReceived = true;
  r.upload = {.made = true, .status = 200};
  r.op = "success";
  r.message = "ok";
  return r;
}

TEST(OnceVerdictTest, OnlyAWholeReadAndA2xxUploadAreFine) {
  const std::string url = "https://platform.example/get_data/batch_add_data_by_outside";
  const struct {
    const char* name;
    std::function<void(SiteRunResult&)> change;
    std::string line;  // the site's line of the report, after the padded name
  } kCases[] = {
      {"delivered", [](SiteRunResult&) {},
       "delivered: 1 run, 3 rows, 9 records, 612 bytes; HTTP 200, op \"success\", message \"ok\""},
      {"413 from a proxy",
       [](SiteRunResult& r) {
         r.upload.status = 413;
         r.op = r.message = "";
       },
       "FAILED: upload refused: HTTP 413; 1 run, 3 rows read, 0 records (0 bytes) delivered"},
      {"500 with the platform's words",
       [](SiteRunResult& r) {
         r.upload.status = 500;
         r.message = "数据库写入失败";
       },
       "FAILED: upload refused: HTTP 500, message \"数据库写入失败\"; 1 run, 3 rows read, 0 records (0 bytes) delivered"},
      {"refused token, refused upload",
       [](SiteRunResult& r) {
         r.token.status = 401;
         r.tokenReceived = false;
         r.upload.status = 401;
         r.message = "not logged in";
       },
       "FAILED: upload refused: HTTP 401, message \"not logged in\" (the token request gave no token, HTTP 401); 1 "
       "run, 3 rows read, 0 records (0 bytes) delivered"},
      {"every query failed, {} uploaded",
       [](SiteRunResult& r) {
         r.stations[0].error = "Error 1146 (42S02): Table 'd.JY03_24h_pro' doesn't exist";
         r.stations[1].error = "Error 2013 (HY000): Lost connection to server during query";
         r.stations[0].rows = r.stations[1].rows = 0;
         r.records = 0;
         r.batchBytes = 2;
       },
       "FAILED: station JY03: query failed: Error 1146 (42S02): Table 'd.JY03_24h_pro' doesn't exist; station JY05: "
       "query failed: Error 2013 (HY000): Lost connection to server during query; 1 run, 0 rows read, 0 records (2 "
       "bytes) delivered"},
      {"token request timed out",
       [](SiteRunResult& r) {
         r.token = {.made = true, .error = "POST https://p/x: Operation timed out after 120001 milliseconds"};
         r.upload = {};
       },
       "FAILED: access token: POST https://p/x: Operation timed out after 120001 milliseconds; 1 run, 3 rows read, 0 "
       "records (0 bytes) delivered"},
      {"upload without an answer",
       [](SiteRunResult& r) { r.upload = {.made = true, .error = "POST https://p/y: Connection reset by peer"}; },
       "FAILED: upload: POST https://p/y: Connection reset by peer; 1 run, 3 rows read, 0 records (0 bytes) delivered"},
      {"database not opened",
       [](SiteRunResult& r) {
         r = SiteRunResult{};
         r.site = "quinmere";
         r.openError = "[quinmere]对应的配置不完整, 连接字符串为空";
       },
       "FAILED: database: [quinmere]对应的配置不完整, 连接字符串为空; 1 run, 0 rows read, 0 records (0 bytes) "
       "delivered"},
      {"forged line in the message",
       [](SiteRunResult& r) {
         r.upload.status = 502;
         r.message = "x\n2026/12/15 12:00:03 transmission.cpp:1: op:success\x1b[0m";
       },
       "FAILED: upload refused: HTTP 502, message \"x\\n2026/12/15 12:00:03 transmission.cpp:1: "
       "op:success\\u001b[0m\"; 1 run, 3 rows read, 0 records (0 bytes) delivered"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SiteRunResult run = DeliveredRun("quinmere");
    c.change(run);
    const bool fine = std::string_view(c.name) == "delivered";
    EXPECT_EQ(run.Delivered(), fine);
    const OnceReport report{
        .logFile = "cServer.log",
        .timeZone = "UTC (TZ=UTC)",
        .sites = OnceSitesOf({{RunKind::kStartup, DeliveredRun("pellagrove")}, {RunKind::kStartup, run}})};
    const std::string text = OnceText(report);
    EXPECT_THAT(text, HasSubstr("\n  quinmere    " + c.line + "\n"));
    EXPECT_THAT(text, HasSubstr(fine ? "result: OK, the data of all 2 sites was delivered\n"
                                     : "result: FAILED, 1 of 2 sites did not deliver their data: quinmere\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "one line per site: " << text;

    auto doc = NewSVFromBytes(OnceJson(report));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->StringByPath("ok", ""), fine ? "true" : "false");
    EXPECT_EQ(doc->StringByPath("sites.1.delivered", ""), fine ? "true" : "false");
    EXPECT_EQ(doc->StringByPath("sites.1.uploadStatus", ""), std::to_string(run.upload.status));
    EXPECT_EQ(doc->StringByPath("sites.0.delivered", ""), "true");
  }
}

// A pass that caught up and sent late rows before its window: the site's
// line counts every run, and any run that did not deliver fails the site,
// named as the log's summary names it.
TEST(OnceVerdictTest, EveryRunOfThePassCounts) {
  // A run over one station with `rows` rows, uploaded with `status`; no
  // rows and no status: nothing to send.
  auto run = [](const char* start, const char* end, std::int64_t rows, long status, std::size_t bytes) {
    SiteRunResult r = DeliveredRun("pellagrove");
    r.windowStart = start;
    r.windowEnd = end;
    r.stations = {StationOutcome{.station = "JY03", .rows = rows}};
    r.records = 3 * rows;
    r.batchBytes = bytes;
    if (status == 0) {
      r = SiteRunResult{.site = "pellagrove", .windowStart = start, .windowEnd = end,
                        .stations = {StationOutcome{.station = "JY03"}}, .skippedEmpty = true};
    } else if (status != 200) {
      r.upload.status = status;
      r.op = r.message = "";
    }
    return r;
  };
  const SiteRunResult empty_slice = run("2026-12-15 02:00:00", "2026-12-15 13:59:59.999999", 0, 0, 0);
  const SiteRunResult slice = run("2026-12-15 14:00:00", "2026-12-16 01:59:59.999999", 1, 200, 190);
  const SiteRunResult late = run("2026-12-15 01:00:00", "2026-12-15 01:14:59.999999", 1, 200, 188);
  // The bug this guards against: the window had nothing new, and the pass's
  // line said "0 records".
  const SiteRunResult window = run("2026-12-16 02:00:00", "2026-12-16 15:00:00", 0, 200, 2);
  const struct {
    const char* name;
    std::vector<PassRun> runs;
    std::string line;
    int records;
  } kCases[] = {
      {"catch-up, late rows and the window",
       {{RunKind::kCatchUp, empty_slice}, {RunKind::kCatchUp, slice}, {RunKind::kLateRows, late},
        {RunKind::kStartup, window}},
       "delivered: 4 runs (2 catch-up, 1 late rows, 1 start-up), 2 rows, 6 records, 380 bytes; HTTP 200, op "
       "\"success\", message \"ok\"",
       6},
      {"a slice the platform did not take",
       {{RunKind::kCatchUp, run("2026-12-15 14:00:00", "2026-12-16 01:59:59.999999", 1, 503, 190)},
        {RunKind::kStartup, window}},
       "FAILED: catch-up 2026-12-15 14:00:00..2026-12-16 01:59:59.999999: upload refused: HTTP 503; 2 runs (1 "
       "catch-up, 1 start-up), 1 row read, 0 records (2 bytes) delivered",
       0},
      {"the platform away for every run: said once",
       {{RunKind::kCatchUp, run("2026-12-15 14:00:00", "2026-12-16 01:59:59.999999", 1, 503, 190)},
        {RunKind::kStartup, run("2026-12-16 02:00:00", "2026-12-16 15:00:00", 2, 503, 363)}},
       "FAILED: upload refused: HTTP 503; 2 runs (1 catch-up, 1 start-up), 3 rows read, 0 records (0 bytes) delivered",
       0},
      {"late rows refused, the window refused too",
       {{RunKind::kLateRows, run("2026-12-15 01:00:00", "2026-12-15 01:14:59.999999", 1, 400, 188)},
        {RunKind::kStartup, run("2026-12-16 02:00:00", "2026-12-16 15:00:00", 2, 413, 363)}},
       "FAILED: upload refused: HTTP 413; late rows 2026-12-15 01:00:00..01:14:59.999999: upload refused: HTTP 400; 2 "
       "runs (1 late rows, 1 start-up), 3 rows read, 0 records (0 bytes) delivered",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<PassRun> runs = c.runs;
    runs.push_back({RunKind::kStartup, DeliveredRun("quinmere")});
    const OnceReport report{.logFile = "cServer.log", .timeZone = "UTC (TZ=UTC)", .sites = OnceSitesOf(runs)};
    ASSERT_EQ(report.sites.size(), 2u);
    EXPECT_EQ(report.sites[0].runs.size(), c.runs.size());
    const bool fine = c.line.starts_with("delivered");
    const std::string text = OnceText(report);
    EXPECT_THAT(text, HasSubstr("\n  pellagrove  " + c.line + "\n"));
    EXPECT_THAT(text, HasSubstr(fine ? "result: OK"
                                     : "result: FAILED, 1 of 2 sites did not deliver their data: pellagrove\n"));

    auto doc = NewSVFromBytes(OnceJson(report));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->StringByPath("sites.0.delivered", ""), fine ? "true" : "false");
    EXPECT_EQ(doc->StringByPath("sites.0.runCount", ""), std::to_string(c.runs.size()));
    EXPECT_EQ(doc->StringByPath("sites.0.records", ""), std::to_string(c.records));
    EXPECT_EQ(doc->StringByPath("sites.0.runs.0.kind", ""),
              c.runs[0].kind == RunKind::kCatchUp ? "catch-up" : "late rows");
    EXPECT_EQ(doc->StringByPath("sites.1.runCount", ""), "1");
  }
}

// ---- The websrv-check program against a real database and the stand-in ----

// A local date-and-time text of Asia/Shanghai (UTC+8 all year), the zone the
// program runs in here.
std::string ShanghaiText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t) + 8 * 3600;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

using testing::ReadWholeFile;

// The build directory: WEBSRV_BINARY_DIR, else the one this test binary
// sits in (<build>/tests/check_tests).
std::string BuildDir() {
  if (const char* dir = std::getenv("WEBSRV_BINARY_DIR"); dir && *dir) return dir;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path().string();
}

struct RunResult {
  int status = -1;
  std::string out, err;
  std::string all() const { return out + err; }
};

constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The environment that stops websrv-check's clock at `now` (Unix seconds).
// Under AddressSanitizer the preloaded library comes before its runtime: the
// sanitizer is told to accept that, its other options kept.
std::vector<std::string> PinnedAt(std::int64_t now) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + kFakeTimeLib, "FAKETIME_FMT=%s", "FAKETIME=@" + std::to_string(now),
          "FAKETIME_DONT_RESET=1",
          "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0"};
}

class CheckProgramTest : public websrv::testing::MariaDbTest {
 protected:
  CheckProgramTest() : MariaDbTest("chk") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());

    const auto now = std::chrono::system_clock::now();
    using std::chrono::hours;
    in1_ = ShanghaiText(now - hours(1));
    in2_ = ShanghaiText(now - hours(2));
    in3_ = ShanghaiText(now - hours(3));
    const std::string table = "(time DATETIME, RoverE VARCHAR(20), RoverN VARCHAR(20), RoverU VARCHAR(20))";
    ASSERT_TRUE(server_->Execute(
        "CREATE TABLE " + db_ + ".JY03_24h_pro " + table + "; CREATE TABLE " + db_ + ".JY05_24h_pro " + table +
        "; INSERT INTO " + db_ + ".JY03_24h_pro VALUES ('" + in1_ + "', NULL, '0.0020', '-0.0030'), ('" + in2_ +
        "', '0.0012', '0.0021', '-0.0031'), ('" + ShanghaiText(now - hours(13)) + "', '9', '9', '9'), ('" +
        ShanghaiText(now + hours(2)) + "', '9', '9', '9'); INSERT INTO " + db_ + ".JY05_24h_pro VALUES ('" + in3_ +
        "', '1.5', '2.5', '3.5')"));

    ASSERT_NO_FATAL_FAILURE(StartStandIn());

    char tmpl[] = "/tmp/websrv-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    program_ = BuildDir() + "/bin/websrv-check";
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_;

    // Both sites read the same database; only pellagrove's scheduled passes
    // read JY05.
    WriteAppConfig(R"([
        {"datasource":"pellagrove","stations":["JY03"],"scheduledStations":["JY03","JY05"],
         "platformDatabase":"ARDproject","platformHost":"ARDprojectHost"},
        {"datasource":"quinmere","stations":["JY05"],"platformDatabase":"QENproject","platformHost":"QENprojectHost"}])");
    WriteDataSources({{"pellagrove", Dsn()}, {"quinmere", Dsn()}});
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    MariaDbTest::TearDown();
  }

  std::string Dsn() const { return server_->Dsn(db_, "parseTime=true&loc=Local"); }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }

  void WriteAppConfig(const std::string& sites) {
    WriteFile("app.config.json", R"({"dataPlatform":{"apiBase":")" + standin_->base_url() +
                                     R"(","appId":"123456789012345678","appSecret":")" + kSecret +
                                     R"(","caFile":")" + standin_->ca_file() + R"("},"sites":)" + sites + "}");
  }

  void WriteDataSources(const std::vector<std::pair<std::string, std::string>>& sources) {
    std::string list;
    for (const auto& [id, dsn] : sources) {
      list += (list.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","connstring":")" + dsn + "\"}";
    }
    WriteFile("datasource.config.json", R"({"datasource":[)" + list + "]}");
  }

  // Runs websrv-check in the temporary directory with TZ=Asia/Shanghai and
  // no DATA_PLATFORM_* variables.
  RunResult Run(const std::vector<std::string>& args, std::string program = {},
                std::vector<std::string> extra_env = {}) {
    if (program.empty()) program = program_;
    RunResult result;
    std::vector<std::string> env_texts = std::move(extra_env);
    env_texts.push_back("TZ=Asia/Shanghai");
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("DATA_PLATFORM_") && !v.starts_with("TZ=")) env_texts.emplace_back(v);
    }
    std::vector<std::string> argv_texts = {program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = dir_ + "/.stdout", err_path = dir_ + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir_.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return result;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "websrv-check did not end within 2 minutes";
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = ReadWholeFile(out_path);
    result.err = ReadWholeFile(err_path);
    return result;
  }

  // Nothing secret in what the program wrote.
  void ExpectNoSecrets(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr(server_->root_password())));
    EXPECT_THAT(text, Not(HasSubstr(kWrongPassword)));
  }

  std::vector<std::string> RequestPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : standin_->requests(false)) paths.push_back(r.path);
    return paths;
  }

  std::string dir_, program_;
  std::string in1_, in2_, in3_;  // row times inside the window
};

TEST_F(CheckProgramTest, DryRunCountsTheRowsOfTheWindowAndUploadsNothing) {
  RunResult json = Run({"--json"});
  ASSERT_EQ(json.status, 0) << json.all();
  ExpectNoSecrets(json.all());
  auto doc = NewSVFromBytes(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ(doc->StringByPath("ok", ""), "true");
  EXPECT_EQ(doc->StringByPath("sites.0.database", ""),
            server_->DsnFor("root", "***", db_, "parseTime=true&loc=Local"));
  const struct {
    const char* path;
    std::string want;
  } kFields[] = {
      {"sites.0.site", "pellagrove"},
      {"sites.0.stations.0.station", "JY03"},
      {"sites.0.stations.0.rows", "2"},  // the rows 13 hours back and 2 hours ahead lie outside
      {"sites.0.stations.0.first", in2_},
      {"sites.0.stations.0.last", in1_},
      {"sites.0.stations.0.nulls", "1"},
      {"sites.0.stations.0.unreadableTimes", "0"},
      {"sites.0.stations.1.station", "JY05"},  // the scheduled-pass list
      {"sites.0.stations.1.rows", "1"},
      {"sites.1.site", "quinmere"},
      {"sites.1.stations.0.first", in3_},
      {"token.received", "true"},
      {"token.status", "200"},
      {"token.proxy", "none"},
  };
  for (const auto& f : kFields) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(doc->StringByPath(f.path, "<none>"), f.want);
  }
  EXPECT_EQ(RequestPaths(), std::vector<std::string>{kTokenPath});

  RunResult text = Run({});
  ASSERT_EQ(text.status, 0) << text.all();
  ExpectNoSecrets(text.all());
  // station, rows, first and last row time, NULL values; no remarks
  EXPECT_THAT(text.out, HasSubstr("\n  JY03   " + std::string(2 + 3, ' ') + "2  " + in2_ + "  " + in1_ +
                                  std::string(2 + 10, ' ') + "1\n"));
  EXPECT_THAT(text.out, HasSubstr("access token: received"));
  EXPECT_THAT(text.out, HasSubstr("\n  proxy: none\n"));
  EXPECT_THAT(text.out, HasSubstr("result: OK, all 2 sites checked out"));

  // A proxy in the environment is shown, its password masked, and a proxy
  // that cannot be reached is named as one.
  RunResult proxied = Run({}, {}, {"https_proxy=http://user:PWSECRET@127.0.0.1:9"});
  EXPECT_EQ(proxied.status, 1) << proxied.all();
  EXPECT_THAT(proxied.out, HasSubstr("\n  proxy: http://user:***@127.0.0.1:9\n"));
  EXPECT_THAT(proxied.out, HasSubstr("cannot reach the proxy http://user:***@127.0.0.1:9"));
  EXPECT_THAT(proxied.all(), Not(HasSubstr("PWSECRET")));
  EXPECT_EQ(RequestPaths(), (std::vector<std::string>{kTokenPath, kTokenPath}));
}

TEST_F(CheckProgramTest, OnceMakesTheStartUpPassWithUploads) {
  RunResult run = Run({"--once", "--log", "pass.log"});
  ASSERT_EQ(run.status, 0) << run.all();
  ExpectNoSecrets(run.all());
  const std::string log = ReadWholeFile(dir_ + "/pass.log");
  ExpectNoSecrets(log);
  EXPECT_THAT(log, HasSubstr("transmission.cpp:"));
  EXPECT_THAT(log, HasSubstr("op:success"));
  EXPECT_THAT(log, HasSubstr("Submitted data:[{\"sjbh\":\"JY03-e\""));

  // The start-up list of pellagrove holds no JY05.
  EXPECT_THAT(run.out, HasSubstr("from JY03_24h_pro where"));
  EXPECT_EQ(run.out.find("from JY05_24h_pro"), run.out.rfind("from JY05_24h_pro")) << "only quinmere reads JY05";
  EXPECT_THAT(run.out, ::testing::ContainsRegex("pellagrove  delivered: 1 run, 2 rows, 6 records, [0-9]+ bytes; "
                                                 "HTTP 200, op \"success\", message \"ok\""));
  EXPECT_THAT(run.out, HasSubstr("time zone: Asia/Shanghai (TZ=Asia/Shanghai)"));
  EXPECT_THAT(run.out, HasSubstr("result: OK"));

  auto requests = standin_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].path, kUploadPath);
  EXPECT_THAT(requests[1].body, HasSubstr("dataBase=ARDproject&dataHost=ARDprojectHost"));
  EXPECT_THAT(requests[3].body, HasSubstr("%22sjbh%22%3A%22JY05-e%22"));
  EXPECT_THAT(requests[3].body, HasSubstr("dataBase=QENproject"));

  // The pass is recorded in the service's state: what -once delivered is
  // not owed, and the service does not send it again.
  auto state = DeliveryState::Load(dir_ + "/websrv.state.json");
  ASSERT_TRUE(state) << state.error().message;
  auto jy03 = state->Find({"pellagrove", "ARDproject", "JY03"});
  ASSERT_TRUE(jy03.has_value());
  EXPECT_FALSE(jy03->lastError.has_value());
  EXPECT_FALSE(jy03->retryAt.has_value()) << "-once plans no retry";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(jy03->coveredUntil, now - 120);
  EXPECT_LE(jy03->coveredUntil, now);

  // No --log: the service's own default.
  RunResult again = Run({"--once", "--json", "--site", "quinmere"});
  ASSERT_EQ(again.status, 0) << again.all();
  EXPECT_THAT(ReadWholeFile(dir_ + "/cServer.log"), HasSubstr("Submitted data:"));
  auto doc = NewSVFromBytes(again.out.substr(again.out.rfind('\n', again.out.size() - 2) + 1));
  ASSERT_TRUE(doc) << again.out;
  EXPECT_EQ(doc->StringByPath("sites.0.site", ""), "quinmere");
  EXPECT_EQ(doc->StringByPath("sites.0.delivered", ""), "true");
  EXPECT_EQ(doc->StringByPath("sites.0.uploadStatus", ""), "200");
  EXPECT_EQ(doc->StringByPath("sites.1.site", "<none>"), "<none>");
}

// A pass that catches up 30 hours and finds a row that landed late: the
// report counts every run of it, as many records as reached the platform.
TEST_F(CheckProgramTest, OnceCountsTheCatchUpAndTheLateRowsOfThePass) {
  using std::chrono::hours;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A row 31 hours back, behind the coverage, in a stretch whose prints
  // say it held none when it was delivered: it landed late.
  ASSERT_TRUE(server_->Execute("INSERT INTO " + db_ + ".JY03_24h_pro VALUES ('" + ShanghaiText(now - hours(31)) +
                               "', '7', '8', '9')"));
  const std::int64_t wall = now_s + 8 * 3600;  // the wall clock of Shanghai, read as UTC
  DeliveryState state;
  StationState& jy03 = state.At({"pellagrove", "ARDproject", "JY03"});
  jy03.coveredUntil = now_s - 30 * 3600;
  jy03.certainUntil = jy03.coveredUntil;
  jy03.lastAttempt = jy03.coveredUntil;
  jy03.printed = PrintRange{BucketOf(wall - 34 * 3600), wall - 30 * 3600};
  ASSERT_TRUE(state.Save(dir_ + "/websrv.state.json"));

  RunResult run = Run({"--once", "--site", "pellagrove"});
  ASSERT_EQ(run.status, 0) << run.all();
  // Uploads of the catch-up slice with the row 13 hours back, of the late
  // row and of the window's two rows; the slice before them read nothing.
  int records = 0, uploads = 0;
  std::int64_t bytes = 0;
  for (const auto& r : standin_->requests()) {
    if (r.path != kUploadPath) continue;
    ++uploads;
    const std::string data = websrv::testing::FormField(r.body, "data").value_or("");
    records += websrv::testing::CountRecords(data);
    bytes += static_cast<std::int64_t>(data.size());
  }
  EXPECT_EQ(uploads, 3);
  EXPECT_EQ(records, 12);
  EXPECT_THAT(run.out, HasSubstr("\n  pellagrove  delivered: 4 runs (2 catch-up, 1 late rows, 1 start-up), 4 rows, " +
                                 std::to_string(records) + " records, " + std::to_string(bytes) +
                                 " bytes; HTTP 200, op \"success\", message \"ok\"\n"));
  EXPECT_THAT(run.out, HasSubstr("result: OK, the data of all 1 sites was delivered"));
  const std::string log = ReadWholeFile(dir_ + "/cServer.log");
  EXPECT_EQ(websrv::testing::CountLinesWith(log, ": run:pellagrove catch-up "), 2) << log;
  EXPECT_EQ(websrv::testing::CountLinesWith(log, ": run:pellagrove late rows "), 1) << log;
}

TEST_F(CheckProgramTest, FailingSitesAreNamedWithTheReason) {
  enum class Source { kNone, kGood, kWrongPassword, kNoParseTime };
  const struct {
    const char* name;
    Source quinmere;
    std::optional<StandInAnswer> token;
    std::vector<std::string> want;  // texts of the report
    bool pellagrove_fails;
  } kCases[] = {
      {"missing data source", Source::kNone, std::nullopt,
       {"database: cannot be opened: [quinmere]对应的配置不完整, 连接字符串为空",
        "result: FAILED, 1 of 2 sites would not forward their data",
        "  quinmere: database: [quinmere]对应的配置不完整, 连接字符串为空"},
       false},
      {"wrong password", Source::kWrongPassword, std::nullopt,
       {"Access denied for user 'root'", "database: root:***@tcp(", "  quinmere: station JY05: query failed: Error 1045"},
       false},
      {"no time values", Source::kNoParseTime, std::nullopt,
       {"JY05        1  -                    -                              0  1 row with a time the service cannot "
        "read and would send as 0001-01-01",
        "  quinmere: station JY05: 1 row with a time the service cannot read"}, false},
      {"token refused", Source::kGood,
       StandInAnswer{.body = "<html><body><h1>500 Internal Server Error</h1></body></html>", .status = 500},
       {"access token: NOT received, the answer holds no token (HTTP 500)",
        "result: FAILED, 2 of 2 sites would not forward their data",
        "  pellagrove: no access token from the data platform"},
       true},
      {"token refused in the platform's words", Source::kGood,
       StandInAnswer{.body = "{\"code\":401,\"message\":\"appSecret 错误\\n\"}", .status = 401},
       {"access token: NOT received, the answer holds no token (HTTP 401, message \"appSecret 错误\\n\")",
        "  pellagrove: no access token from the data platform"},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> sources = {{"pellagrove", Dsn()}};
    switch (c.quinmere) {
      case Source::kNone:
        break;
      case Source::kGood:
        sources.emplace_back("quinmere", Dsn());
        break;
      case Source::kWrongPassword:
        sources.emplace_back("quinmere", server_->DsnFor("root", kWrongPassword, db_, "parseTime=true&loc=Local"));
        break;
      case Source::kNoParseTime:
        sources.emplace_back("quinmere", server_->Dsn(db_));
        break;
    }
    WriteDataSources(sources);
    if (c.token) standin_->SetTokenAnswer(*c.token);
    const size_t before = standin_->requests(false).size();

    RunResult run = Run({});
    EXPECT_EQ(run.status, 1) << run.all();
    ExpectNoSecrets(run.all());
    for (const auto& want : c.want) EXPECT_THAT(run.out, HasSubstr(want)) << run.out;
    EXPECT_EQ(run.out.find("  pellagrove:") != std::string::npos, c.pellagrove_fails) << run.out;
    auto requests = standin_->requests(false);
    ASSERT_EQ(requests.size(), before + 1) << "one token request, no upload";
    EXPECT_EQ(requests.back().path, kTokenPath);
    standin_->ResetAnswers();
  }
}

// -once judges each site by what its run returned: a refused upload, an
// upload without an answer and a site whose every query failed are failures,
// whatever the log says.
TEST_F(CheckProgramTest, OnceFailsEverySiteWhoseDataDidNotArrive) {
  const struct {
    const char* name;
    StandInAnswer upload;
    std::string pellagrove;  // pellagrove's line of the report
  } kCases[] = {
      {"no answer", {.close = true}, "pellagrove  FAILED: upload: POST " + standin_->base_url() + kUploadPath},
      {"413 from a proxy", {.body = "<html>413 Request Entity Too Large</html>", .status = 413},
       "pellagrove  FAILED: upload refused: HTTP 413"},
      {"504 from a proxy", {.body = "", .status = 504}, "pellagrove  FAILED: upload refused: HTTP 504"},
      {"500 in the platform's words", {.body = R"({"op":"fail","message":"busy"})", .status = 500},
       "pellagrove  FAILED: upload refused: HTTP 500, message \"busy\""},
  };
  WriteDataSources({{"pellagrove", Dsn()}});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->SetUploadAnswer(c.upload);
    RunResult run = Run({"--once"});
    EXPECT_EQ(run.status, 1) << run.all();
    ExpectNoSecrets(run.all());
    EXPECT_THAT(run.out, HasSubstr(c.pellagrove));
    EXPECT_THAT(run.out, HasSubstr("quinmere    FAILED: database: [quinmere]对应的配置不完整, 连接字符串为空"));
    EXPECT_THAT(run.out, HasSubstr("2 of 2 sites did not deliver their data: pellagrove, quinmere"));
  }

  // Every query fails (no such tables), the platform takes the empty batch:
  // nothing arrived.
  standin_->ResetAnswers();
  WriteDataSources({{"pellagrove", server_->Dsn(db_ + "_none", "parseTime=true")},
                    {"quinmere", server_->Dsn(db_ + "_none", "parseTime=true")}});
  RunResult run = Run({"--once"});
  EXPECT_EQ(run.status, 1) << run.all();
  EXPECT_THAT(run.out, HasSubstr("pellagrove  FAILED: station JY03: query failed: Error 1049 (42000): Unknown database"));
  EXPECT_THAT(ReadWholeFile(dir_ + "/cServer.log"), HasSubstr("Submitted data:{}"));
}

TEST_F(CheckProgramTest, BadOptionsAndConfigurationStopBeforeAnything) {
  const struct {
    std::vector<std::string> args;
    std::string sites;  // the "sites" member; empty: the fixture's
    int status;
    std::string want;  // on standard error
  } kCases[] = {
      {{"--nope"}, "", 2, "flag provided but not defined: -nope"},
      {{"--site"}, "", 2, "flag needs an argument: -site"},
      {{"stray"}, "", 2, "unexpected argument \"stray\""},
      {{"--site", "tarnwick"}, "", 2,
       "-site \"tarnwick\": no site of the site table reads this data source (sites: pellagrove, quinmere)"},
      {{}, R"([{"datasource":"x","stations":["JY 03"],"platformDatabase":"D","platformHost":"H"}])", 2,
       "bad \"sites\" in the application configuration: \"sites\"[0] (\"x\"): \"stations\"[0]"},
      {{"--once"}, R"("all")", 2, "\"sites\" must be an array of sites"},
      {{"-h"}, "", 0, "Usage of websrv-check:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    if (!c.sites.empty()) WriteAppConfig(c.sites);
    RunResult run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.want));
    EXPECT_EQ(run.out, "");
    ExpectNoSecrets(run.all());
  }
  EXPECT_TRUE(standin_->requests(false).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cServer.log"));
}

// A configuration file that is there but cannot be parsed stops websrv-check
// with the file, line and column, never with the file's text (a missing
// comma right after a secret would otherwise show it).
TEST_F(CheckProgramTest, UnparseableConfigurationStopsWithItsPlace) {
  const std::string dsn = Dsn();
  const struct {
    const char* name;
    const char* file;
    std::string text;
    std::string want;  // on standard error
    std::vector<std::string> then;  // the lines after it
  } kCases[] = {
      {"missing comma after the password", "datasource.config.json",
       "{\"datasource\":[{\"id\":\"pellagrove\",\"connstring\":\"" + dsn + "\"\n \"drivername\":\"mysql\"}]}",
       "websrv-check: JSON解析异常, 文件:datasource.config.json, 第2行第2列: ",
       {"websrv-check: datasource.config.json: not valid JSON at line 2, column 2: expected a \",\" or the end of the "
        "object or array, found '\"'"}},
      {"missing colon after appSecret", "app.config.json",
       "{\"dataPlatform\":{\"appSecret\" \"" + std::string(kSecret) + "\"}}",
       "websrv-check: JSON解析异常, 文件:app.config.json, 第1行第30列: 缺少键值分隔符",
       {"websrv-check: app.config.json: not valid JSON at line 1, column 30: expected a \":\" after the member's name, "
        "found '\"'",
        "websrv-check: websrv would then run with its built-in sites (pellagrove, quinmere, tarnwick) and none of the "
        "settings of app.config.json; put it right first (what websrv would do without it is not checked)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file, c.text);
    RunResult run = Run({});
    EXPECT_EQ(run.status, 2) << run.all();
    EXPECT_THAT(run.err, HasSubstr(c.want));
    // The loader's line in English, then what websrv would do; nothing after.
    const std::string own = run.err.substr(run.err.find(c.want));
    std::vector<std::string> lines = websrv::testing::SplitLines(own);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.then);
    EXPECT_EQ(run.out, "");
    ExpectNoSecrets(run.all());
    EXPECT_THAT(run.all(), Not(HasSubstr(dsn.substr(0, dsn.find('@')))));
    WriteAppConfig(R"([{"datasource":"pellagrove","stations":["JY03"],"platformDatabase":"A","platformHost":"B"}])");
    WriteDataSources({{"pellagrove", dsn}});
  }
  EXPECT_TRUE(standin_->requests(false).empty());
}

// -status reads the delivery state of the service and tells per station how
// far its rows have reached the platform and what it owes; a station that a
// pass more than an hour past should have delivered is late, a failure. The
// program's clock is pinned (libfaketime) to 15:30 in Shanghai, so that the
// last passes of the schedule are known: 12:00 and 00:00.
TEST_F(CheckProgramTest, StatusShowsHowFarEachStationHasReachedThePlatform) {
  if (access(kFakeTimeLib, R_OK) != 0) GTEST_SKIP() << kFakeTimeLib << " is missing (Debian package libfaketime)";
  // 2026-12-16 15:30:00 in Shanghai.
  const std::int64_t now = 1797406200;
  const std::vector<std::string> pinned = PinnedAt(now);
  WriteAppConfig(R"([{"datasource":"pellagrove","stations":["JY03","JY05"],)"
                 R"("platformDatabase":"ARDproject","platformHost":"B"},)"
                 R"({"datasource":"quinmere","stations":["JY05"],"scheduledStations":["JY05","JY04"],)"
                 R"("platformDatabase":"QENproject","platformHost":"B"}])");
  DeliveryState state;
  state.At({"pellagrove", "ARDproject", "JY03"}) = {.coveredUntil = now - 3600, .dueUntil = now - 3 * 3600};
  state.At({"pellagrove", "ARDproject", "JY05"}) = {.coveredUntil = now - 20 * 3600,
                                                    .lastError = "POST https://p/x: HTTP 413\n"};
  state.At({"quinmere", "QENproject", "JY05"}) = {
      .coveredUntil = now - 600, .lateRowsSent = 110, .lastLateRun = now - 3600, .lastLateRows = 22};
  // A station of another site table: neither owed nor shown.
  state.At({"gone", "GONEproject", "JY09"}).coveredUntil = now - 100 * 3600;
  ASSERT_TRUE(state.Save(dir_ + "/websrv.state.json"));

  RunResult run = Run({"--status"}, {}, pinned);
  EXPECT_EQ(run.status, 1) << run.all();
  EXPECT_THAT(run.out, HasSubstr("now 2026-12-16 15:30:"));
  EXPECT_THAT(run.out, HasSubstr("\n  JY03     2026-12-16 14:30:00  1h00m      none\n"));
  EXPECT_THAT(run.out, HasSubstr("\n  JY05     2026-12-15 19:30:00  20h00m     owes 2026-12-15 19:30:00 to "
                                 "2026-12-16 12:00:00, LATE; last error: POST https://p/x: HTTP 413\\n\n"));
  EXPECT_THAT(run.out, HasSubstr("\n  JY04     never                -          first due 2026-12-17 00:00:00\n"));
  EXPECT_THAT(run.out, HasSubstr("\n  JY05     2026-12-16 15:20:00  0h10m      none; late rows: 22 sent 2026-12-16 "
                                 "14:30:00 (110 in all)\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("JY09")));
  EXPECT_THAT(run.out,
              HasSubstr("result: LATE, 1 station was not delivered by a pass more than an hour past: pellagrove JY05"));
  EXPECT_TRUE(standin_->requests(false).empty()) << "-status asks nobody";

  // Delivered up to 12:30: nothing is owed, nothing is late.
  state.At({"pellagrove", "ARDproject", "JY05"}).coveredUntil = now - 3 * 3600;
  ASSERT_TRUE(state.Save(dir_ + "/websrv.state.json"));
  RunResult json = Run({"--status", "--json"}, {}, pinned);
  EXPECT_EQ(json.status, 0) << json.all();
  auto doc = NewSVFromBytes(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ(doc->StringByPath("ok", ""), "true");
  EXPECT_EQ(doc->StringByPath("stations.1.owed", ""), "false");
  // The pinned clock runs on from 15:30.
  const std::int64_t behind = std::stoll(doc->StringByPath("stations.1.behindSeconds", "-1"));
  EXPECT_GE(behind, 3 * 3600);
  EXPECT_LT(behind, 3 * 3600 + 120);
  EXPECT_EQ(doc->StringByPath("stations.3.station", ""), "JY04");
  EXPECT_EQ(doc->StringByPath("stations.3.late", ""), "false") << "a scheduled-only station is first due at 00:00";
  // Times in RFC 3339 with the zone's offset; none where there is none.
  const struct {
    const char* path;
    const char* want;
  } kTimes[] = {
      {"stations.0.coveredUntil", "2026-12-16T14:30:00+08:00"},
      {"stations.1.coveredUntil", "2026-12-16T12:30:00+08:00"},
      {"stations.2.lastLateRun", "2026-12-16T14:30:00+08:00"},
      {"stations.3.firstDue", "2026-12-17T00:00:00+08:00"},
  };
  for (const auto& t : kTimes) {
    SCOPED_TRACE(t.path);
    EXPECT_EQ(doc->StringByPath(t.path, "<none>"), t.want);
  }
  EXPECT_THAT(json.out, HasSubstr(R"("station":"JY04","coveredUntil":null,)"));
  EXPECT_THAT(doc->StringByPath("now", ""), ::testing::MatchesRegex(R"(2026-12-16T15:3[0-9]:[0-9][0-9]\+08:00)"));

  WriteFile("websrv.state.json", "{\"version\":1,");
  RunResult broken = Run({"--status"});
  EXPECT_EQ(broken.status, 2) << broken.all();
  EXPECT_THAT(broken.err, HasSubstr("websrv.state.json: not JSON (line 1, column"));
}

// One service per working directory: a second websrv, and websrv-check
// -once, refuse to run beside the one that holds the lock.
// -completeness compares, per station and day, the rows on the server with
// the ledger of the state: a day complete, a day missing rows that websrv
// never sent (with the command that sends it again), a station gap (the
// station wrote fewer rows that day, all delivered), today not yet due, and
// a site whose database is down (unknown, said per station). The page of
// -html is written beside.
TEST_F(CheckProgramTest, CompletenessComparesServerAndLedgerPerDay) {
  if (access(kFakeTimeLib, R_OK) != 0) GTEST_SKIP() << kFakeTimeLib << " is missing (Debian package libfaketime)";
  // 2026-12-16 15:30:00 in Shanghai: the last pass was at 12:00.
  const std::int64_t now = 1797406200;
  const std::vector<std::string> pinned = PinnedAt(now);
  // A row every ten minutes: 144 a day; JY05 wrote only 100 on 12-15.
  ASSERT_TRUE(server_->Execute(
      "INSERT INTO " + db_ + ".JY03_24h_pro SELECT '2026-12-14 00:00:00' + INTERVAL seq * 600 SECOND, '1', '2', '3' "
      "FROM " + db_ + ".seq_0_to_383; INSERT INTO " + db_ + ".JY05_24h_pro SELECT '2026-12-14 00:00:00' + "
      "INTERVAL seq * 600 SECOND, '1', '2', '3' FROM " + db_ + ".seq_0_to_243"));
  WriteAppConfig(R"([{"datasource":"pellagrove","stations":["JY03","JY05"],)"
                 R"("platformDatabase":"ARDproject","platformHost":"B"},)"
                 R"({"datasource":"quinmere","stations":["JY05"],"platformDatabase":"QENproject","platformHost":"B"}])");
  // quinmere's server is not there.
  WriteDataSources({{"pellagrove", Dsn()}, {"quinmere", "root@tcp(127.0.0.1:1)/none?timeout=2s"}});
  auto day = [](const char* date) { return *WallSecondsOfText(std::string(date) + " 00:00:00") / 86400; };
  DeliveryState state;
  StationState jy03{.coveredUntil = now - 3 * 3600};
  jy03.ledger.since = day("2026-12-01");
  jy03.ledger.days = {{day("2026-12-14"), 144}, {day("2026-12-15"), 140}};
  state.At({"pellagrove", "ARDproject", "JY03"}) = jy03;
  StationState jy05{.coveredUntil = now - 3 * 3600};
  jy05.ledger.since = day("2026-12-01");
  jy05.ledger.days = {{day("2026-12-14"), 144}, {day("2026-12-15"), 100}};
  state.At({"pellagrove", "ARDproject", "JY05"}) = jy05;
  ASSERT_TRUE(state.Save(dir_ + "/websrv.state.json"));
  const std::string before = testing::ReadWholeFile(dir_ + "/websrv.state.json");

  RunResult run = Run({"--completeness", "--days", "3", "--html", "page.html"}, {}, pinned);
  EXPECT_EQ(run.status, 1) << run.all();
  EXPECT_THAT(run.out, HasSubstr("3 days, 2026-12-14 to 2026-12-16 (last pass 2026-12-16 12:00:00)\n"));
  EXPECT_THAT(run.out, HasSubstr("site pellagrove (ARDproject): worst JY03: 1 day missing (4 rows)\n"));
  EXPECT_THAT(run.out, HasSubstr("site quinmere (QENproject): worst JY05: database: "));
  EXPECT_THAT(run.out, HasSubstr("  JY03     2026-12-14        144        144  100.0  complete\n"));
  EXPECT_THAT(run.out, HasSubstr("  JY03     2026-12-15        144        140   97.2  missing 4\n"
                                 "           resend: websrv-check -resend -site pellagrove -stations JY03 -from "
                                 "'2026-12-15 00:00:00' -to '2026-12-15 23:59:59'\n"));
  EXPECT_THAT(run.out, HasSubstr("  JY05     2026-12-15        100        100  100.0  station gap\n"));
  EXPECT_THAT(run.out, HasSubstr("  JY03     2026-12-16         96          0    0.0  not yet due\n"));
  EXPECT_THAT(run.out, HasSubstr("  JY05: the database cannot be read: "));
  EXPECT_THAT(run.out, HasSubstr("  JY05     2026-12-14          ?          0      -  unknown\n"));
  EXPECT_EQ(testing::ReadWholeFile(dir_ + "/websrv.state.json"), before) << "the state is only read";
  const std::string page = testing::ReadWholeFile(dir_ + "/page.html");
  EXPECT_THAT(page, HasSubstr("JY03"));
  EXPECT_THAT(page, HasSubstr("missing 4"));

  RunResult json = Run({"--completeness", "--days", "3", "--json", "--site", "pellagrove"}, {}, pinned);
  EXPECT_EQ(json.status, 1) << json.all();
  auto doc = NewSVFromBytes(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ(doc->StringByPath("sites.0.stations.0.days.1.verdict", ""), "missing");
  EXPECT_EQ(doc->StringByPath("sites.0.stations.1.days.1.verdict", ""), "station gap");
  EXPECT_EQ(doc->StringByPath("sites.0.summary", ""), "worst JY03: 1 day missing (4 rows)");

  // Only the site whose database is down: it cannot tell.
  RunResult down = Run({"--completeness", "--days", "3", "--site", "quinmere"}, {}, pinned);
  EXPECT_EQ(down.status, 2) << down.all();
  RunResult bad = Run({"--completeness", "--days", "0"}, {}, pinned);
  EXPECT_EQ(bad.status, 2) << bad.all();
  EXPECT_THAT(bad.err, HasSubstr("-days \"0\" must be a whole number of days from 1 to 400"));
}

TEST_F(CheckProgramTest, SecondInstanceInTheSameDirectoryIsRefused) {
  auto held = InstanceLock::Acquire(dir_ + "/websrv.lock");
  ASSERT_TRUE(held) << held.error().message;
  const std::string holder = "websrv.lock is held by process " + std::to_string(getpid()) +
                             ": another websrv runs in this directory\n";
  RunResult once = Run({"--once"});
  EXPECT_EQ(once.status, 2) << once.all();
  EXPECT_EQ(once.err.substr(once.err.find("websrv-check: ")), "websrv-check: " + holder);
  RunResult service = Run({}, BuildDir() + "/bin/websrv");
  EXPECT_EQ(service.status, 1) << service.all();
  EXPECT_THAT(service.err, ::testing::EndsWith("websrv: " + holder));
  EXPECT_TRUE(standin_->requests(false).empty());
}

// -resend: a request that is wrong is refused with one line and leaves
// nothing behind; without a service websrv-check sends the stretch itself;
// beside a running service (it holds the lock) the request is queued for it
// and -status shows it.
TEST_F(CheckProgramTest, ResendIsRefusedSentOrQueued) {
  const auto now = std::chrono::system_clock::now();
  const std::string from = ShanghaiText(now - std::chrono::hours(4));
  const std::string to = ShanghaiText(now - std::chrono::minutes(30));
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kBad[] = {
      {{"--resend", "--from", from, "--to", to}, "-site is missing: give the data source of a site"},
      {{"--resend", "--site", "pellagrove", "--from", "2026-02-30 00:00:00", "--to", to},
       "-from \"2026-02-30 00:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {{"--resend", "--site", "pellagrove", "--stations", "JY99", "--from", from, "--to", to},
       "-stations: the site \"pellagrove\" has no station \"JY99\""},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.want);
    RunResult run = Run(c.args);
    EXPECT_EQ(run.status, 2) << run.all();
    EXPECT_THAT(run.err, HasSubstr(c.want));
    // One line of websrv-check's own, after the configuration loader's.
    EXPECT_EQ(testing::CountLinesWith(run.err, "websrv-check: "), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(standin_->requests(false).empty());
  auto none = ResendQueue(dir_ + "/websrv.state.json").List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->requests.empty());

  // No service: sent here, JY03's two rows of the stretch, nothing else.
  RunResult sent = Run({"--resend", "--site", "pellagrove", "--stations", "JY03", "--from", from, "--to", to});
  ASSERT_EQ(sent.status, 0) << sent.all();
  EXPECT_THAT(sent.out, HasSubstr("from JY03_24h_pro where time>='" + from + "' and time<='" + to + ".999999'"));
  EXPECT_THAT(sent.out, HasSubstr("resend pellagrove JY03 " + from + ".." + to + ": done, 2 rows sent in 1 run"));
  const auto uploads = testing::Uploads(*standin_);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(testing::CountRecords(uploads[0].batch), 6);
  EXPECT_THAT(ReadWholeFile(dir_ + "/cServer.log"), HasSubstr("run:pellagrove resend "));

  // The platform fails: exit 1 and why.
  standin_->SetUploadAnswer({.status = 503});
  RunResult failed = Run({"--resend", "--site", "pellagrove", "--stations", "JY03", "--from", from, "--to", to});
  standin_->ResetAnswers();
  EXPECT_EQ(failed.status, 1) << failed.all();
  EXPECT_THAT(failed.out, HasSubstr(": failed (try again later): "));
  EXPECT_THAT(failed.out, HasSubstr("HTTP 503"));

  // The service runs (holds the lock): queued for it, nothing sent here.
  auto held = InstanceLock::Acquire(dir_ + "/websrv.lock");
  ASSERT_TRUE(held) << held.error().message;
  const size_t before = standin_->requests(false).size();
  RunResult queued = Run({"--resend", "--site", "quinmere", "--from", from, "--to", to});
  ASSERT_EQ(queued.status, 0) << queued.all();
  EXPECT_THAT(queued.out, ::testing::StartsWith("queued: the service will send it (request "));
  EXPECT_EQ(standin_->requests(false).size(), before);
  auto listed = ResendQueue(dir_ + "/websrv.state.json").List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->requests.size(), 1u);
  const ResendRequest& r = listed->requests[0];
  EXPECT_EQ(r.datasource, "quinmere");
  EXPECT_EQ(r.stations, std::vector<std::string>{"JY05"});
  EXPECT_EQ(r.fromText, from);
  EXPECT_EQ(r.status, ResendRequest::Status::kQueued);

  // A station that was resent shows its last resend.
  DeliveryState state;
  state.At({"pellagrove", "ARDproject", "JY03"}) = {
      .coveredUntil = 1797386400, .resentRows = 7300, .lastResend = 1797386400, .lastResendRows = 7200};
  ASSERT_TRUE(state.Save(dir_ + "/websrv.state.json"));
  RunResult status = Run({"--status"});
  EXPECT_THAT(status.out, HasSubstr("; last resend: 2026-12-16 10:00:00, 7200 rows\n")) << status.out;
  EXPECT_THAT(status.out, HasSubstr("resend requests (websrv-check -resend)\n  " + r.id + "  quinmere  " + from +
                                    ".." + to + "  JY05  queued\n"))
      << status.out;
  RunResult json = Run({"--status", "--json"});
  auto doc = NewSVFromBytes(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ(doc->StringByPath("resends.0.id", ""), r.id);
  EXPECT_EQ(doc->StringByPath("resends.0.status", ""), "queued");
  EXPECT_EQ(doc->StringByPath("resends.0.site", ""), "quinmere");
  EXPECT_EQ(doc->StringByPath("stations.0.lastResend", ""), "2026-12-16T10:00:00+08:00");
  EXPECT_EQ(doc->StringByPath("stations.0.resentRows", ""), "7300");
}

}  // namespace
}  // namespace websrv
