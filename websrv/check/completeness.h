// websrv-check -completeness: per station and local calendar day, the rows
// the station's table holds on the database server beside the rows websrv
// delivered (its ledger), and the verdict on each day. The server is asked
// one aggregate query per station (DayCountQueryText); everything else is
// read from the delivery state, without its lock and never written.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "websrv/check/completeness_report.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/run/site_databases.h"
#include "websrv/run/sites.h"

namespace websrv {

// The rows of `station`'s table per local day (wall days since 1970-01-01,
// by the wall clock of the `time` column) from `first_day` to `last_day`,
// both included: columns d (the day) and n (rows).
std::string DayCountQueryText(std::string_view station, std::int64_t first_day, std::int64_t last_day);
// Reads its result (columns d, n): the rows per day. Errors: a cell that is
// no whole number, a day twice, and the rows' own error.
std::expected<std::map<std::int64_t, std::int64_t>, Error> ReadDayCounts(StationRows& rows);

// The server's answer for one station: its rows per day, or why it could not
// be read.
using ServerDays = std::expected<std::map<std::int64_t, std::int64_t>, std::string>;

struct CompletenessInput {
  const std::vector<SiteRow>* sites = nullptr;
  const DeliveryState* state = nullptr;
  // The days shown, wall days: `days` of them, the last the day of the
  // second before the last pass (`last_pass`, Unix seconds).
  std::int64_t lastPass = 0;
  std::int64_t days = 14;
  // Per site (data source id) and station: the server's counts.
  std::map<std::pair<std::string, std::string>, ServerDays> server;
};

// The first and last wall day of the period.
std::pair<std::int64_t, std::int64_t> CompletenessPeriod(std::int64_t last_pass, std::int64_t days);

// The verdicts. A day is not yet due when it ends after the last pass;
// unknown when the server could not be read, or the ledger does not know
// the day (before it began for the station, or partial); else deleted N
// (the server holds fewer rows than were delivered), missing N (more),
// station gap (as many, but fewer than the station's usual day: the median
// of the period's due days with rows), or complete.
CompletenessReport ComputeCompleteness(const CompletenessInput& in);

// 0 nothing due is missing; 1 a due day is missing rows; 2 nothing is
// missing but a station's server could not be read.
int CompletenessExitStatus(const CompletenessReport& report);

// The command that sends a missing day again.
std::string ResendCommand(const SiteCompleteness& site, const StationDays& station, const DayCell& day);

// The report as text (a line per site with its worst station, then a table
// per site, a resend command under each missing day) and as one line of JSON.
std::string CompletenessText(const CompletenessReport& report, std::int64_t last_pass);
std::string CompletenessJson(const CompletenessReport& report, std::int64_t last_pass);

}  // namespace websrv
