// The site transfer job against a real database and the platform stand-in:
// its windows, its log lines and its standard output.
#include "websrv/run/transmission.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "MyProj/wrapper/supervalue.h"
#include "testing/fake_clock.h"
#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "utils/stdlog.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"

namespace websrv {
namespace {


// `text` `n` times over.
std::string Times(int n, std::string_view text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// A run of the job at a fixed local time (2022-04-18 12:00:00 in Shanghai)
// against a database of its own and the platform stand-in.
class TransmissionTest : public testing::MariaDbTest {
 protected:
  static constexpr std::int64_t kNow = 1650254400;  // 2022-04-18 12:00:00 +0800

  TransmissionTest() : MariaDbTest("job") {}
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());
    ConfigDatasourceAll("site", server_->Dsn(db_, "parseTime=true&loc=Local"), "mysql", "", "", "");

    ASSERT_NO_FATAL_FAILURE(StartStandIn());
    platform_ = std::make_unique<DataPlatformClient>(DataPlatformSettings{
        standin_->base_url(), "123456789012345678", "0123456789abcdef0123456789abcdef", standin_->ca_file()});
    clock_ = std::make_unique<FakeClock>(Clock::TimePoint(std::chrono::seconds(kNow)));
  }
  void TearDown() override {
    ClearDatasourcesForTesting();
    MariaDbTest::TearDown();
  }

  void Sql(const std::string& sql) { Exec("USE " + db_ + ";\n" + sql); }
  void Station(const std::string& code, const std::string& rows) {
    Sql("CREATE TABLE " + code + "_24h_pro (time DATETIME, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);" +
        (rows.empty() ? "" : "INSERT INTO " + code + "_24h_pro VALUES " + rows + ";"));
  }

  // Runs the job; fills out_ (standard output) and log_ (standard-log lines).
  void Run(const std::string& id, const std::vector<std::string>& stations, bool batch_summary = false) {
    std::string log_text;
    {
      testing::CapturedStdLog log;
      testing::CapturedStdout out;
      result_ = Transmission(
          SiteRunEnv{.clock = clock_.get(), .platform = platform_.get(), .batchSummary = batch_summary}, id, stations,
          "ARDproject", "ARDprojectHost");
      out_ = testing::SplitLines(out.Text());
      log_text = log.Text();
    }
    log_.clear();
    static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} transmission\.cpp:\d+: )");
    for (const auto& line : testing::SplitLines(log_text)) {
      EXPECT_TRUE(std::regex_search(line, header)) << line;
      log_.push_back(std::regex_replace(line, header, ""));
    }
  }

  static std::string Query(const std::string& station) {
    return "select time, RoverE as e, RoverN as n, RoverU as u from " + station +
           "_24h_pro where time>='2022-04-18 00:00:00' and time<='2022-04-18 13:00:00'";
  }

  // The batch text that the stand-in received in the upload's "data" field.
  std::string UploadedData() const {
    auto requests = standin_->requests();
    EXPECT_EQ(requests.size(), 2u);
    if (requests.size() != 2) return "";
    const std::string& body = requests[1].body;
    auto start = body.find("data=");
    auto end = body.find("&dataBase=");
    EXPECT_EQ(start, 0u);
    std::string encoded = body.substr(5, end - 5), text;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '+') {
        text += ' ';
      } else if (encoded[i] == '%' && i + 2 < encoded.size() + 0) {
        text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += encoded[i];
      }
    }
    return text;
  }

  std::unique_ptr<DataPlatformClient> platform_;
  std::unique_ptr<FakeClock> clock_;
  std::vector<std::string> out_;
  std::vector<std::string> log_;
  SiteRunResult result_;
};

TEST_F(TransmissionTest, QueryTemplateIsExact) {
  EXPECT_EQ(MakeQueryText("JY03", "2022-04-18 00:00:00", "2022-04-18 13:00:00"), Query("JY03"));
}

TEST_F(TransmissionTest, RowsBecomeRecordsInStationRowColumnOrder) {
  Station("JY03",
          "('2022-04-17 23:59:59', 9, 9, 9),"       // before the window
          "('2022-04-18 00:00:00', 0.0012, -0.0034, NULL),"
          "('2022-04-18 13:00:00', 1, 2.5, -3),"
          "('2022-04-18 13:00:01', 9, 9, 9)");    // after the window
  Station("JY05", "('2022-04-18 06:30:00', 0.1234567, 0, 1e-7)");
  Run("site", {"JY03", "JY05"});

  const std::string batch =
      R"([{"sjbh":"JY03-e","time":1650211200000,"f1":"0.0012","f2":"0"},)"
      R"({"sjbh":"JY03-n","time":1650211200000,"f1":"-0.0034","f2":"0"},)"
      R"({"sjbh":"JY03-u","time":1650211200000,"f1":"","f2":"0"},)"
      R"({"sjbh":"JY03-e","time":1650258000000,"f1":"1","f2":"0"},)"
      R"({"sjbh":"JY03-n","time":1650258000000,"f1":"2.5","f2":"0"},)"
      R"({"sjbh":"JY03-u","time":1650258000000,"f1":"-3","f2":"0"},)"
      R"({"sjbh":"JY05-e","time":1650234600000,"f1":"0.1234567","f2":"0"},)"
      R"({"sjbh":"JY05-n","time":1650234600000,"f1":"0","f2":"0"},)"
      R"({"sjbh":"JY05-u","time":1650234600000,"f1":"0.0000001","f2":"0"}])";
  EXPECT_EQ(out_, (std::vector<std::string>{Query("JY03"), Query("JY05"), batch}));
  EXPECT_EQ(log_, (std::vector<std::string>{"op:success", "message:ok", "Submitted data:" + batch}));
  EXPECT_EQ(UploadedData(), batch);
  auto requests = standin_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].HeaderValues("Cookie"), (std::vector<std::string>{"generator=test-token"}));
  EXPECT_NE(requests[1].body.find("&dataBase=ARDproject&dataHost=ARDprojectHost"), std::string::npos);
}

TEST_F(TransmissionTest, LargeBatchIsWholeEverywhereItGoes) {
  // 6,000 rows: 18,000 records, several blocks and over a megabyte of text,
  // which goes to standard output while it is uploaded.
  Station("JY03", "");
  Sql("INSERT INTO JY03_24h_pro SELECT '2022-04-18 00:00:00' + INTERVAL seq SECOND, seq / 1000, -seq / 7, "
      "IF(seq % 1000 = 7, NULL, seq) FROM seq_0_to_5999");
  for (bool token_fails : {false, true}) {
    SCOPED_TRACE(token_fails ? "token fails" : "uploaded");
    if (token_fails) standin_->SetTokenAnswer({.close = true});
    Run("site", {"JY03"});
    ASSERT_EQ(out_.size(), 2u);
    const std::string& batch = out_[1];
    EXPECT_GT(batch.size(), std::size_t{1} << 20);
    auto parsed = NewSVFromBytes(batch);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->Length(), 18000);
    EXPECT_EQ(parsed->AsRecord(17999).AsJSONString(true),
              R"({"sjbh":"JY03-u","time":1650217199000,"f1":"5999","f2":"0"})");
    EXPECT_EQ(parsed->AsRecord(23).AsString("f1", "?"), "");  // the NULL of row 7
    if (token_fails) {
      ASSERT_EQ(log_.size(), 1u);
      EXPECT_TRUE(log_[0].starts_with("mistake:")) << log_[0];
    } else {
      EXPECT_EQ(log_, (std::vector<std::string>{"op:success", "message:ok", "Submitted data:" + batch}));
      EXPECT_EQ(UploadedData(), batch);
    }
  }
}

TEST_F(TransmissionTest, NoRecordsGiveTheEmptyObject) {
  Station("JY03", "");
  const struct {
    const char* name;
    std::vector<std::string> stations;
  } kCases[] = {{"no rows", {"JY03"}}, {"no stations", {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Run("site", c.stations);
    std::vector<std::string> want;
    for (const auto& s : c.stations) want.push_back(Query(s));
    want.push_back("{}");
    EXPECT_EQ(out_, want);
    EXPECT_EQ(log_, (std::vector<std::string>{"op:success", "message:ok", "Submitted data:{}"}));
  }
}

TEST_F(TransmissionTest, StationGivenTwiceIsReadTwice) {
  Station("JY03", "('2022-04-18 06:30:00', 1, 2, 3)");
  Run("site", {"JY03", "JY03"});
  const std::string row =
      R"({"sjbh":"JY03-e","time":1650234600000,"f1":"1","f2":"0"},)"
      R"({"sjbh":"JY03-n","time":1650234600000,"f1":"2","f2":"0"},)"
      R"({"sjbh":"JY03-u","time":1650234600000,"f1":"3","f2":"0"})";
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2], "[" + row + "," + row + "]");
}

TEST_F(TransmissionTest, UnreadableTimeGivesTheZeroPointEveryTime) {
  // Without parseTime the time column arrives as bytes, which give the zero
  // point in time, 0001-01-01 00:00:00 UTC; its millisecond value is
  // computed in wrapping 64-bit nanoseconds.
  ConfigDatasourceAll("raw", server_->Dsn(db_), "mysql", "", "", "");
  Station("JY03", "('2022-04-18 06:30:00', 1, 2, 3)");
  Run("raw", {"JY03"});
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1], R"([{"sjbh":"JY03-e","time":-6795364578871,"f1":"1","f2":"0"},)"
                     R"({"sjbh":"JY03-n","time":-6795364578871,"f1":"2","f2":"0"},)"
                     R"({"sjbh":"JY03-u","time":-6795364578871,"f1":"3","f2":"0"}])");
}

TEST_F(TransmissionTest, UnregisteredDataSourceLogsOneMistakeAndSendsNothing) {
  Run("nowhere", {"JY03"});
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(log_, (std::vector<std::string>{"mistake:[nowhere]对应的配置不完整, 连接字符串为空"}));
  EXPECT_TRUE(standin_->requests(false).empty());
}

TEST_F(TransmissionTest, FailedStationQueryIsLoggedAndTheRunGoesOn) {
  Station("JY05", "('2022-04-18 06:30:00', 1, 2, 3)");
  Run("site", {"JY03", "JY05"});  // JY03 has no table
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2], R"([{"sjbh":"JY05-e","time":1650234600000,"f1":"1","f2":"0"},)"
                     R"({"sjbh":"JY05-n","time":1650234600000,"f1":"2","f2":"0"},)"
                     R"({"sjbh":"JY05-u","time":1650234600000,"f1":"3","f2":"0"}])");
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_TRUE(std::regex_match(log_[0], std::regex(R"(mistake:Error 1146 \(42S02\): Table '.*JY03_24h_pro' doesn't exist)")))
      << log_[0];
  EXPECT_EQ(log_[1], "op:success");
  EXPECT_EQ(log_[3], "Submitted data:" + out_[2]);
}

TEST_F(TransmissionTest, TokenRequestWithoutAnswerEndsTheRun) {
  Station("JY03", "('2022-04-18 06:30:00', 1, 2, 3)");
  standin_->Stop();
  Run("site", {"JY03"});
  EXPECT_EQ(out_.size(), 2u);  // query and batch are printed before the requests
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("mistake:POST " + standin_->base_url() + "/common_api/api_access_token/get_access_token: "))
      << log_[0];
}

// log.batch "summary", for large sites: the batch is uploaded whole, but
// neither the log nor standard output holds it, only its counts.
TEST_F(TransmissionTest, BatchSummaryLogsCountsInPlaceOfTheBatch) {
  Station("JY03", "('2022-04-18 08:00:00', 1.5, 2.5, 3.5), ('2022-04-18 09:00:00', 4, 5, 6)");
  Run("site", {"JY03"}, /*batch_summary=*/true);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[2], "Submitted data:6 records, " + std::to_string(result_.batchBytes) + " bytes");
  EXPECT_EQ(out_, std::vector<std::string>{Query("JY03")}) << "no batch on standard output";
  EXPECT_EQ(testing::CountRecords(UploadedData()), 6) << "the platform still gets the whole batch";
}

TEST_F(TransmissionTest, AnswerWithoutOpAndMessageLogsEmptyTexts) {
  Station("JY03", "");
  standin_->SetTokenAnswer({.body = "<html>502 Bad Gateway</html>", .status = 502});
  standin_->SetUploadAnswer({.body = R"({"code":7})"});
  Run("site", {"JY03"});
  // The token answer's status is said; the upload is still made, with the
  // empty token.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "mistake:POST " + standin_->base_url() + "/common_api/api_access_token/get_access_token: HTTP 502",
                      "op:", "message:", "Submitted data:{}"}));
  auto requests = standin_->requests(false);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].HeaderValues("Cookie"), (std::vector<std::string>{"generator="}));
}

TEST_F(TransmissionTest, ResultTellsPerStationAndPerRequestWhatHappened) {
  Station("JY05", "('2022-04-18 06:30:00', 1, NULL, 3),('2022-04-18 07:30:00', 4, 5, 6)");
  Run("site", {"JY03", "JY05"});  // JY03 has no table
  const SiteRunResult& r = result_;
  EXPECT_EQ(r.site, "site");
  EXPECT_EQ(r.windowStart, "2022-04-18 00:00:00");
  EXPECT_EQ(r.windowEnd, "2022-04-18 13:00:00");
  ASSERT_EQ(r.stations.size(), 2u);
  EXPECT_EQ(r.stations[0].query, Query("JY03"));
  EXPECT_EQ(r.stations[0].rows, 0);
  ASSERT_TRUE(r.stations[0].error.has_value());
  EXPECT_THAT(*r.stations[0].error, ::testing::HasSubstr("JY03_24h_pro' doesn't exist"));
  EXPECT_TRUE(r.stations[1].ok());
  EXPECT_EQ(r.stations[1].rows, 2);
  EXPECT_EQ(r.stations[1].nulls, 1);
  EXPECT_EQ(r.stations[1].first, 1650234600);
  EXPECT_EQ(r.records, 6);
  EXPECT_EQ(r.batchBytes, out_.back().size());
  EXPECT_EQ(r.batchText(), "") << "the batch is freed once logged";
  EXPECT_EQ(r.token.status, 200);
  EXPECT_TRUE(r.tokenReceived);
  EXPECT_EQ(r.upload.status, 200);
  EXPECT_EQ(r.op, "success");
  EXPECT_TRUE(r.Uploaded());
  EXPECT_FALSE(r.AllStationsRead());
  EXPECT_FALSE(r.Delivered()) << "a station's rows did not arrive";
  ASSERT_EQ(r.Problems().size(), 1u);
  EXPECT_THAT(r.Problems()[0], ::testing::StartsWith("station JY03: query failed: Error 1146"));
}

// The summary's copy for the journal ranks the run by what came of it: a
// run that did not deliver is a warning, whatever its text holds; the log
// shows the entry at the caller's position.
TEST_F(TransmissionTest, RunSummaryTellsTheJournalWhetherTheRunDelivered) {
  Station("JY03", "('2022-04-18 06:30:00', 1, 2, 3)");
  Station("JY05", "");
  const struct {
    const char* name;
    std::function<void()> before;
    std::function<SiteRunResult()> run;
    const char* kind;
    const char* priority;
    const char* outcome;  // in the summary
  } kCases[] = {
      {"delivered", [] {}, [&] { return (Run("site", {"JY03"}), result_); }, "pass", "<6>",
       ": delivered; JY03 1 rows"},
      {"refused upload", [&] { standin_->SetUploadAnswer({.body = "busy", .status = 503}); },
       [&] { return (Run("site", {"JY03"}), result_); }, "retry", "<4>",
       ": not delivered: upload refused: HTTP 503"},
      {"a station without a table", [] {}, [&] { return (Run("site", {"JY03", "JY09"}), result_); }, "start-up",
       "<4>", ": not delivered: station JY09: query failed: Error 1146"},
      {"a catch-up without rows sends nothing",
       [] {},
       [&] {
         testing::CapturedStdLog log;
         testing::CapturedStdout out;
         const SiteRow site{"site", {"JY05"}, {"JY05"}, "ARDproject", "ARDprojectHost"};
         const StationWindow window{.station = "JY05", .from = kNow - 86400, .to = kNow - 43201};
         return TransmissionWindows(SiteRunEnv{.clock = clock_.get(), .platform = platform_.get()}, site,
                                    std::span(&window, 1), clock_->Now());
       },
       "catch-up", "<6>", ": nothing to send"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    c.before();
    const SiteRunResult run = c.run();
    int journal[2];
    ASSERT_EQ(0, ::pipe(journal));
    std::string logged;
    int line = 0;
    {
      testing::CapturedStdLog log;
      stdlog::SetJournal(journal[1]);
      line = __LINE__ + 1;
      WriteRunSummary(c.kind, run, kNow + 60);
      stdlog::SetJournal(-1);
      logged = log.Text();
    }
    ::close(journal[1]);
    std::string copy;
    char buf[4096];
    for (ssize_t n; (n = ::read(journal[0], buf, sizeof buf)) > 0;) copy.append(buf, static_cast<size_t>(n));
    ::close(journal[0]);
    const std::string summary = RunSummary(c.kind, run, kNow + 60);
    EXPECT_EQ(copy, c.priority + summary + "\n");
    EXPECT_THAT(summary, ::testing::HasSubstr(c.outcome));
    EXPECT_THAT(logged, ::testing::EndsWith(" transmission_test.cpp:" + std::to_string(line) + ": " + summary + "\n"));
  }
}

// What the platform answers decides what the log says: only a 2xx answer is
// a submission, and nothing it sends can add or break a log entry.
TEST_F(TransmissionTest, PlatformAnswersAreJudgedAndEscaped) {
  Station("JY03", "('2022-04-18 06:30:00', 1, 2, 3)");
  const std::string batch = R"([{"sjbh":"JY03-e","time":1650234600000,"f1":"1","f2":"0"},)"
                            R"({"sjbh":"JY03-n","time":1650234600000,"f1":"2","f2":"0"},)"
                            R"({"sjbh":"JY03-u","time":1650234600000,"f1":"3","f2":"0"}])";
  const std::string upload_url = standin_->base_url() + "/get_data/batch_add_data_by_outside";
  const std::string token_url = standin_->base_url() + "/common_api/api_access_token/get_access_token";
  const struct {
    const char* name;
    std::optional<testing::StandInAnswer> token, upload;
    std::vector<std::string> log;
    int requests;
    bool delivered;
  } kCases[] = {
      {"accepted", std::nullopt, std::nullopt, {"op:success", "message:ok", "Submitted data:" + batch}, 2, true},
      {"413 from the proxy", std::nullopt,
       testing::StandInAnswer{.body = "<html><title>413 Request Entity Too Large</title></html>", .status = 413},
       {"op:", "message:", "mistake:POST " + upload_url + ": HTTP 413"}, 2, false},
      {"500 with the platform's words", std::nullopt,
       testing::StandInAnswer{.body = R"({"op":"fail","message":"数据库写入失败"})", .status = 500},
       {"op:fail", "message:数据库写入失败", "mistake:POST " + upload_url + ": HTTP 500"}, 2, false},
      {"504 gateway time-out", std::nullopt, testing::StandInAnswer{.body = "", .status = 504},
       {"op:", "message:", "mistake:POST " + upload_url + ": HTTP 504"}, 2, false},
      {"401 for a refused token", testing::StandInAnswer{.body = R"({"code":401,"message":"bad secret"})", .status = 401},
       testing::StandInAnswer{.body = R"({"op":"fail","message":"not logged in"})", .status = 401},
       {"mistake:POST " + token_url + ": HTTP 401", "op:fail", "message:not logged in",
        "mistake:POST " + upload_url + ": HTTP 401"},
       2, false},
      {"forged entries in op and message", std::nullopt,
       testing::StandInAnswer{.body = "{\"op\":\"ok\\n2022/04/18 12:00:03 transmission.cpp:1: mistake:forged\","
                                      "\"message\":\"a\\u0000b\\u001b[31mred\\r\\u007f\"}"},
       {"op:ok\\n2022/04/18 12:00:03 transmission.cpp:1: mistake:forged", "message:a\\u0000b\\u001b[31mred\\r\\u007f",
        "Submitted data:" + batch},
       2, true},
      // A peer's text takes at most 4 KiB of a line, cut between two characters.
      {"a message of 2 MiB", std::nullopt,
       testing::StandInAnswer{.body = R"({"op":"success","message":")" + std::string(2 << 20, 'x') + R"("})"},
       {"op:success", "message:" + std::string(4096, 'x') + "… (2093056 bytes more)", "Submitted data:" + batch}, 2,
       true},
      {"an op of 3000 three-byte characters", std::nullopt,
       testing::StandInAnswer{.body = R"({"op":")" + Times(3000, "败") + R"(","message":"ok"})"},
       {"op:" + Times(1365, "败") + "… (4905 bytes more)", "message:ok", "Submitted data:" + batch}, 2, true},
      {"op as a deep array", std::nullopt,
       testing::StandInAnswer{.body = R"({"op":[[["x"]]],"message":{"a":[1,2]}})"},
       {R"(op:[[["x"]]])", R"(message:{"a":[1,2]})", "Submitted data:" + batch}, 2, true},
      {"token that is an object", testing::StandInAnswer{.body = R"({"result":{"t":1}})"}, std::nullopt,
       {"mistake:invalid access token"}, 1, false},
      {"token with a control character", testing::StandInAnswer{.body = "{\"result\":\"ab\\u0001c\"}"}, std::nullopt,
       {"mistake:invalid access token"}, 1, false},
      {"token with DEL", testing::StandInAnswer{.body = "{\"result\":\"ab\\u007fc\"}"}, std::nullopt,
       {"mistake:invalid access token"}, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    if (c.token) standin_->SetTokenAnswer(*c.token);
    if (c.upload) standin_->SetUploadAnswer(*c.upload);
    const size_t before = standin_->requests(false).size();
    Run("site", {"JY03"});
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(out_, (std::vector<std::string>{Query("JY03"), batch}));
    EXPECT_EQ(standin_->requests(false).size() - before, static_cast<size_t>(c.requests));
    EXPECT_EQ(result_.Delivered(), c.delivered);
    EXPECT_EQ(result_.Problems().empty(), c.delivered);
  }
}

TEST(TransmissionWindowTest, WindowTextsAreLocalTime) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  // 2022-03-13 03:30 EDT is an hour after the spring-forward change.
  EXPECT_EQ(LocalDateTimeText(1647156600), "2022-03-13 03:30:00");
  EXPECT_EQ(LocalDateTimeText(1647156600 - 12 * 3600), "2022-03-12 14:30:00");
}

}  // namespace
}  // namespace websrv
