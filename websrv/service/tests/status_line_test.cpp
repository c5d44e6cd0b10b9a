// The status line while a pass runs: the service's real start-up pass over
// three sites (a real MariaDB server and the HTTPS stand-in), one of which
// cannot read its station, the line taken after each site's window run.
#include "websrv/service/service_status.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "date/date.h"
#include "testing/fake_clock.h"
#include "testing/mariadb_server.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "websrv/service/service.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;

// 2022-04-18 04:00:00 UTC.
const Clock::TimePoint kNow = date::sys_days{date::year{2022} / 4 / 18} + 4h;

TEST(ServiceStatusTest, LineInTheMiddleOfAPassCountsTheSitesToCome) {
  testing::PinnedTimeZone tz("UTC");
  ClearDatasourcesForTesting();
  auto server = testing::SharedMariaDb();
  ASSERT_TRUE(server) << server.error().message;
  auto db = (*server)->CreateDatabase("status");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*server)->Execute(testing::StationTablesSql(*db, {"ST01"}) +
                                 testing::StationRowsSql(*db, "ST01", kNow - 1h, 2)));
  // Site b reads a station that has no table: its run does not deliver.
  for (const char* id : {"a", "b", "c"}) {
    ConfigDatasourceAll(id, (*server)->Dsn(*db, "parseTime=true"), "mysql", "", "", "");
  }
  auto standin = testing::PlatformStandIn::Start();
  ASSERT_TRUE(standin) << standin.error().message;
  const DataPlatformClient platform(DataPlatformSettings{(*standin)->base_url(), "123456789012345678",
                                                         "f00dfeedf00dfeedf00dfeedf00dfeed", (*standin)->ca_file()});
  const std::vector<SiteRow> sites = {{"a", {"ST01"}, {"ST01"}, "Aproject", "Ahost"},
                                      {"b", {"ST09"}, {"ST09"}, "Bproject", "Bhost"},
                                      {"c", {"ST01"}, {"ST01"}, "Cproject", "Chost"}};
  const std::string b_owes = "; owed: b owes 2022-04-17 16:00 to 04:00";

  const struct {
    const char* name;
    std::vector<std::string> only;  // the pass's sites; empty: all
    std::vector<std::string> lines;  // after each window run, up to "; owed:"
    std::string last;                // the whole line once the pass is over
  } kCases[] = {
      {"every site",
       {},
       {"start-up pass: 1 of 3 sites so far, 1 delivered", "start-up pass: 2 of 3 sites so far, 1 delivered",
        "start-up pass: 2 of 3 sites delivered"},
       "start-up pass: 2 of 3 sites delivered" + b_owes + ", retry at 04:01"},
      {"two sites asked for",
       {"c", "a"},
       {"start-up pass: 1 of 2 sites so far, 1 delivered", "start-up pass: 2 of 2 sites delivered"},
       "start-up pass: 2 of 2 sites delivered; owed: none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeClock clock(kNow);
    std::vector<std::string> lines;
    Service* self = nullptr;
    Service service(clock,
                    ServiceConfig{.sites = sites,
                                  .platform = platform.settings(),
                                  .delivery = {.stateFile = dir.path() + "/websrv.state.json"},
                                  .metricsFile = "",
                                  .batchSummary = false},
                    DeliveryState{},
                    ServicePeers{.platform = &platform,
                                 .print = [](std::string_view) {},
                                 .retryThreads = false,
                                 .onRun = [&](const RunReport& r) {
                                   if (r.kind == RunKind::kStartup) lines.push_back(self->status().Line());
                                 }});
    self = &service;
    (void)service.StartupPass(c.only);
    for (auto& line : lines) line = line.substr(0, line.find("; owed:"));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(service.status().Line(), c.last);
    service.Stop();
  }
  ClearDatasourcesForTesting();
}

}  // namespace
}  // namespace websrv
