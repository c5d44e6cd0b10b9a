// The log entries of delivery.
#include "websrv/delivery/delivery_log.h"

#include <unistd.h>

#include <cstdio>

#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "websrv/run/transmission.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

// "2026-12-16 10:00" of a bucket.
std::string BucketText(std::int64_t bucket) { return WallText(bucket).substr(0, 16); }

std::string Join(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(between) : "") + parts[i];
  return out;
}

}  // namespace

void DeliveryLog::RunEnded(std::string_view what, const SiteRunResult& run, std::optional<std::int64_t> next_retry,
                           Where where) {
  WriteRunSummary(what, run, next_retry, where);
}

void DeliveryLog::ClockWentBack(const SiteRow& site, const std::string& station, bool ahead, std::int64_t covered,
                                std::int64_t last_attempt, std::int64_t now, std::int64_t back, bool window_start,
                                Where where) {
  const std::string from = LocalDateTimeText(back) + (window_start ? ", the start of this pass's window"
                                                                   : ", where delivery certainly reached");
  if (ahead) {
    stdlog::Output("mistake:" + site.datasource + ": station " + station + ": delivered up to " +
                       LocalDateTimeText(covered) + " lies after the clock's now, " + LocalDateTimeText(now) +
                       ": the clock ran ahead before; delivery goes on from " + from,
                   where);
  } else {
    stdlog::Output("mistake:" + site.datasource + ": station " + station + ": the clock went back since its last run at " +
                       LocalDateTimeText(last_attempt) + " (now " + LocalDateTimeText(now) +
                       "): what runs on the clock before covered is read again from " + from,
                   where);
  }
}

void DeliveryLog::GivenUp(const SiteRow& site, const std::string& station, std::int64_t from, std::int64_t limit,
                          std::int64_t catch_up_hours, Where where) {
  stdlog::Output("mistake:" + site.datasource + ": station " + station + ": the rows from " + LocalDateTimeText(from) +
                     " to " + LocalDateTimeText(limit) +
                     " were never sent and are given up: they lie more than delivery.catchUpHours (" +
                     std::to_string(catch_up_hours) + ") back",
                 where);
}

void DeliveryLog::NotCaughtUp(const SiteRow& site, const std::vector<std::string>& gaps, Where where) {
  stdlog::Output("mistake:" + site.datasource + ": rows that were not delivered are not caught up "
                     "(delivery.catchUpHours is 0): " + Join(gaps, "; "),
                 where);
}

void DeliveryLog::Refused(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& stations,
                          bool late_rows, Where where) {
  stdlog::Output("mistake:" + site.datasource + ": the platform refused the " + (late_rows ? "late rows" : "rows") +
                     " of " + Join(stations, ", ") + " from " + run.windowStart + " to " + run.windowEnd +
                     " for good (HTTP " + std::to_string(run.upload.status) + "): they are given up",
                 where);
}

void DeliveryLog::LateCheckNotMade(const SiteRow& site, const std::string& error, Where where) {
  stdlog::Output("run:" + site.datasource + " late check: not made: database: " + stdlog::Escape(error), where);
}

void DeliveryLog::LateCheckMade(const SiteRow& site, const std::vector<std::string>& said,
                                const LateCheckFigures& figures, std::int64_t took_ms, Where where) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.2f", static_cast<double>(took_ms) / 1000.0);
  std::string asked = "asked " + std::to_string(figures.askedBuckets) + " of " +
                      std::to_string(figures.horizonBuckets) + " buckets";
  if (figures.ranges > 0) {
    asked += " in " + std::to_string(figures.ranges) + (figures.ranges == 1 ? " range" : " ranges");
  }
  asked += figures.swept > 0 ? ", sweep of " + std::to_string(figures.swept) +
                                   (figures.swept == 1 ? " station" : " stations")
                             : std::string(", no sweep");
  stdlog::Output("run:" + site.datasource + " late check: " + (said.empty() ? "" : Join(said, ", ") + "; ") + asked +
                     "; aggregate queries " + secs + " s",
                 where);
}

void DeliveryLog::RowsDeleted(const SiteRow& site, const std::string& station, const BucketChange& fell, Where where) {
  stdlog::Output("mistake:" + site.datasource + ": station " + station + ": the rows from " + BucketText(fell.bucket) +
                     " to " + BucketText(fell.bucket + kBucketSeconds).substr(11) + " are " +
                     std::to_string(fell.server.count) + " on the server, fewer than the " +
                     std::to_string(fell.delivered.count) + " delivered: rows were deleted; nothing is sent again",
                 where);
}

void DeliveryLog::RetryFoundNothing(const SiteRow& site, Where where) {
  stdlog::Output("run:" + site.datasource + " retry: nothing owed", where);
}

void DeliveryLog::RetryEnded(const SiteRow& site, std::optional<std::int64_t> next, Where where) {
  stdlog::Output("run:" + site.datasource + " retry: " +
                     (next ? "still owed; next retry " + LocalDateTimeText(*next).substr(11, 5)
                           : std::string("nothing owed any more")),
                 where);
}

void DeliveryLog::StateNotWritten(const std::string& error, bool first, Where where) {
  // Said on standard error (the journal) at every failed write, and in the
  // log once while it lasts.
  const std::string text = "the delivery state cannot be written: " + error;
  WriteAll(STDERR_FILENO, {"websrv: " + text + "\n"});
  if (first) stdlog::Output("mistake:" + text, where);
}

}  // namespace websrv
