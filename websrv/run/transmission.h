// The site transfer job as the service runs it: one site run (RunSite),
// then its outcome written to the standard log as "mistake:", "op:",
// "message:" and "Submitted data:" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "websrv/run/site_run.h"

namespace websrv {

// Writes the standard-log lines of a finished run, in the order in which the
// run met them: a "mistake:" line per failure (the database that cannot be
// opened, each failed station query, a request without an answer, an answer
// that broke off, "mistake:POST <token url>: HTTP <status>" for a token
// answer outside 200-299), then "op:" and "message:" of the upload's answer and
// "Submitted data:" with the batch text, or in its place
// "mistake:POST <url>: HTTP <status>" when the upload was answered with a
// status outside 200-299. Texts from outside are escaped (stdlog::Escape),
// so that every entry stays one line.
void WriteSiteRunLog(const SiteRunResult& result);

// The summary entry that ends every run of the deliverer: "run:" and the
// site id, the run's kind ("start-up", "pass", "catch-up", "retry"), the
// rows' window, whether the site's data arrived and why not, rows per
// station, records and bytes, the answers and how long they took, and the
// next retry when one is planned. Texts from outside are escaped, e.g.
// "run:quinmere retry 2026-12-16 00:00:00..01:15:00: not delivered: station
// JY13: query failed: Error 2002 (HY000): ...; JY15 1440 rows, JY20 1440
// rows; 8640 records, 1.2 MB; token HTTP 200, upload HTTP 503 in 0.4 s; next
// retry 00:15".
std::string RunSummary(std::string_view kind, const SiteRunResult& run,
                       std::optional<std::int64_t> next_retry = std::nullopt);

// Writes RunSummary(kind, run, next_retry) to the standard log as written at
// `where` (the caller's position, which its header shows). Its copy for the
// journal (stdlog::SetJournal) says how the run went: a run that did not
// deliver (SiteRunResult::Delivered) is a warning ("<4>"), any other, one
// with nothing to send included, information ("<6>"). The distinction is
// made here, from the run itself, rather than read back from the text.
void WriteRunSummary(std::string_view kind, const SiteRunResult& run,
                     std::optional<std::int64_t> next_retry = std::nullopt,
                     std::source_location where = std::source_location::current());

// One run for one site, logged: data source id, station codes (each names
// the table <code>_24h_pro), and the platform database and host names of the
// upload. Returns the outcome, with the batch already freed.
SiteRunResult Transmission(const SiteRunEnv& env, const std::string& datasourceId,
                           const std::vector<std::string>& stations, const std::string& dataBase,
                           const std::string& dataHost);

// The window run of a pass whose moment is `now` (RunSite), logged as above.
SiteRunResult Transmission(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations,
                           std::chrono::system_clock::time_point now);

// A catch-up or retry run over `windows` (RunSiteWindows), logged as above.
SiteRunResult TransmissionWindows(const SiteRunEnv& env, const SiteRow& site, std::span<const StationWindow> windows,
                                  std::chrono::system_clock::time_point now);

}  // namespace websrv
