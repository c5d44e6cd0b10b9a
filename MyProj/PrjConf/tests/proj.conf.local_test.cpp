// The application configuration: app.config.json found, read and checked.
#include "MyProj/PrjConf/proj.conf.local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/initial.h"
#include "utils/stdlog.h"

namespace websrv {
namespace {

namespace fs = std::filesystem;

// A program "installed" in <tmp>/opt/app and started from <tmp>/home/op,
// with the standard log captured in a file.
class AppConfigTest : public ::testing::Test {
 protected:
  // The old working directory is saved before Enter changes it, and the program arguments are set
  // before a test asks for candidates, because both feed the candidate paths. The log file lies in
  // root_, outside app_ and home_, where no candidate is looked for.
  void SetUp() override {
    char tmpl[] = "/tmp/prjconf-XXXXXX";
    root_ = mkdtemp(tmpl);
    app_ = root_ / "opt/app";
    home_ = root_ / "home/op";
    fs::create_directories(app_);
    fs::create_directories(home_);
    old_cwd_ = fs::current_path();
    Enter(home_);
    SetProgramArguments(std::vector<std::string>{(app_ / "websrv").string()});
    log_path_ = root_ / "log.txt";
    log_fd_ = open(log_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    stdlog::SetOutput(log_fd_);
    ResetAppConfigForTesting();
  }
  // The log goes back to standard error (descriptor 2) before its file is closed, and the working
  // directory is left before the tree that contains it is removed.
  void TearDown() override {
    stdlog::SetOutput(2);
    close(log_fd_);
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    ResetAppConfigForTesting();
  }
  void Enter(const fs::path& dir) {
    fs::current_path(dir);
    // Changing the working directory does not touch the environment, so PWD is set by hand to
    // agree with it.
    setenv("PWD", dir.c_str(), 1);
  }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The logger lines, without the standard log's date-and-time header.
  std::vector<std::string> LogLines() const {
    // Reads through a stream of its own, so the write offset of log_fd_ does not move.
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, header)) << line;
      lines.push_back(std::regex_replace(line, header, ""));
    }
    return lines;
  }
  // Gives a regular expression, not plain text: the source line may be any four digits. The path
  // goes in unescaped, so a dot in it matches any character.
  static std::string Info(const std::string& path) {
    return "\\[proj\\.conf\\.local\\.cpp:\\d{4}\\]\\[info\\]加载配置文件成功:" + path;
  }
  // The closing ".+" asks for some reason after the colon without fixing its wording; the tests of
  // exact messages compare the text themselves.
  static std::string Err(const std::string& path) {
    return "\\[proj.conf.local.cpp:\\d{4}\\]\\[err\\]加载配置文件\\[" + path + "\\]出现异常:.+";
  }
  void ExpectLines(const std::vector<std::string>& patterns) const {
    auto lines = LogLines();
    // A wrong count leaves this helper at once, so patterns[i] below cannot run past its end.
    ASSERT_EQ(patterns.size(), lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  !~ " << patterns[i];
    }
  }

  fs::path root_, app_, home_, old_cwd_, log_path_;
  int log_fd_ = -1;
};

TEST_F(AppConfigTest, CandidatesFollowTheSearchOrder) {
  const std::string dir = app_.string();
  EXPECT_EQ(AppConfigCandidates(),
            (std::vector<std::string>{"websrv.config.json", dir + "/websrv.config.json", dir + "/app.config.json",
                                      dir + "/config/app.config.json", "config/app.config.json", "app.config.json"}));
  // The extension of the program name is not part of the file name.
  SetProgramArguments(std::vector<std::string>{"./websrv.bin"});
  // "./websrv.bin" loses both its directory and ".bin", which gives "websrv".
  EXPECT_EQ(AppConfigCandidates()[0], "websrv.config.json");
  // The program argument is relative here, so the program directory comes out as the working
  // directory in absolute form.
  EXPECT_EQ(AppConfigCandidates()[1], home_.string() + "/websrv.config.json");
}

// With none of the six paths present each existence check fails before anything is read, hence no
// error lines either.
TEST_F(AppConfigTest, NothingToLoadLeavesNoConfigAndNoLines) {
  EXPECT_FALSE(LoadConfigFromAnyWhere().has_value());
  EXPECT_FALSE(AppConfig().has_value());
  ExpectLines({});
}

// The first and the sixth candidate are both present. The single info line shows that the search
// stopped at the first, since loading the other would have logged a line too.
TEST_F(AppConfigTest, ExecutableNamedFileWinsOverSharedFile) {
  Write(home_ / "websrv.config.json", R"({"who":"own"})");
  Write(home_ / "app.config.json", R"({"who":"shared"})");
  auto got = LoadConfigFromAnyWhere();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AsString("who", ""), "own");
  ASSERT_TRUE(AppConfig().has_value());
  EXPECT_EQ(AppConfig()->AsString("who", ""), "own");
  ExpectLines({Info("websrv.config.json")});
}

// The digits beside the writes are places in the search order. Candidate 2 is absent and so
// silent, and 6 comes after the hit at 3, which leaves one error line and one info line.
TEST_F(AppConfigTest, BrokenCandidateIsReportedAndSearchGoesOn) {
  Write(home_ / "websrv.config.json", "{\"a\":");                // 1: not JSON
  Write(app_ / "app.config.json", R"({"who":"beside program"})");  // 3
  Write(home_ / "app.config.json", R"({"who":"working dir"})");    // 6
  auto got = LoadConfigFromAnyWhere();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(AppConfig()->AsString("who", ""), "beside program");
  ExpectLines({Err("websrv.config.json"), Info((app_ / "app.config.json").string())});
}

// The candidate list is not freed of duplicates. With both directories equal, the first two paths
// name one broken file, which is read and logged twice before the third candidate loads.
TEST_F(AppConfigTest, SameFileIsTriedByRelativeAndAbsolutePath) {
  Enter(app_);  // working directory == program directory
  Write(app_ / "websrv.config.json", "not json");
  Write(app_ / "app.config.json", R"({"ok":1})");
  ASSERT_TRUE(LoadConfigFromAnyWhere().has_value());
  ExpectLines({Err("websrv.config.json"), Err((app_ / "websrv.config.json").string()),
               Info((app_ / "app.config.json").string())});
}

// The existence check accepts a directory, so the failure comes from reading it and is logged. The
// document then comes from the fifth candidate, relative to the working directory.
TEST_F(AppConfigTest, DirectoryCandidateCountsAsPresentAndFails) {
  fs::create_directories(home_ / "websrv.config.json");
  Write(home_ / "config/app.config.json", R"([1,2])");
  auto got = LoadConfigFromAnyWhere();
  ASSERT_TRUE(got.has_value());
  // The top level of the document may be an array, not just an object.
  EXPECT_EQ(got->Length(), 2);
  ExpectLines({Err("websrv.config.json"), Info("config/app.config.json")});
}

// Fails for every piece of `secret` of 8 bytes or more that shows in `text`.
void ExpectNoPieceOf(const std::string& secret, const std::string& text) {
  // Written as i + 8 <= size because size - 8 would wrap around for a shorter secret. The 32
  // characters of kSecret give 25 windows; a secret under 8 bytes gives none.
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    EXPECT_EQ(std::string::npos, text.find(secret.substr(i, 8))) << "\"" << secret.substr(i, 8) << "\" in " << text;
  }
}

// The first candidate cannot be used; the search reports it without a byte
// of its text, keeps it as a problem and loads the last candidate.
TEST_F(AppConfigTest, UnusableCandidatesAreReportedWithoutTheirTextAndSkipped) {
  const std::string kSecret = "5ef8c2c8dde0535f5245ff7e62ba5daa";
  enum class Make { kText, kZeroLink, kFifo, kOversize };
  // Columns count from 1, and a tab is one column. In the first case the quote that opens the
  // secret is column 52. In the second two tabs stand before "appId", hence column 3. In the third
  // the secret fills columns 31 to 62, and the error points one past the end, at 63.
  const struct {
    const char* name;
    Make make;
    std::string text;
    std::string error;  // for the path "websrv.config.json"
    ErrorKind kind;
  } kCases[] = {
      {"colon missing after appSecret", Make::kText,
       R"({"dataPlatform":{"apiBase":"https://x","appSecret" ")" + kSecret + R"("}})",
       "JSON解析异常, 文件:websrv.config.json, 第1行第52列: 缺少键值分隔符：", ErrorKind::kParse},
      {"comma missing after appSecret", Make::kText,
       "{\n\t\"dataPlatform\": {\n\t\t\"appSecret\": \"" + kSecret +
           "\"\n\t\t\"appId\": \"123456789012345678\"\n\t}\n}",
       "JSON解析异常, 文件:websrv.config.json, 第4行第3列: 缺少值分隔符,", ErrorKind::kParse},
      {"appSecret not closed", Make::kText, R"({"dataPlatform":{"appSecret":")" + kSecret,
       "JSON解析异常, 文件:websrv.config.json, 第1行第63列: 缺少字符串结束\"", ErrorKind::kParse},
      {"link to /dev/zero", Make::kZeroLink, "", "配置文件(websrv.config.json)不是普通文件", ErrorKind::kTooLarge},
      {"FIFO", Make::kFifo, "", "配置文件(websrv.config.json)不是普通文件", ErrorKind::kTooLarge},
      {"16 MiB and a byte", Make::kOversize, R"({"dataPlatform":{"appSecret":")" + kSecret + "\"",
       "配置文件(websrv.config.json)超过16 MiB", ErrorKind::kTooLarge},
  };
  // This is the sixth candidate, so each case also shows that the search passes over the absent
  // ones between.
  Write(home_ / "app.config.json", R"({"who":"last candidate"})");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Drops the document and the problems of the previous case, which could otherwise satisfy the
    // checks below.
    ResetAppConfigForTesting();
    ASSERT_EQ(0, ftruncate(log_fd_, 0));
    // Truncating does not move the descriptor's offset. Without the seek the next line would be
    // written at the old offset, behind a gap of zero bytes.
    ASSERT_EQ(0, lseek(log_fd_, 0, SEEK_SET));
    const fs::path first = home_ / "websrv.config.json";
    // Removes a link itself, not its target, and does nothing when the file is absent, as in the
    // first round. A FIFO left here would make the oversize case wait for a reader when it opens
    // the path for writing.
    fs::remove(first);
    switch (c.make) {
      case Make::kText:
        Write(first, c.text);
        break;
      case Make::kZeroLink:
        fs::create_symlink("/dev/zero", first);
        break;
      case Make::kFifo:
        ASSERT_EQ(0, mkfifo(first.c_str(), 0600));
        break;
      case Make::kOversize:
        Write(first, c.text);
        // Extends the short text with zero bytes to 16 * 1048576 + 1 = 16777217 bytes, one over
        // the limit, with the secret still at the front.
        ASSERT_EQ(0, truncate(first.c_str(), (16 << 20) + 1));
        break;
    }
    auto got = LoadConfigFromAnyWhere();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ("last candidate", AppConfig()->AsString("who", ""));

    auto lines = LogLines();
    ASSERT_EQ(2u, lines.size()) << ::testing::PrintToString(lines);
    const std::string err = "[err]加载配置文件[websrv.config.json]出现异常:";
    ASSERT_NE(std::string::npos, lines[0].find(err)) << lines[0];
    // Cuts off the header and the prefix and compares the whole remainder, so extra text after the
    // expected message fails as well.
    EXPECT_EQ(c.error, lines[0].substr(lines[0].find(err) + err.size()));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(Info("app.config.json")))) << lines[1];

    // The candidate that loaded is not a problem, so just the first path is listed.
    ASSERT_EQ(1u, AppConfigProblems().size());
    EXPECT_EQ("websrv.config.json", AppConfigProblems()[0].path);
    EXPECT_EQ(c.error, AppConfigProblems()[0].error.message);
    // The link and the FIFO share kTooLarge with the oversize file; the message tells them apart.
    EXPECT_EQ(c.kind, AppConfigProblems()[0].error.kind);
    for (const auto& line : lines) ExpectNoPieceOf(kSecret, line);
  }
}

// Both present candidates are cut short, so the search runs to its end and lists both in search
// order. The columns point one past the text: "{" fails at column 2 and "[1" at column 3.
TEST_F(AppConfigTest, ProblemsAreThoseOfTheLastSearch) {
  Write(home_ / "websrv.config.json", "{");
  Write(app_ / "app.config.json", "[1");
  EXPECT_FALSE(LoadConfigFromAnyWhere().has_value());
  const struct {
    std::string path;
    std::string error;
  } kWant[] = {
      {"websrv.config.json", "JSON解析异常, 文件:websrv.config.json, 第1行第2列: 缺少对象的结束返回符}"},
      {(app_ / "app.config.json").string(),
       "JSON解析异常, 文件:" + (app_ / "app.config.json").string() + ", 第1行第3列: 缺少数组结构的结束返回符]"},
  };
  ASSERT_EQ(std::size(kWant), AppConfigProblems().size());
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    EXPECT_EQ(kWant[i].path, AppConfigProblems()[i].path);
    EXPECT_EQ(kWant[i].error, AppConfigProblems()[i].error.message);
    EXPECT_EQ(ErrorKind::kParse, AppConfigProblems()[i].error.kind);
  }
  // Mended: the next search has no problem left.
  Write(home_ / "websrv.config.json", "{}");
  // An empty object is a loaded document, not a missing one. The third candidate is still broken,
  // but the search ends at the first, and the old problems were cleared at its start.
  EXPECT_TRUE(LoadConfigFromAnyWhere().has_value());
  EXPECT_TRUE(AppConfigProblems().empty());
}

}  // namespace
}  // namespace websrv
