// What the deliverer says, apart from what it does: the deliverer reports
// each step to a DeliveryListener, and DeliveryLog, the one the service uses,
// writes the log entries (the runs' summaries, the mistake: lines of gaps,
// clocks, refusals and deleted rows, the late-rows check, the retries) and
// the state file's trouble on standard error. Each event carries the
// source position of the deliverer's step, so that the entries name the
// deliverer's file as they always have.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "websrv/run/late_rows.h"
#include "websrv/run/site_run.h"
#include "websrv/run/sites.h"

namespace websrv {

// What a late-rows check of a site asked: the whole buckets of the
// stations' horizons, the buckets whose prints it compared and in how many
// ranges, and the stations whose rows it counted over their whole horizon
// (the daily sweep).
struct LateCheckFigures {
  std::int64_t horizonBuckets = 0;
  std::int64_t askedBuckets = 0;
  std::int64_t ranges = 0;
  std::int64_t swept = 0;
};

class DeliveryListener {
 public:
  using Where = std::source_location;
  virtual ~DeliveryListener() = default;

  // A run ended; `what` names it: "start-up", "pass", "catch-up", "retry",
  // "late rows". `next_retry`: the site's planned retry (Unix seconds).
  virtual void RunEnded(std::string_view what, const SiteRunResult& run, std::optional<std::int64_t> next_retry,
                        Where where = Where::current()) = 0;
  // A station's coverage lay after the clock's now (`ahead`), or its last run
  // after now: delivery goes on from `back`; `window_start` when that is the
  // start of the pass's window, not where delivery certainly reached.
  virtual void ClockWentBack(const SiteRow& site, const std::string& station, bool ahead, std::int64_t covered,
                             std::int64_t last_attempt, std::int64_t now, std::int64_t back, bool window_start,
                             Where where = Where::current()) = 0;
  // Rows older than catchUpHours were never sent and are given up.
  virtual void GivenUp(const SiteRow& site, const std::string& station, std::int64_t from, std::int64_t limit,
                       std::int64_t catch_up_hours, Where where = Where::current()) = 0;
  // With catch-up off, gaps left behind: "JY03, JY05 from ... to ...", one
  // text per span.
  virtual void NotCaughtUp(const SiteRow& site, const std::vector<std::string>& gaps,
                           Where where = Where::current()) = 0;
  // The platform refused a slice (or late rows) of `stations` for good.
  virtual void Refused(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& stations,
                       bool late_rows, Where where = Where::current()) = 0;
  // The late-rows check: not made (the database), or what it found per
  // station asked, what it asked and how long its queries took.
  virtual void LateCheckNotMade(const SiteRow& site, const std::string& error, Where where = Where::current()) = 0;
  virtual void LateCheckMade(const SiteRow& site, const std::vector<std::string>& said,
                             const LateCheckFigures& figures, std::int64_t took_ms,
                             Where where = Where::current()) = 0;
  // A bucket holds fewer rows on the server than were delivered.
  virtual void RowsDeleted(const SiteRow& site, const std::string& station, const BucketChange& fell,
                           Where where = Where::current()) = 0;
  // A retry found nothing owed; a retry ended, with the next one's due time
  // or none.
  virtual void RetryFoundNothing(const SiteRow& site, Where where = Where::current()) = 0;
  virtual void RetryEnded(const SiteRow& site, std::optional<std::int64_t> next, Where where = Where::current()) = 0;
  // The state file cannot be written (`first`: it could before).
  virtual void StateNotWritten(const std::string& error, bool first, Where where = Where::current()) = 0;
};

// The log entries of delivery, written to the standard log (and the state
// file's trouble to standard error as well). A listener that does more for
// some events derives from it and calls it for the entry.
class DeliveryLog : public DeliveryListener {
 public:
  void RunEnded(std::string_view what, const SiteRunResult& run, std::optional<std::int64_t> next_retry,
                Where where) override;
  void ClockWentBack(const SiteRow& site, const std::string& station, bool ahead, std::int64_t covered,
                     std::int64_t last_attempt, std::int64_t now, std::int64_t back, bool window_start,
                     Where where) override;
  void GivenUp(const SiteRow& site, const std::string& station, std::int64_t from, std::int64_t limit,
               std::int64_t catch_up_hours, Where where) override;
  void NotCaughtUp(const SiteRow& site, const std::vector<std::string>& gaps, Where where) override;
  void Refused(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& stations,
               bool late_rows, Where where) override;
  void LateCheckNotMade(const SiteRow& site, const std::string& error, Where where) override;
  void LateCheckMade(const SiteRow& site, const std::vector<std::string>& said, const LateCheckFigures& figures,
                     std::int64_t took_ms,
                     Where where) override;
  void RowsDeleted(const SiteRow& site, const std::string& station, const BucketChange& fell, Where where) override;
  void RetryFoundNothing(const SiteRow& site, Where where) override;
  void RetryEnded(const SiteRow& site, std::optional<std::int64_t> next, Where where) override;
  void StateNotWritten(const std::string& error, bool first, Where where) override;
};

}  // namespace websrv
