// What websrv-check finds out and how it tells the operator: the dry run of
// one site (its database opened and each station's query run over the
// service's window, nothing uploaded), the access-token check, the outcome of
// one real pass read back from the log lines the site runs wrote, and the
// report of either mode as text or as JSON.
//
// No report ever shows a password or the application secret: connection
// strings are shown masked, and a token is only said to be there or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db-utils/DBConn.h"
#include "websrv/sites.h"

namespace websrv {

class DataPlatformClient;

// The rows of one station in the query window.
struct StationCheck {
  std::string station;
  std::int64_t rows = 0;             // rows delivered, also those before a broken-off query
  std::int64_t nulls = 0;            // NULL measured values (sent with "f1" empty)
  std::int64_t unreadableTimes = 0;  // rows whose "time" the job cannot read (sent as 0001-01-01)
  std::optional<std::int64_t> first;  // earliest readable row time, Unix seconds
  std::optional<std::int64_t> last;   // latest readable row time, Unix seconds
  std::optional<std::string> error;   // the query's error, as the database client gives it
};

// One site of the dry run.
struct SiteCheck {
  SiteRow site;
  std::string database;              // the masked connection string; "" when the id is not registered
  std::optional<std::string> error;  // why the database could not be opened (the service's message)
  std::vector<StationCheck> stations;
};

// The token request of the dry run.
struct TokenCheck {
  std::string apiBase;
  std::vector<std::string> settingsProblems;  // ValidateDataPlatformSettings
  bool received = false;                      // a non-empty token came back
  long status = 0;                            // HTTP status of the answer, 0 without one
  std::optional<std::string> error;           // the request got no answer
};

struct DryRunReport {
  std::string windowStart, windowEnd;  // the query window, local date-and-time texts
  std::string datasourceFile;          // what loading the data source file came to
  std::vector<SiteCheck> sites;
  TokenCheck token;
};

// Counts the rows of one station's result as the job would use them: a
// "time" column read with AsDateTime (the zero time when it cannot be), the
// other columns as measured values.
StationCheck CheckStationRows(std::string_view station, const RowList& result);

// Opens the site's database as the job does (NewDAOHelper, PrepareDBConn)
// and runs the query of each station of its scheduled-pass list over
// [start, end]. Closes the connection before it returns.
SiteCheck CheckSite(const SiteRow& site, std::string_view start, std::string_view end);

// Asks `platform` for an access token; the token itself is dropped at once.
TokenCheck CheckToken(const DataPlatformClient& platform);

// The reasons why `site` would not forward its data, empty when it checked
// out: its database, failed queries, unreadable row times, a missing token.
std::vector<std::string> SiteProblems(const SiteCheck& site, const TokenCheck& token);

// The dry-run report for the operator (several lines) or as JSON (one line).
std::string DryRunText(const DryRunReport& report);
std::string DryRunJson(const DryRunReport& report);

// What one site run of a real pass came to, read from the log lines it wrote.
struct SiteAnswer {
  std::string site;
  bool answered = false;  // the platform answered the upload ("Submitted data:" was logged)
  std::string op, message;
  std::vector<std::string> mistakes;  // the "mistake:" lines, without the prefix
};

// Reads the standard-log lines of one site run (header flags 19, e.g.
// "2022/04/18 12:00:03 transmission.cpp:57: op:success"). Lines without such
// a header (the rest of a message that held a line end) are skipped.
SiteAnswer ReadSiteLog(std::string_view site, std::string_view log_text);

// The report of a real pass for the operator or as JSON (one line).
std::string OnceText(const std::vector<SiteAnswer>& answers, std::string_view log_file);
std::string OnceJson(const std::vector<SiteAnswer>& answers, std::string_view log_file);

// A JSON string literal of `text`: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string JsonQuote(std::string_view text);

}  // namespace websrv
