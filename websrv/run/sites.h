// The site table: which data source, stations and platform names each site
// run uses. Built in, or taken from the application configuration's "sites"
// member so that an operator can add a station without a rebuild.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"

namespace websrv {

// One site: the four arguments of a Transmission call, with the station list
// of the start-up pass and that of the scheduled passes.
struct SiteRow {
  std::string datasource;
  std::vector<std::string> startupStations;
  std::vector<std::string> scheduledStations;
  std::string platformDatabase;
  std::string platformHost;
};

// The built-in site table, in pass order.
const std::vector<SiteRow>& BuiltInSites();

// All of `site`'s stations, each once: its start-up stations, then those of
// its scheduled passes that are not among them.
std::vector<std::string> SiteStations(const SiteRow& site);

// Station codes become part of the query text, so only [A-Za-z0-9_]{1,64}
// is accepted.
bool IsValidStationCode(std::string_view code);

// The site table of the application configuration: its member "sites", an
// array of {"datasource", "stations", "scheduledStations" (optional, defaults
// to "stations"), "platformDatabase", "platformHost"} used for both passes;
// the built-in table when there is no configuration or no "sites" member.
// The error names the site and the field, e.g.
// `"sites"[1] ("quinmere"): "stations"[2]: "JY 20" is not a station code ...`.
std::expected<std::vector<SiteRow>, Error> SitesFromConfig(const std::optional<SuperValue>& config);

}  // namespace websrv
