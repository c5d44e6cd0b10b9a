// The site table, built in or from the application configuration.
#include "websrv/run/sites.h"

#include <algorithm>
#include <utility>

namespace websrv {
namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Reads the member `field` of `site` as a non-empty text.
std::expected<std::string, Error> TextField(const SuperValue& site, std::string_view field) {
  auto value = site.ValueByName(field);
  if (!value) return std::unexpected(Error{Quoted(field) + " is missing"});
  if (!value->IsString()) return std::unexpected(Error{Quoted(field) + " must be a text"});
  std::string text = value->ValueText();
  if (text.empty()) return std::unexpected(Error{Quoted(field) + " must not be empty"});
  return text;
}

std::expected<std::vector<std::string>, Error> StationsField(const SuperValue& list, std::string_view field) {
  if (!list.IsArray()) return std::unexpected(Error{Quoted(field) + " must be an array of station codes"});
  std::vector<std::string> stations;
  for (std::int64_t i = 0; i < list.Length(); ++i) {
    SuperValue entry = list.AsRecord(i);
    const std::string where = Quoted(field) + "[" + std::to_string(i) + "]";
    if (!entry.IsString()) return std::unexpected(Error{where + " must be a text"});
    std::string code = entry.ValueText();
    if (!IsValidStationCode(code)) {
      return std::unexpected(
          Error{where + ": " + Quoted(code) + " is not a station code (1 to 64 letters, digits or _)"});
    }
    stations.push_back(std::move(code));
  }
  return stations;
}

std::expected<SiteRow, Error> ReadSite(const SuperValue& site) {
  if (!site.IsObject()) return std::unexpected(Error{"must be an object"});
  SiteRow row;
  auto datasource = TextField(site, "datasource");
  if (!datasource) return std::unexpected(datasource.error());
  row.datasource = *datasource;

  auto stations = site.ValueByName("stations");
  if (!stations) return std::unexpected(Error{"\"stations\" is missing"});
  auto startup = StationsField(*stations, "stations");
  if (!startup) return std::unexpected(startup.error());
  row.startupStations = *startup;
  row.scheduledStations = *startup;
  if (auto scheduled = site.ValueByName("scheduledStations")) {
    auto list = StationsField(*scheduled, "scheduledStations");
    if (!list) return std::unexpected(list.error());
    row.scheduledStations = *list;
  }
  for (auto [field, target] : {std::pair{"platformDatabase", &row.platformDatabase},
                               std::pair{"platformHost", &row.platformHost}}) {
    auto text = TextField(site, field);
    if (!text) return std::unexpected(text.error());
    *target = *text;
  }
  return row;
}

}  // namespace

const std::vector<SiteRow>& BuiltInSites() {
  static const std::vector<SiteRow> sites = {
      {"pellagrove", {"JY03", "JY05", "JY06", "JY08"}, {"JY03", "JY04", "JY05", "JY06", "JY08"}, "ARDproject",
       "ARDprojectHost"},
      {"quinmere", {"JY13", "JY15", "JY20"}, {"JY13", "JY15", "JY20"}, "QENproject", "QENprojectHost"},
      {"tarnwick", {"JY12", "JY17", "JY19"}, {"JY12", "JY17", "JY19"}, "TORproject", "TORprojectHost"},
  };
  return sites;
}

std::vector<std::string> SiteStations(const SiteRow& site) {
  std::vector<std::string> all;
  for (const auto* list : {&site.startupStations, &site.scheduledStations}) {
    for (const auto& code : *list) {
      if (std::find(all.begin(), all.end(), code) == all.end()) all.push_back(code);
    }
  }
  return all;
}

bool IsValidStationCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (unsigned char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::vector<SiteRow>, Error> SitesFromConfig(const std::optional<SuperValue>& config) {
  if (!config) return BuiltInSites();
  auto sites = config->ValueByName("sites");
  if (!config->IsObject() || !sites) return BuiltInSites();
  const std::string prefix = "bad \"sites\" in the application configuration: ";
  if (!sites->IsArray()) return std::unexpected(Error{prefix + "\"sites\" must be an array of sites"});
  if (sites->Length() == 0) return std::unexpected(Error{prefix + "\"sites\" lists no site"});
  std::vector<SiteRow> rows;
  for (std::int64_t i = 0; i < sites->Length(); ++i) {
    SuperValue site = sites->AsRecord(i);
    auto row = ReadSite(site);
    if (!row) {
      std::string name;
      if (auto id = site.IsObject() ? site.ValueByName("datasource") : std::nullopt; id && id->IsString()) {
        name = id->ValueText();
      }
      std::string where = "\"sites\"[" + std::to_string(i) + "]";
      if (!name.empty()) where += " (" + Quoted(name) + ")";
      return std::unexpected(Error{prefix + where + ": " + row.error().message});
    }
    // The state, the status and the metrics know a site by its data
    // source: two sites reading one would share (and merge) them.
    for (size_t j = 0; j < rows.size(); ++j) {
      if (rows[j].datasource != row->datasource) continue;
      return std::unexpected(Error{prefix + "\"sites\"[" + std::to_string(i) + "] (" + Quoted(row->datasource) +
                                   "): the data source is read by \"sites\"[" + std::to_string(j) +
                                   "] too; give each site a data source of its own"});
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace websrv
