// What websrv-check finds out and how it tells the operator: the dry run of
// one site (its database opened and each station's query run over the
// service's window, nothing uploaded), the access-token check, the verdict on
// the site runs of one real pass, and the report of either mode as text or
// as JSON.
//
// No report ever shows a password or the application secret: connection
// strings are shown masked, and a token is only said to be there or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/json_quote.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/delivery/delivery_status.h"
#include "websrv/service/service.h"  // TimeZoneText
#include "websrv/run/site_run.h"
#include "websrv/run/sites.h"

namespace websrv {

class Clock;
class DataPlatformClient;

// One site of the dry run.
struct SiteCheck {
  SiteRow site;
  std::string database;  // the masked connection string; "" when the id is not registered
  SiteRunResult run;     // the dry run of its scheduled-pass station list
};

// The token request of the dry run.
struct TokenCheck {
  std::string apiBase;
  std::string proxy;                          // the proxy in use, masked, or "none"
  std::vector<std::string> settingsProblems;  // ValidateDataPlatformSettings
  bool received = false;                      // a non-empty, usable token came back
  long status = 0;                            // HTTP status of the answer, 0 without one
  std::string message;                        // the answer's "message" when no token came
  std::optional<std::string> error;           // the request got no answer
  std::optional<std::string> readError;       // the answer broke off or was too large
};

struct DryRunReport {
  std::string windowStart, windowEnd;  // the query window, local date-and-time texts
  std::string timeZone;                // TimeZoneText()
  std::string datasourceFile;          // what loading the data source file came to
  std::vector<SiteCheck> sites;
  TokenCheck token;
};


// Opens the site's database as the service does and runs the query of each
// station of its scheduled-pass list over the window of `clock`'s now (a
// clock that stands still gives every site the same window), counting what
// the service would send: a dry run, no batch, no upload.
SiteCheck CheckSite(const SiteRow& site, const Clock& clock);

// Asks `platform` for an access token; the token itself is dropped at once.
TokenCheck CheckToken(const DataPlatformClient& platform);

// The reasons why `site` would not forward its data, empty when it checked
// out: its database, failed queries, unreadable row times, a missing token.
std::vector<std::string> SiteProblems(const SiteCheck& site, const TokenCheck& token);

// The dry-run report for the operator (several lines) or as JSON (one line).
std::string DryRunText(const DryRunReport& report);
std::string DryRunJson(const DryRunReport& report);

// What one real pass came to: the outcome of each site run.
struct OnceReport {
  std::string logFile;
  std::string timeZone;  // TimeZoneText()
  std::vector<SiteRunResult> sites;
};

// The report of a real pass for the operator or as JSON (one line). A site
// is fine only when its data was delivered (SiteRunResult::Delivered).
std::string OnceText(const OnceReport& report);
std::string OnceJson(const OnceReport& report);

// The delivery status (ComputeDeliveryStatus) for the operator (several
// lines) or as JSON (one line): per station how far its rows have reached
// the platform, what it owes and whether it is late, and the last error.
std::string StatusText(const DeliveryStatusView& view, std::string_view state_file);
std::string StatusJson(const DeliveryStatusView& view, std::string_view state_file);

}  // namespace websrv
