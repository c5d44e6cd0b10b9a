// The leveled logger: its line format, source tags and the application log.
#include "utils/logger.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "utils/stdlog.h"

namespace websrv {
namespace {

TEST(SourceTagTest, FileAndZeroPaddedLine) {
  const struct {
    const char* file;
    unsigned line;
    const char* want;
  } kCases[] = {
      {"/src/MyProj/PrjConf/proj.conf.local.cpp", 7, "[proj.conf.local.cpp:0007]"},
      {"/src/a.cpp", 123, "[a.cpp:0123]"},
      {"/src/a.cpp", 12345, "[a.cpp:12345]"},
      {"/src/a.cpp", 0, "[a.cpp:0000]"},
      {"a.cpp", 57, "[a.cpp:0057]"},  // no "/" at all
      {"src/dir/", 9, "[dir:0009]"},  // trailing "/" removed first
      {"", 9, "[.:0009]"},
      {"/", 9, "[/:0009]"},
      {"///", 9, "[/:0009]"},
      {nullptr, 9, ""},  // position unknown
      {"", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file ? c.file : "(null)");
    EXPECT_EQ(SourceTag(c.file, c.line), c.want);
  }
}

// Mistakes in a format show up inside the text instead of failing the call: `%s` with "a", 2 and
// "c" gives "a", then a marker listing the two arguments left over. Integers print as signed
// 64-bit values, so 18446744073709551615 comes out as -1.
TEST(FormatLogTest, ExpandsTextsIntegersAndMarksMistakes) {
  const struct {
    const char* format;
    // Each list is initialised by braces inside the aggregate, so its backing array lives as long
    // as kCases.
    std::initializer_list<LogArg> args;
    const char* want;
  } kCases[] = {
      {"加载配置文件成功:%s", {"/opt/app/app.config.json"}, "加载配置文件成功:/opt/app/app.config.json"},
      {"加载数据源:%d,配置文件[%s]", {3, std::string_view("ds.json")}, "加载数据源:3,配置文件[ds.json]"},
      {"%d %d", {-9223372036854775807LL - 1, 18446744073709551615ULL}, "-9223372036854775808 -1"},
      {"100%%", {}, "100%"},
      {"%v|%v", {"x", 5}, "x|5"},
      {"[%5d][%-4s][%04d][%.3d][%.2s]", {42, "ab", -7, 5, "xyz"}, "[   42][ab  ][-007][005][xy]"},
      {"no verbs", {}, "no verbs"},
      {"%s and %d", {"one"}, "one and %!d(MISSING)"},
      {"%d", {"text"}, "%!d(string=text)"},
      {"%s", {12}, "%!s(int=12)"},
      {"%q", {"x"}, "%!q(string=x)"},
      {"%s", {"a", 2, "c"}, "a%!(EXTRA int=2, string=c)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%s", {static_cast<const char*>(nullptr)}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatLog(c.format, c.args), c.want);
  }
}

// Captures the standard log in a temporary file, without a header.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/logger_test_XXXXXX";
    // mkstemp writes the final name over the X's, so `name` must be a writable array and is copied
    // to path_ only afterwards.
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    stdlog::SetOutput(fd_);
    stdlog::SetFlags(0);
  }
  void TearDown() override {
    // The log only borrows fd_, so it goes back to standard error before the descriptor is closed.
    stdlog::SetOutput(2);
    stdlog::SetFlags(stdlog::kStdFlags);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Written() const {
    // Opening the file by name gives this reader its own offset, so the log's descriptor stays at
    // its end.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Tag(int line) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[logger_test.cpp:%04d]", line);
    return buf;
  }

  int fd_ = -1;
  std::string path_;
};

TEST_F(LoggerTest, EveryLevelWritesOneLineTaggedWithTheCaller) {
  ILogger& log = AppLogger();
  // The expected tags count up from here, so the four calls must stay on consecutive lines
  // directly below.
  const int first = __LINE__ + 1;
  log.Debugf("d%d", 1);
  log.Infof("加载配置文件成功:%s", "/a/b.json");
  log.Warnf("w");
  log.Errf("e %s", std::string("x"));
  const std::string want = Tag(first) + "[debug]d1\n" + Tag(first + 1) + "[info]加载配置文件成功:/a/b.json\n" +
                           Tag(first + 2) + "[warn]w\n" + Tag(first + 3) + "[err]e x\n";
  EXPECT_EQ(Written(), want);
}

TEST_F(LoggerTest, StandardLogHeaderShowsTheSamePosition) {
  stdlog::SetFlags(stdlog::kShortFile);
  const int line = __LINE__ + 1;
  AppLogger().Infof("m");
  // The header shows the plain line number, whereas the logger's own tag pads it to four digits.
  const std::string where = "logger_test.cpp:" + std::to_string(line) + ": ";
  EXPECT_EQ(Written(), where + Tag(line) + "[info]m\n");
}

TEST_F(LoggerTest, UnknownPositionStartsWithTheLevel) {
  DefaultLogger log;
  // A default-made source_location stands for an unknown position; the entry then has no tag, not
  // an empty pair of brackets.
  log.Write(LogLevel::kWarn, LogFormat("x", std::source_location()), {});
  EXPECT_EQ(Written(), "[warn]x\n");
}

TEST(AppLoggerTest, OneProcessWideDefaultLogger) {
  EXPECT_EQ(&AppLogger(), &AppLogger());
  EXPECT_NE(dynamic_cast<DefaultLogger*>(&AppLogger()), nullptr);
}

}  // namespace
}  // namespace websrv
