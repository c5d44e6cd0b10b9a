#include "MyProj/PrjConf/proj.conf.local.h"

#include <fcntl.h>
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
  void TearDown() override {
    stdlog::SetOutput(2);
    close(log_fd_);
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    ResetAppConfigForTesting();
  }
  void Enter(const fs::path& dir) {
    fs::current_path(dir);
    setenv("PWD", dir.c_str(), 1);
  }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The logger lines, without the standard log's date-and-time header.
  std::vector<std::string> LogLines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, header)) << line;
      lines.push_back(std::regex_replace(line, header, ""));
    }
    return lines;
  }
  static std::string Info(const std::string& path) {
    return "\\[proj\\.conf\\.local\\.cpp:\\d{4}\\]\\[info\\]加载配置文件成功:" + path;
  }
  static std::string Err(const std::string& path) {
    return "\\[proj.conf.local.cpp:\\d{4}\\]\\[err\\]加载配置文件\\[" + path + "\\]出现异常:.+";
  }
  void ExpectLines(const std::vector<std::string>& patterns) const {
    auto lines = LogLines();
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
  EXPECT_EQ(AppConfigCandidates()[0], "websrv.config.json");
  EXPECT_EQ(AppConfigCandidates()[1], home_.string() + "/websrv.config.json");
}

TEST_F(AppConfigTest, NothingToLoadLeavesNoConfigAndNoLines) {
  EXPECT_FALSE(LoadConfigFromAnyWhere().has_value());
  EXPECT_FALSE(AppConfig().has_value());
  ExpectLines({});
}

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

TEST_F(AppConfigTest, BrokenCandidateIsReportedAndSearchGoesOn) {
  Write(home_ / "websrv.config.json", "{\"a\":");                // 1: not JSON
  Write(app_ / "app.config.json", R"({"who":"beside program"})");  // 3
  Write(home_ / "app.config.json", R"({"who":"working dir"})");    // 6
  auto got = LoadConfigFromAnyWhere();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(AppConfig()->AsString("who", ""), "beside program");
  ExpectLines({Err("websrv.config.json"), Info((app_ / "app.config.json").string())});
}

TEST_F(AppConfigTest, SameFileIsTriedByRelativeAndAbsolutePath) {
  Enter(app_);  // working directory == program directory
  Write(app_ / "websrv.config.json", "not json");
  Write(app_ / "app.config.json", R"({"ok":1})");
  ASSERT_TRUE(LoadConfigFromAnyWhere().has_value());
  ExpectLines({Err("websrv.config.json"), Err((app_ / "websrv.config.json").string()),
               Info((app_ / "app.config.json").string())});
}

TEST_F(AppConfigTest, DirectoryCandidateCountsAsPresentAndFails) {
  fs::create_directories(home_ / "websrv.config.json");
  Write(home_ / "config/app.config.json", R"([1,2])");
  auto got = LoadConfigFromAnyWhere();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Length(), 2);
  ExpectLines({Err("websrv.config.json"), Info("config/app.config.json")});
}

}  // namespace
}  // namespace websrv
