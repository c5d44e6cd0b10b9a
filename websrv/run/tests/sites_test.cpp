// The site table: built in, replaced from the configuration, checked.
#include "websrv/run/sites.h"

#include <gtest/gtest.h>

namespace websrv {
namespace {

std::optional<SuperValue> Doc(std::string_view text) {
  auto doc = NewSVFromBytes(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::optional<SuperValue>(*doc) : std::nullopt;
}

TEST(SitesTest, BuiltInTableWhenNoSitesMember) {
  for (const auto& config : {std::optional<SuperValue>(), Doc(R"({"dataPlatform":{}})"), Doc("[1,2]")}) {
    auto sites = SitesFromConfig(config);
    ASSERT_TRUE(sites.has_value());
    ASSERT_EQ(sites->size(), 3u);
    EXPECT_EQ((*sites)[0].datasource, "pellagrove");
    // Only the scheduled passes read JY04.
    EXPECT_EQ((*sites)[0].startupStations, (std::vector<std::string>{"JY03", "JY05", "JY06", "JY08"}));
    EXPECT_EQ((*sites)[0].scheduledStations, (std::vector<std::string>{"JY03", "JY04", "JY05", "JY06", "JY08"}));
    EXPECT_EQ((*sites)[2].platformHost, "TORprojectHost");
  }
}

TEST(SitesTest, ConfiguredTableReplacesTheBuiltInOne) {
  auto sites = SitesFromConfig(Doc(R"({"sites":[
      {"datasource":"north","stations":["N01","n_2"],"platformDatabase":"NDB","platformHost":"NHost"},
      {"datasource":"south","stations":[],"scheduledStations":["S9"],"platformDatabase":"SDB","platformHost":"SHost"}
  ]})"));
  ASSERT_TRUE(sites.has_value()) << sites.error().message;
  ASSERT_EQ(sites->size(), 2u);
  const SiteRow& north = (*sites)[0];
  EXPECT_EQ(north.datasource, "north");
  EXPECT_EQ(north.startupStations, (std::vector<std::string>{"N01", "n_2"}));
  EXPECT_EQ(north.scheduledStations, north.startupStations);  // defaults to "stations"
  EXPECT_EQ(north.platformDatabase, "NDB");
  EXPECT_EQ(north.platformHost, "NHost");
  EXPECT_TRUE((*sites)[1].startupStations.empty());
  EXPECT_EQ((*sites)[1].scheduledStations, (std::vector<std::string>{"S9"}));
}

TEST(SitesTest, BadSitesNameTheSiteAndTheField) {
  const std::string ok_tail = R"("platformDatabase":"D","platformHost":"H")";
  const struct {
    std::string sites;
    std::string want;  // the message after the common prefix
  } kCases[] = {
      {R"({"a":1})", R"("sites" must be an array of sites)"},
      {"[]", R"("sites" lists no site)"},
      {"[7]", R"("sites"[0]: must be an object)"},
      {R"([{"stations":["A"],)" + ok_tail + "}]", R"("sites"[0]: "datasource" is missing)"},
      {R"([{"datasource":5,"stations":["A"],)" + ok_tail + "}]", R"("sites"[0]: "datasource" must be a text)"},
      {R"([{"datasource":"x",)" + ok_tail + "}]", R"("sites"[0] ("x"): "stations" is missing)"},
      {R"([{"datasource":"x","stations":"JY01",)" + ok_tail + "}]",
       R"("sites"[0] ("x"): "stations" must be an array of station codes)"},
      {R"([{"datasource":"x","stations":["JY01",3],)" + ok_tail + "}]",
       R"("sites"[0] ("x"): "stations"[1] must be a text)"},
      {R"([{"datasource":"x","stations":["JY01;drop table t"],)" + ok_tail + "}]",
       R"("sites"[0] ("x"): "stations"[0]: "JY01;drop table t" is not a station code (1 to 64 letters, digits or _))"},
      {R"([{"datasource":"x","stations":[""],)" + ok_tail + "}]",
       R"("sites"[0] ("x"): "stations"[0]: "" is not a station code (1 to 64 letters, digits or _))"},
      {R"([{"datasource":"x","stations":["A"],"scheduledStations":["B C"],)" + ok_tail + "}]",
       R"("sites"[0] ("x"): "scheduledStations"[0]: "B C" is not a station code (1 to 64 letters, digits or _))"},
      {R"([{"datasource":"x","stations":["A"],"platformHost":"H"}])",
       R"("sites"[0] ("x"): "platformDatabase" is missing)"},
      {R"([{"datasource":"ok","stations":[],)" + ok_tail + R"(},{"datasource":"y","stations":[],"platformDatabase":"D","platformHost":""}])",
       R"("sites"[1] ("y"): "platformHost" must not be empty)"},
      {R"([{"datasource":"lossA","stations":["A"],)" + ok_tail + R"(},{"datasource":"lossA","stations":["B"],)" +
           R"("platformDatabase":"E","platformHost":"H"}])",
       R"("sites"[1] ("lossA"): the data source is read by "sites"[0] too; give each site a data source of its own)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sites);
    auto sites = SitesFromConfig(Doc(R"({"sites":)" + c.sites + "}"));
    ASSERT_FALSE(sites.has_value());
    EXPECT_EQ(sites.error().message, "bad \"sites\" in the application configuration: " + c.want);
  }
}

TEST(SitesTest, StationCodeLimits) {
  EXPECT_TRUE(IsValidStationCode(std::string(64, 'a')));
  EXPECT_FALSE(IsValidStationCode(std::string(65, 'a')));
  for (const char* bad : {"a-b", "a.b", "a'b", "é", "a b", "a`"}) EXPECT_FALSE(IsValidStationCode(bad)) << bad;
}

}  // namespace
}  // namespace websrv
