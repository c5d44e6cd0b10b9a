// websrv-check -completeness: what websrv delivered to the platform per
// station and local calendar day, beside how many rows the station's table
// on the database server holds that day, and the verdict on each day. The
// command fills it in; completeness_html.h draws it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace websrv {

// What a day of a station shows.
enum class DayVerdict { kComplete, kMissing, kStationGap, kDeleted, kNotYetDue, kUnknown };

// "complete", "missing", "station gap", "deleted", "not yet due", "unknown".
inline std::string_view VerdictWord(DayVerdict v) {
  switch (v) {
    case DayVerdict::kComplete:
      return "complete";
    case DayVerdict::kMissing:
      return "missing";
    case DayVerdict::kStationGap:
      return "station gap";
    case DayVerdict::kDeleted:
      return "deleted";
    case DayVerdict::kNotYetDue:
      return "not yet due";
    case DayVerdict::kUnknown:
      return "unknown";
  }
  return "unknown";
}

struct DayCell {
  std::string date;                    // "YYYY-MM-DD", the local calendar day
  std::optional<std::int64_t> server;  // rows the server holds that day; none when it could not be read
  std::int64_t delivered = 0;          // rows delivered to the platform that day
  std::int64_t usual = 0;              // the station's usual day in rows (0: not known)
  DayVerdict verdict = DayVerdict::kUnknown;
  std::int64_t n = 0;                  // for kMissing: rows missing; for kDeleted: rows fewer than delivered
};

struct StationDays {
  std::string station;
  std::optional<std::string> error;    // why the server's counts could not be read (database down), else none
  std::vector<DayCell> days;           // one per day of the period, oldest first
};

struct SiteCompleteness {
  std::string datasource;              // the site's data source id (the site's name in the logs)
  std::string platformDatabase;
  std::vector<StationDays> stations;
};

struct CompletenessReport {
  std::vector<std::string> dates;      // the period's days, "YYYY-MM-DD", oldest first (every station has one cell per date)
  std::string generated;               // when the report was made, local time text "YYYY-MM-DD hh:mm:ss +08:00" or similar, given by the caller
  std::string version;                 // websrv's version text
  std::vector<SiteCompleteness> sites;
};

}  // namespace websrv
