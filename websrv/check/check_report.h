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
#include "websrv/delivery/delivery.h"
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

// One run of a real pass, as the deliverer reported it to its listener.
struct PassRun {
  RunKind kind = RunKind::kStartup;
  SiteRunResult run;
};

// What one real pass came to for one site: every run it made (its catch-up
// slices and late rows, then the run of its window), in order.
struct OnceSite {
  std::string site;  // data source id
  std::vector<PassRun> runs;

  // Every run delivered (or had nothing to send).
  bool Delivered() const;
  // Why the site's data did not all arrive, empty when it did: the
  // problems of the window's run (SiteRunResult::Problems), then those of
  // the other runs that did not deliver, each named as the log's summary
  // entry names its run ("catch-up 2026-12-15 03:00:00..14:59:59.999999:
  // upload refused: HTTP 503"); a problem that the window's run had too is
  // said once.
  std::vector<std::string> Problems() const;
  // The run of the site's window, the last one; null when there is none.
  const SiteRunResult* Window() const;
  // Rows read by all runs; records and bytes of the uploads that the
  // platform took (answered with 2xx).
  std::int64_t Rows() const;
  std::int64_t Records() const;
  std::int64_t Bytes() const;
};

// The runs reported during one pass, by site, the sites in the order in
// which they first ran.
std::vector<OnceSite> OnceSitesOf(const std::vector<PassRun>& runs);

// What one real pass came to: every run of each site.
struct OnceReport {
  std::string logFile;
  std::string timeZone;  // TimeZoneText()
  std::vector<OnceSite> sites;
};

// The report of a real pass for the operator or as JSON (one line). A site
// is fine only when every run of it delivered (OnceSite::Delivered); its
// line counts the runs of every kind, the rows they read and the records and
// bytes the platform took, e.g. "pellagrove  delivered: 4 runs (2 catch-up,
// 1 late rows, 1 start-up), 4 rows, 12 records, 1089 bytes; HTTP 200, op
// "success", message "ok"" (the answer to the window's upload).
std::string OnceText(const OnceReport& report);
std::string OnceJson(const OnceReport& report);

// The delivery status (ComputeDeliveryStatus) for the operator (several
// lines) or as JSON (one line): per station how far its rows have reached
// the platform, what it owes and whether it is late, and the last error.
// The text shows local times ("2026-12-16 12:00:00"); the JSON gives them
// in RFC 3339 with the local offset ("2026-12-16T12:00:00+08:00").
std::string StatusText(const DeliveryStatusView& view, std::string_view state_file);
std::string StatusJson(const DeliveryStatusView& view, std::string_view state_file);

}  // namespace websrv
