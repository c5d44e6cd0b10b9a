// The unit's settings as systemd reads them: the watchdog, a finite start,
// the order after time-sync.target without pulling it in, and the exposure
// score of systemd-analyze security (the hardening) at most 1.6.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/tests/tool_run.h"
#include "testing/test_io.h"
#include "websrv/service/service_status.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ReadWholeFile;

std::string UnitPath() { return std::string(std::getenv("WEBSRV_SOURCE_DIR")) + "/deploy/websrv.service"; }

// The settings of a unit file: "Section.Key" to each value given, in order.
std::multimap<std::string, std::string> UnitSettings(const std::string& path) {
  std::multimap<std::string, std::string> settings;
  std::string section;
  for (const auto& line : testing::SplitLines(ReadWholeFile(path))) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings.emplace(section + "." + line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

// The words of every value of `key`.
std::vector<std::string> Words(const std::multimap<std::string, std::string>& settings, const std::string& key) {
  std::vector<std::string> words;
  auto [from, to] = settings.equal_range(key);
  for (auto it = from; it != to; ++it) {
    std::istringstream in(it->second);
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

// A time span of systemd's notation as systemd-analyze reads it; none for
// "infinity" or what it does not read.
std::optional<std::chrono::microseconds> Span(const std::string& text) {
  const auto got = testing::RunTool({"systemd-analyze", "timespan", text});
  std::smatch m;
  static const std::regex kMicros(R"(μs: ([0-9]+)\n)");
  if (got.status != 0 || !std::regex_search(got.output, m, kMicros)) return std::nullopt;
  return std::chrono::microseconds(std::stoll(m[1]));
}

TEST(UnitFileTest, WatchdogFiniteStartTimeSyncOrderedOnlyAndExposureAtMost1_6) {
  ASSERT_TRUE(testing::HaveTool("systemd-analyze")) << "systemd-analyze is missing (Debian package systemd)";
  const auto unit = UnitSettings(UnitPath());
  auto one = [&](const std::string& key) {
    EXPECT_EQ(1u, unit.count(key)) << key;
    auto it = unit.find(key);
    return it == unit.end() ? std::string() : it->second;
  };
  EXPECT_EQ("notify", one("Service.Type"));
  // Threads share the process id: WATCHDOG=1 from the scheduler's thread is
  // the main process's.
  EXPECT_EQ("main", one("Service.NotifyAccess"));

  const auto watchdog = Span(one("Service.WatchdogSec"));
  ASSERT_TRUE(watchdog) << "WatchdogSec=" << one("Service.WatchdogSec");
  // The scheduler's loop says WATCHDOG=1 at least once a second; systemd
  // asks for a word at least every half of the time.
  EXPECT_GE(*watchdog, 10s);

  const auto start = Span(one("Service.TimeoutStartSec"));
  ASSERT_TRUE(start) << "TimeoutStartSec=" << one("Service.TimeoutStartSec") << " is not finite";
  // The first extension comes after StartExtension::kEvery and reaches three
  // of them ahead; a start that stops extending fails within the timeout.
  EXPECT_GT(*start, 3 * StartExtension::kEvery);
  EXPECT_LE(*start, 30min);

  const auto after = Words(unit, "Unit.After");
  EXPECT_NE(after.end(), std::find(after.begin(), after.end(), "time-sync.target"));
  for (const char* pulls : {"Unit.Wants", "Unit.Requires", "Unit.Requisite", "Unit.BindsTo", "Unit.Upholds"}) {
    const auto words = Words(unit, pulls);
    EXPECT_EQ(words.end(), std::find(words.begin(), words.end(), "time-sync.target"))
        << pulls << " pulls time-sync.target in: ordering after it is enough";
  }
  EXPECT_EQ("on-failure", one("Service.Restart")) << "a watchdog that fired must lead to a restart";

  // systemd-analyze's exposure score in tenths: 16 is "1.6 OK".
  const auto security = testing::RunTool({"systemd-analyze", "security", "--offline=true", "--threshold=16",
                                          "--no-pager", UnitPath()});
  EXPECT_EQ(0, security.status) << security.output;
  EXPECT_THAT(security.output, HasSubstr("Overall exposure level for websrv.service: "));
}

}  // namespace
}  // namespace websrv
