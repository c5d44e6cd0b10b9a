// The metrics file: written whole after every run, and one that cannot be
// written is said once in the log while it lasts, with the write's own
// error, and keeps the metrics last written.
#include "websrv/service/service_status.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fault_env.h"
#include "testing/test_io.h"
#include "websrv/schedule/pass_schedule.h"

namespace websrv {
namespace {

using Fault = testing::FaultFileEnv::Fault;
using Op = testing::FaultFileEnv::Op;

// 2022-04-18 00:00:00 UTC.
const Clock::TimePoint kStart{std::chrono::seconds(1650240000)};

// The log lines that match `pattern` whole, after their header.
int CountMatching(const std::string& log, const std::string& pattern) {
  int n = 0;
  for (const auto& line : testing::SplitLines(log)) {
    if (std::regex_search(line, std::regex(": " + pattern + "$"))) ++n;
  }
  return n;
}

std::string Quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(ServiceStatusTest, AMetricsFileThatCannotBeWrittenIsSaidOnceWhileItLasts) {
  const struct {
    const char* name;
    std::optional<Fault> fault;  // else a full disk
    const char* error;           // a pattern: <tmp> the temporary file, <path> the metrics file
  } kCases[] = {
      {"write fails", Fault{.op = Op::kWrite, .err = EIO, .count = -1}, "write <tmp>: Input/output error"},
      {"disk full", std::nullopt, "write <tmp>: No space left on device"},
      {"directory gone", Fault{.op = Op::kCreate, .err = ENOENT, .count = -1},
       "create <path>\\.tmp-XXXXXX: No such file or directory"},
      {"rename refused", Fault{.op = Op::kRename, .err = EACCES, .count = -1},
       "rename <tmp> to <path>: Permission denied"},
  };
  testing::PinnedTimeZone tz("UTC");
  FakeClock clock(kStart);
  const SiteRow site{"dl", {"DL01"}, {"DL01"}, "DLproject", "DLhost"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.path() + "/websrv.prom";
    std::string error = std::regex_replace(c.error, std::regex("<tmp>"), Quoted(path) + "\\.tmp-[A-Za-z0-9]{6}");
    error = std::regex_replace(error, std::regex("<path>"), Quoted(path));
    const std::string mistake = "mistake:the metrics file cannot be written: " + error;
    testing::FaultFileEnv env;
    testing::CapturedStdLog log;
    ServiceStatus status(clock, path, [] { return std::optional<Clock::TimePoint>(); }, {site}, 168,
                         ServicePassSchedule(), env);
    status.BeginPass("start-up");
    status.Refresh();
    const std::string written = testing::ReadWholeFile(path);
    EXPECT_EQ(written, status.Metrics());

    if (c.fault) {
      env.Inject(*c.fault);
    } else {
      env.SetDiskFull(true);
    }
    SiteRunResult failed;
    failed.site = "dl";
    failed.openError = "the database is down";
    status.OnRun(RunReport{RunKind::kStartup, &failed, "dl", {}});
    status.OnRun(RunReport{RunKind::kRetry, &failed, "dl", {}});
    EXPECT_EQ(1, CountMatching(log.Text(), mistake)) << log.Text();
    EXPECT_EQ(testing::ReadWholeFile(path), written) << "the metrics last written stay";
    EXPECT_THAT(status.Metrics(), ::testing::HasSubstr("websrv_site_runs_total{site=\"dl\",outcome=\"failed\"} 2\n"));

    env.ClearFaults();
    env.SetDiskFull(false);
    status.Refresh();
    EXPECT_EQ(testing::ReadWholeFile(path), status.Metrics());
    EXPECT_EQ(std::vector<std::string>{"websrv.prom"}, [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
      return names;
    }());

    // A new failure is said again.
    if (c.fault) {
      env.Inject(*c.fault);
    } else {
      env.SetDiskFull(true);
    }
    status.Refresh();
    EXPECT_EQ(2, CountMatching(log.Text(), mistake)) << log.Text();
  }
}

}  // namespace
}  // namespace websrv
