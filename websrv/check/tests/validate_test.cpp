// websrv-check -validate and -version: the members of the application
// configuration that websrv does not read, and the program against broken
// configurations, each giving its exit status and its one line; nothing is
// connected to and no password or secret is shown.
#include "websrv/check/validate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "testing/test_io.h"
#include "websrv/check/config_file_errors.h"
#include "websrv/service/version.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadWholeFile;

// A member websrv does not read is a problem inside its own sections, where
// it is almost surely a misspelt setting, and only a warning at the top,
// where it takes nothing from websrv (a comment, a name, another program's
// section).
TEST(MemberCheckTest, NamesEveryMemberThatWebsrvDoesNotRead) {
  const std::string kNotRead = "; websrv does not read it";
  const struct {
    const char* name;
    std::string json;
    std::vector<std::string> problems;
    std::vector<std::string> warnings = {};
  } kCases[] = {
      {"every setting websrv reads",
       R"({"dataPlatform":{"apiBase":"","appId":"","appSecret":"","appSecretFile":"","caFile":"",)"
       R"("connectTimeoutSeconds":1,"lowSpeedSeconds":1,"tokenTimeoutSeconds":1,"uploadTimeoutSeconds":1},)"
       R"("delivery":{"catchUpHours":1,"lateHours":1,"stateFile":"s"},"log":{"batch":"full"},)"
       R"("status":{"metricsFile":"m"},"sites":[{"datasource":"a","stations":[],"scheduledStations":[],)"
       R"("platformDatabase":"d","platformHost":"h"}]})",
       {}},
      // The top level: warnings.
      {"a comment", R"({"_comment":"websrv at site A","sites":[]})", {},
       {R"(app.config.json: unknown member "_comment")" + kNotRead}},
      {"a name", R"({"name":"websrv-a"})", {}, {R"(app.config.json: unknown member "name")" + kNotRead}},
      {"misspelt section", R"({"delivry":{"catchUpHours":24}})", {},
       {R"(app.config.json: unknown member "delivry" (did you mean "delivery"?))" + kNotRead}},
      {"a path as a name", R"({"dataPlatform.apiBase":"https://x"})", {},
       {R"(app.config.json: unknown member "dataPlatform.apiBase")" + kNotRead}},
      {"a name that would break the line", "{\"x\\n2026/12/16 op:forged\":1}", {},
       {R"(app.config.json: unknown member "x\n2026/12/16 op:forged")" + kNotRead}},
      {"a long name is cut", "{\"" + std::string(100, 'z') + "\":1}", {},
       {"app.config.json: unknown member \"" + std::string(64, 'z') + "...\"" + kNotRead}},
      // Inside each of websrv's sections: problems.
      {"in dataPlatform, case", R"({"dataPlatform":{"appid":"1"}})",
       {R"(app.config.json: unknown member "dataPlatform"."appid" (did you mean "appId"?))" + kNotRead}},
      {"in delivery", R"({"delivery":{"catchUpHour":24}})",
       {R"(app.config.json: unknown member "delivery"."catchUpHour" (did you mean "catchUpHours"?))" + kNotRead}},
      {"in status", R"({"status":{"metricFile":"m"}})",
       {R"(app.config.json: unknown member "status"."metricFile" (did you mean "metricsFile"?))" + kNotRead}},
      {"in log", R"({"log":{"batchs":"summary"}})",
       {R"(app.config.json: unknown member "log"."batchs" (did you mean "batch"?))" + kNotRead}},
      {"in a site", R"({"sites":[{"datasource":"a"},{"datasource":"b","platformHots":"h"}]})",
       {R"(app.config.json: unknown member "sites"[1]."platformHots" (did you mean "platformHost"?))" + kNotRead}},
      {"nothing like a setting, at both levels", R"({"comment":"x","status":{"metricsFile":"m","x":1}})",
       {R"(app.config.json: unknown member "status"."x")" + kNotRead},
       {R"(app.config.json: unknown member "comment")" + kNotRead}},
      {"a member given twice", R"({"dataPlatform":{"appId":"1","appId":"2"},"sites":[],"sites":[]})",
       {R"(app.config.json: member "dataPlatform"."appId" is given more than once; websrv reads only the first)",
        R"(app.config.json: member "sites" is given more than once; websrv reads only the first)"}},
      {"not an object", R"([{"dataPlatform":{}}])",
       {"app.config.json: not a JSON object; websrv would use none of it"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = NewSVFromBytes(c.json);
    ASSERT_TRUE(doc) << doc.error().message;
    const MemberCheck got = CheckAppConfigMembers(*doc, "app.config.json");
    EXPECT_EQ(got.problems, c.problems);
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

// A JSON error said in English names the loader's place and what stood
// there, by its kind: JSON's punctuation as it is, nothing else of the file.
TEST(JsonErrorInEnglishTest, SaysWhereWhatWasExpectedAndWhatWasFound) {
  const std::string kSecret = "5ec7e7a11ce0b0b0";
  const struct {
    const char* name;
    std::string text;
    std::string want;  // after "<file>: "
  } kCases[] = {
      {"a missing comma", R"({"a":1 "b":2})",
       R"(not valid JSON at line 1, column 8: expected a "," or the end of the object or array, found '"')"},
      {"a missing colon after a secret's name", R"({"appSecret" ")" + kSecret + R"("})",
       R"(not valid JSON at line 1, column 14: expected a ":" after the member's name, found '"')"},
      {"a word that is no value", R"({"a":tru})",
       "not valid JSON at line 1, column 6: expected a value (a string in double quotes, a number, an object, an "
       "array, true, false or null), found a letter"},
      {"a secret without quotes", R"({"appSecret":)" + kSecret + "}",
       R"(not valid JSON at line 1, column 16: expected a "," or the end of the object or array, found a letter)"},
      {"single quotes", R"({'a':1})",
       R"(not valid JSON at line 1, column 2: expected a member's name in double quotes, found a single quote (JSON quotes with "))"},
      {"a comma before the end", R"({"a":1,})",
       R"(not valid JSON at line 1, column 8: expected a member's name in double quotes, found '}')"},
      {"a string cut off", R"({"a":")" + kSecret,
       R"(not valid JSON at line 1, column 23: expected the '"' that ends a string, found the end of the file)"},
      {"an array closed by a brace", R"({"a":[1,2}})",
       R"(not valid JSON at line 1, column 10: expected a "," or the end of the object or array, found '}')"},
      {"an object not closed", "{\"a\":{\"b\":1}\n",
       R"(not valid JSON at line 2, column 1: expected a "}" that ends an object, found the end of the file)"},
      {"text after the document", R"({"a":1}x)",
       "not valid JSON at line 1, column 8: expected nothing more: the document had ended, found a letter"},
      {"a comment", "{\n  // the platform\n  \"a\":1}",
       "not valid JSON at line 2, column 3: expected a member's name in double quotes, found a comment mark (JSON "
       "has no comments)"},
      {"a control character", "{\"a\":\x01}",
       "not valid JSON at line 1, column 6: expected a value (a string in double quotes, a number, an object, an "
       "array, true, false or null), found a control character"},
      {"Chinese before the place, a byte-order mark before all",
       "\xEF\xBB\xBF{\"名称\":\"值\" \"b\":1}",
       R"(not valid JSON at line 1, column 11: expected a "," or the end of the object or array, found '"')"},
      {"a value outside ASCII", R"({"a":值})",
       "not valid JSON at line 1, column 6: expected a value (a string in double quotes, a number, an object, an "
       "array, true, false or null), found a character outside ASCII"},
      {"an empty file", " \n", "not valid JSON: the file is empty"},
  };
  testing::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("app.config.json", c.text);
    const auto said = JsonErrorInEnglish(path);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, path + ": " + c.want);
    EXPECT_THAT(*said, Not(HasSubstr(kSecret.substr(0, 4))));
    // The place is the loader's own.
    auto loaded = NewSVFromConfigFile(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(JsonErrorFile(loaded.error()), path);
    std::smatch place;
    if (c.want.starts_with("not valid JSON at line") &&
        std::regex_search(loaded.error().message, place, std::regex("第([0-9]+)行第([0-9]+)列"))) {
      EXPECT_THAT(*said, HasSubstr("at line " + place[1].str() + ", column " + place[2].str() + ":"));
    }
  }
  dir.Write("app.config.json", R"({"a":1})");
  EXPECT_EQ(JsonErrorInEnglish(dir.path() + "/app.config.json"), std::nullopt) << "a file that reads";
  EXPECT_EQ(JsonErrorInEnglish(dir.path() + "/missing.json"), std::nullopt);
  EXPECT_EQ(JsonErrorFile(Error{"配置文件(x.json)超过16 MiB", ErrorKind::kTooLarge}), std::nullopt);
  EXPECT_EQ(JsonErrorFile(Error{"JSON解析异常, 文件:/a, 第b/x.json, 第3行第4列: 缺少值分隔符,", ErrorKind::kParse}),
            "/a, 第b/x.json");
}

// ---- The program ----

constexpr char kSecret[] = "5ec7e7a11ce0b0b0c0ffee0123456789";
constexpr char kPassword[] = "Pw-never-shown-81";

std::string Program() { return std::string(std::getenv("WEBSRV_BINARY_DIR")) + "/bin/websrv-check"; }

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs websrv-check in `dir` with only PATH, TZ and `env` in its environment.
RunResult RunCheck(const std::string& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv_texts = {Program()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  env_texts.insert(env_texts.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
  RunResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return result;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "websrv-check did not end within 60 s";
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadWholeFile(out_path);
  result.err = ReadWholeFile(err_path);
  return result;
}

// The lines of websrv-check's own on standard error (the loaders' lines
// have a date in front).
std::vector<std::string> OwnLines(const std::string& err) {
  std::vector<std::string> lines;
  for (auto& line : testing::SplitLines(err)) {
    if (line.starts_with("websrv-check: ")) lines.push_back(line.substr(14));
  }
  return lines;
}

// A configuration that passes, in pieces that each case replaces.
struct Files {
  std::string dataPlatform =
      R"({"apiBase":"https://dataplatform.example.org","appId":"123456789012345678","caFile":""})";
  std::string delivery = R"({"catchUpHours":168,"stateFile":"websrv.state.json"})";
  std::string status = R"({"metricsFile":"metrics/websrv.prom"})";
  std::string sites = R"([{"datasource":"alpha","stations":["JY03","JY05"],"platformDatabase":"ARDproject",)"
                      R"("platformHost":"ARDprojectHost"}])";
  std::string extra;  // more members of app.config.json, each with a "," in front
  std::string dsn = std::string("websrv:") + kPassword +
                    "@tcp(db.example.org:3306)/alpha?parseTime=true&loc=Local&timeout=10s";
  std::string driver = "mysql";
  // Set: replaces the whole file.
  std::optional<std::string> app_text, datasource_text;
  // More files in the working directory, with their modes.
  struct File {
    std::string name, text;
    mode_t mode;
  };
  std::vector<File> files;

  std::string App() const {
    return app_text.value_or(R"({"dataPlatform":)" + dataPlatform + R"(,"delivery":)" + delivery +
                             R"(,"status":)" + status + R"(,"sites":)" + sites + extra + "}");
  }
  std::string DataSources() const {
    return datasource_text.value_or(R"({"datasource":[{"id":"alpha","drivername":")" + driver +
                                    R"(","connstring":")" + dsn + R"("}]})");
  }
};

TEST(ValidateProgramTest, EachBrokenConfigurationGivesItsStatusAndLine) {
  const std::string kFine = "the configuration is fine (read: app.config.json, datasource.config.json (1 data "
                            "source), 1 site)";
  const std::string secret_env = std::string("DATA_PLATFORM_APP_SECRET=") + kSecret;
  // The platform's secret in a file of this mode.
  auto app_secret_file = [](mode_t mode) {
    return [mode](Files& f) {
      f.dataPlatform = R"({"apiBase":"https://dataplatform.example.org","appId":"123456789012345678","caFile":"",)"
                       R"("appSecretFile":"platform-secret"})";
      f.files.push_back({"platform-secret", std::string(kSecret) + "\n", mode});
    };
  };
  const std::string kAdvice = "; make it 0600, or 0640 with a group that only websrv is in";
  const struct {
    const char* name;
    std::function<void(Files&)> change;
    int status;
    // websrv-check's lines on standard error, before the count: all of them,
    // in order, or with `more` the first ones.
    std::vector<std::string> want;
    std::vector<std::string> env = {};
    bool more = false;
  } kCases[] = {
      {"all fine", [](Files&) {}, 0, {}},
      // A top-level member websrv does not read is a warning; inside its
      // sections, a problem that keeps it from starting.
      {"a misspelt section", [](Files& f) { f.extra = R"(,"delivry":{"catchUpHours":24})"; }, 0,
       {R"(warning: app.config.json: unknown member "delivry" (did you mean "delivery"?); websrv does not read it)"}},
      {"a comment and a name at the top", [](Files& f) { f.extra = R"(,"_comment":"site A","name":"websrv-a")"; }, 0,
       {R"(warning: app.config.json: unknown member "_comment"; websrv does not read it)",
        R"(warning: app.config.json: unknown member "name"; websrv does not read it)"}},
      {"an unknown member in dataPlatform",
       [](Files& f) {
         f.dataPlatform =
             R"({"apiBase":"https://p.example","appId":"123456789012345678","caFile":"","lowSpeedSecond":5})";
       },
       1,
       {R"(app.config.json: unknown member "dataPlatform"."lowSpeedSecond" (did you mean "lowSpeedSeconds"?); )"
        R"(websrv does not read it)"}},
      {"an unknown member in delivery",
       [](Files& f) { f.delivery = R"({"catchUpHours":168,"stateFile":"websrv.state.json","lateHour":24})"; }, 1,
       {R"(app.config.json: unknown member "delivery"."lateHour" (did you mean "lateHours"?); websrv does not read )"
        R"(it)"}},
      {"an unknown member in status",
       [](Files& f) { f.status = R"({"metricsFile":"metrics/websrv.prom","metricFile":"x.prom"})"; }, 1,
       {R"(app.config.json: unknown member "status"."metricFile" (did you mean "metricsFile"?); websrv does not )"
        R"(read it)"}},
      {"an unknown member in log", [](Files& f) { f.extra = R"(,"log":{"batch":"full","_comment":"x"})"; }, 1,
       {R"(app.config.json: unknown member "log"."_comment"; websrv does not read it)"}},
      {"an unknown member in a site",
       [](Files& f) {
         f.sites = R"([{"datasource":"alpha","stations":["JY03"],"platformDatabase":"A","platformHots":"B",)"
                   R"("platformHost":"B"}])";
       },
       1,
       {R"(app.config.json: unknown member "sites"[0]."platformHots" (did you mean "platformHost"?); websrv does )"
        R"(not read it)"}},
      // Said first and plainly, with what websrv would run with; the
      // problems of the built-in sites and defaults are not the operator's.
      {"app.config.json is not JSON", [](Files& f) { f.app_text = std::string(R"({"dataPlatform":{"appSecret" ")") +
                                                                  kSecret + "\"}}"; },
       2,
       {"JSON解析异常, 文件:app.config.json, 第1行第30列: 缺少键值分隔符：",
        R"(app.config.json: not valid JSON at line 1, column 30: expected a ":" after the member's name, found '"')",
        "websrv would then run with its built-in sites (pellagrove, quinmere, tarnwick) and none of the settings of "
        "app.config.json; put it right first (what websrv would do without it is not checked)"}},
      {"app.config.json is not JSON, and no datasource.config.json",
       [](Files& f) {
         f.app_text = R"({"sites":[{"datasource":"alpha"}]],"dataPlatform":{}})";
         f.datasource_text = "";
       },
       2,
       {"JSON解析异常, 文件:app.config.json, 第1行第34列: 缺少值分隔符,",
        R"(app.config.json: not valid JSON at line 1, column 34: expected a "," or the end of the object or array, )"
        R"(found ']')",
        "websrv would then run with its built-in sites (pellagrove, quinmere, tarnwick) and none of the settings of "
        "app.config.json; put it right first (what websrv would do without it is not checked)",
        "找不到对应的配置文件[datasource.config.json]."}},
      {"a broken file before the one that loads",
       [](Files& f) { f.files.push_back({"websrv.config.json", R"({"sites" [])", 0600}); },
       2,
       {"JSON解析异常, 文件:websrv.config.json, 第1行第10列: 缺少键值分隔符：",
        R"(websrv.config.json: not valid JSON at line 1, column 10: expected a ":" after the member's name, found '[')",
        "websrv would then read app.config.json instead"}},
      {"datasource.config.json is not JSON",
       [](Files& f) { f.datasource_text = std::string(R"({"datasource":[{"id":"alpha","connstring":"u:)") +
                                          kPassword + "@tcp(h)/d\"\n \"x\":1}]}"; },
       2,
       {"JSON解析异常, 文件:datasource.config.json, 第2行第2列: 缺少值分隔符,",
        R"(datasource.config.json: not valid JSON at line 2, column 2: expected a "," or the end of the object or )"
        R"(array, found '"')",
        "site alpha: [alpha]对应的配置不完整, 连接字符串为空"}},
      {"no datasource.config.json", [](Files& f) { f.datasource_text = ""; }, 1,
       {"找不到对应的配置文件[datasource.config.json].", "site alpha: [alpha]对应的配置不完整, 连接字符串为空"}},
      {"a site's data source is not in the file",
       [](Files& f) {
         f.sites = R"([{"datasource":"alpha","stations":["JY03"],"platformDatabase":"A","platformHost":"B"},)"
                   R"({"datasource":"beta","stations":["JY13"],"platformDatabase":"Q","platformHost":"R"}])";
       },
       1, {"site beta: [beta]对应的配置不完整, 连接字符串为空"}},
      {"a bad site table",
       [](Files& f) {
         f.sites = R"([{"datasource":"alpha","stations":["JY 03"],"platformDatabase":"A","platformHost":"B"}])";
       },
       1,
       {R"(bad "sites" in the application configuration: "sites"[0] ("alpha"): "stations"[0]: "JY 03" is not a )"
        R"(station code (1 to 64 letters, digits or _))"}},
      {"a bad appId", [](Files& f) { f.dataPlatform = R"({"apiBase":"https://p.example","appId":"12345"})"; }, 1,
       {"dataPlatform.appId must be 18 digits"}},
      {"a bad secret in the environment", [](Files&) {}, 1,
       {"dataPlatform.appSecret must be 32 lowercase hexadecimal characters"},
       {"DATA_PLATFORM_APP_SECRET=NOT-HEX-" + std::string(kSecret).substr(0, 16)}},
      {"a bad time limit",
       [](Files& f) {
         f.dataPlatform = R"({"apiBase":"https://p.example","appId":"123456789012345678","lowSpeedSeconds":0})";
       },
       1, {"dataPlatform.lowSpeedSeconds must be a whole number of seconds from 1 to 86400"}},
      {"a bad catch-up", [](Files& f) { f.delivery = R"({"catchUpHours":-1})"; }, 1,
       {"delivery.catchUpHours must be a whole number from 0 to 87600"}},
      {"an unknown option of the connection string", [](Files& f) { f.dsn += "&bogus=1"; }, 1,
       {R"(site alpha: invalid DSN: unknown option "bogus")"}},
      {"another driver", [](Files& f) { f.driver = "postgres"; }, 1,
       {R"(site alpha: sql: unknown driver "postgres" (drivername must be "mysql"))"}},
      {"no parseTime",
       [](Files& f) { f.dsn = std::string("websrv:") + kPassword + "@tcp(db.example.org)/alpha?loc=Local"; }, 1,
       {"site alpha: the connection string lacks parseTime=true: the time column would not be read as a time, and "
        "every record would carry the time -6795364578871"}},
      {"a CA file that is not there", [](Files& f) { f.dsn += "&tls=true&tlsCA=%252Fnowhere%252Fdb-ca.pem"; }, 1,
       {R"(site alpha: option tlsCA: cannot read "/nowhere/db-ca.pem": No such file or directory)"}},
      {"several problems at once",
       [](Files& f) {
         f.extra = R"(,"dataplatform":{})";
         f.delivery = R"({"stateFile":""})";
         f.driver = "pg";
       },
       1,
       {R"(site alpha: sql: unknown driver "pg" (drivername must be "mysql"))", "delivery.stateFile must be a file name",
        R"(warning: app.config.json: unknown member "dataplatform" (did you mean "dataPlatform"?); websrv does not )"
        R"(read it)"}},
      // A secret file that others may read is a warning; one its group may
      // read is the way to give it to the service's user.
      {"a secret file of mode 0600", app_secret_file(0600), 0, {}},
      {"a secret file of mode 0640", app_secret_file(0640), 0, {}},
      {"a secret file of mode 0644", app_secret_file(0644), 0,
       {R"(warning: dataPlatform.appSecretFile "platform-secret" is readable by others (mode 0644))" + kAdvice}},
      {"a secret file of mode 0604", app_secret_file(0604), 0,
       {R"(warning: dataPlatform.appSecretFile "platform-secret" is readable by others (mode 0604))" + kAdvice}},
      {"a password file of mode 0644",
       [](Files& f) {
         f.datasource_text = R"({"datasource":[{"id":"alpha","connstring":"websrv@tcp(db.example.org:3306)/alpha?)"
                             R"(parseTime=true&loc=Local","passwordFile":"db-alpha"}]})";
         f.files.push_back({"db-alpha", std::string(kPassword) + "\n", 0644});
       },
       0, {R"(warning: [alpha] passwordFile "db-alpha" is readable by others (mode 0644))" + kAdvice}},
      {"a metrics directory that is not there", [](Files& f) { f.status = R"({"metricsFile":"/nowhere/x.prom"})"; },
       0,
       {R"(warning: status.metricsFile "/nowhere/x.prom": the directory "/nowhere" cannot be written: No such file or )"
        R"(directory; websrv could not write its metrics)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir.path() + "/metrics").c_str(), 0755));
    Files files;
    c.change(files);
    dir.Write("app.config.json", files.App());
    if (!files.datasource_text || !files.datasource_text->empty()) {
      dir.Write("datasource.config.json", files.DataSources());
    }
    for (const auto& file : files.files) {
      dir.Write(file.name, file.text);
      ASSERT_EQ(0, ::chmod((dir.path() + "/" + file.name).c_str(), file.mode));
    }
    std::vector<std::string> env = c.env;
    if (env.empty()) env.push_back(secret_env);
    const RunResult run = RunCheck(dir.path(), {"-validate"}, env);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> lines = OwnLines(run.err);
    if (c.status == 0) {
      EXPECT_EQ(run.out, "websrv-check: " + kFine + "\n");
    } else {
      // The last line counts the problems and says what was read.
      ASSERT_FALSE(lines.empty()) << run.err;
      EXPECT_THAT(lines.back(), ::testing::StartsWith("the configuration has "));
      lines.pop_back();
      EXPECT_EQ(run.out, "");
    }
    if (c.more) {
      ASSERT_GE(lines.size(), c.want.size()) << run.err;
      lines.resize(c.want.size());
    }
    EXPECT_EQ(lines, c.want) << run.err;
    for (const std::string& text : {run.out, run.err}) {
      EXPECT_THAT(text, Not(HasSubstr(kSecret)));
      EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/websrv.state.json")) << "-validate wrote the state";
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cServer.log")) << "-validate opened a log";
  }
}

// `text` with every run of spaces and line ends made one space.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// When -status fails is said once, the same way in the usage text and in
// the README: the rule the status computes, not a number of hours behind.
TEST(ValidateProgramTest, HelpSaysWhenStatusFailsAsTheReadmeDoes) {
  const std::string kRule =
      "exit 1 when a station is late: a pass more than an hour past should have delivered it and did not";
  testing::TempDir dir;
  const RunResult help = RunCheck(dir.path(), {"-h"});
  EXPECT_EQ(help.status, 0);
  const std::string readme = ReadWholeFile(std::string(std::getenv("WEBSRV_SOURCE_DIR")) + "/README.md");
  ASSERT_FALSE(readme.empty());
  for (const auto& [name, text] : {std::pair{"-h", OneLine(help.err)}, std::pair{"README.md", OneLine(readme)}}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(text, HasSubstr(kRule));
    EXPECT_THAT(text, Not(HasSubstr("hours behind")));
  }
}

TEST(ValidateProgramTest, VersionNamesTheBuild) {
  testing::TempDir dir;
  const RunResult run = RunCheck(dir.path(), {"-version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "websrv-check " + std::string(VersionText()) + "\n");
  const std::regex form(R"(websrv-check \d+\.\d+\.\d+ \(build [A-Za-z0-9._+~-]+, \d{4}-\d{2}-\d{2}\)\n)");
  EXPECT_TRUE(std::regex_match(run.out, form)) << run.out;
  EXPECT_EQ(std::string(VersionText()), std::string(VersionNumber()) + " (build " + BuildId() + ", " + BuildDate() + ")");
}

}  // namespace
}  // namespace websrv
