// Delivery that loses no window: the passes of the service, with the rows
// that earlier runs could not send caught up before each pass's own window,
// and retries of a site whose run did not deliver.
//
// Per station (data source id, platform database, station code) the
// delivery state keeps how far its rows have reached the platform
// (coveredUntil). A run delivers a station's part when its query succeeded to
// the end and the run's upload was answered with a 2xx status (or the run
// had nothing to send); coveredUntil then moves to the end of what the run
// read (at most the run's now), provided the run read from coveredUntil or
// earlier, so that coverage stays contiguous.
//
// Before a site's window in a pass, the stations whose coveredUntil lies
// before the window's start are caught up in runs of at most 12 hours each,
// oldest first. A site run that leaves stations owed is followed by retries
// of those stations after 1, 5, 15 and 30 minutes and then every 60 minutes,
// until they are delivered or the site's next pass takes over. A refused
// upload (HTTP 400-499 other than 408 and 429) is not retried before the next
// pass. Catch-up reaches back at most catchUpHours; an older gap is logged
// once as given up. catchUpHours 0 turns catch-up and retries off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "websrv/schedule/clock.h"
#include "websrv/delivery/coverage_book.h"
#include "websrv/delivery/delivery_log.h"
#include "websrv/delivery/delivery_settings.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/delivery/resend_requests.h"
#include "websrv/delivery/retry_plan.h"
#include "websrv/run/site_run.h"
#include "websrv/run/sites.h"

namespace websrv {

// What the deliverer reports after every run, for the status outputs.
enum class RunKind { kStartup, kScheduled, kCatchUp, kRetry, kLateRows, kResend };

// The deliverer's knowledge at one moment, copied for the status outputs so
// that they never call back into the deliverer under its locks.
struct DeliverySnapshot {
  DeliveryState state = {};
  // When the next retry of each site (data source id) is due, Unix seconds;
  // absent or none: no retry planned.
  std::map<std::string, std::optional<std::int64_t>> nextRetry = {};
  std::map<std::string, std::int64_t> retries = {};  // retries made so far, per site
  // Why the state file cannot be written, while it cannot.
  std::optional<std::string> stateWriteError = std::nullopt;
};

struct RunReport {
  RunKind kind;
  const SiteRunResult* run;  // null: no run was made (a retry that found nothing owed, a plan changed)
  std::string site;          // data source id
  DeliverySnapshot snapshot;
};

// What came of carrying out a resend request (Deliverer::Resend).
struct ResendOutcome {
  // kDone: every slice was delivered; kRetry: the database or the platform
  // failed, the request is tried again later; kRefused: the platform
  // refused it for good (or the request names no site of the table), it is
  // not tried again.
  enum class Status { kDone, kRetry, kRefused };
  Status status = Status::kDone;
  std::int64_t rowsSent = 0;  // rows the platform took, over the slices delivered
  int runs = 0;               // runs made
  std::string reason;         // why it was not done; empty when done
};

class Deliverer {
 public:
  using Listener = std::function<void(const RunReport&)>;

  // Runs talk to `env.platform` and env.databases; the clock gives the
  // moment of passes made without one and paces the retries. All must
  // outlive the deliverer. `state` is the state as loaded at start-up; it is
  // saved to settings.stateFile after every run. With `retry_threads`
  // false no thread is started: the owner calls RunDueRetries (the delivery
  // simulation does).
  Deliverer(Clock& clock, SiteRunEnv env, std::vector<SiteRow> sites, DeliverySettings settings,
            DeliveryState state, Listener listener = {}, bool retry_threads = true, DeliveryListener* log = nullptr);
  // Stops the retries and waits for a running one to end.
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // One pass over all sites in order, with their start-up or scheduled
  // station lists: per site its catch-up runs, then the run of its window.
  // `now` is the pass's moment, decided once: every window of the pass is
  // read from it, catch-up ends exactly where the windows begin. Gives the
  // outcome of the window runs, in site order. With `only`, just the sites
  // that read those data source ids.
  // `kind` is RunKind::kStartup (the start-up lists) or RunKind::kScheduled.
  std::vector<SiteRunResult> Pass(RunKind kind, Clock::TimePoint now, const std::vector<std::string>& only = {});
  // As above at the clock's now.
  std::vector<SiteRunResult> Pass(RunKind kind) { return Pass(kind, clock_.Now()); }

  // Sends the stretch of request `r` again, at `now`: for each slice of
  // ResendSlices(r.from, r.to), oldest first, a run of kind "resend" over
  // the request's stations, each reading the slice to the last fraction of
  // its last second. Each slice holds the site's run lock, so that it
  // never overlaps another run of the site, and a pass waits for one slice
  // at most. Coverage does not move (the rows may be covered already); the
  // rows taken are counted as resent. Stops at the first slice that is not
  // delivered.
  ResendOutcome Resend(const ResendRequest& r, Clock::TimePoint now);

  // Without retry threads: makes every retry due at `now`.
  void RunDueRetries(Clock::TimePoint now);
  // The earliest retry due, over all sites; none when none is planned.
  std::optional<Clock::TimePoint> NextRetryDue() const;

  // Ends the retries (a running one finishes first) and forgets the planned
  // ones, in the state file too: a stopped service plans nothing.
  void Stop();
  // For a process that ends at once (SIGTERM): forgets the planned retries
  // in the state file and writes no state after this, without waiting for
  // runs in progress. Safe from any thread.
  void Shutdown();

  // A copy of the delivery state.
  DeliveryState State() const;
  // How far each station is delivered (coveredUntil), without the rest.
  std::map<StationKey, std::int64_t> Coverage() const;
  DeliverySnapshot Snapshot() const;
  // When the next retry of `site` is due; none when none is planned.
  std::optional<Clock::TimePoint> NextRetry(const std::string& site) const;
  // Retries made so far, per site.
  std::map<std::string, std::int64_t> RetriesMade() const;
  const std::vector<SiteRow>& sites() const { return sites_; }
  const DeliverySettings& settings() const { return settings_; }

 private:
  struct Slot;

  // The runs of a site in a pass: catch-up, then the window run. Called
  // with the site's run lock held. Sets `owed` to the stations that are
  // still owed and `refused` when the platform refused for good.
  SiteRunResult PassSite(Slot& slot, RunKind kind, Clock::TimePoint now, std::vector<std::string>& owed,
                         bool& refused);
  // Runs slices of at most 12 hours over the `stations` whose coverage ends
  // before `owe_until`, reading up to `read_until`; false when the platform
  // refused the credentials (nothing more is tried before the next pass). A
  // slice the platform refuses for good is given up.
  bool CatchUp(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t owe_until,
               std::int64_t read_until, Clock::TimePoint now, RunKind kind);
  // Rows that landed late: compares the bucket prints of what `stations`
  // delivered within lateHours behind their coverage with the server's, and
  // sends the rows of the buckets that changed again, in runs of their own.
  void LateRows(const SiteRow& site, const std::vector<std::string>& stations, Clock::TimePoint now);
  void StartRetries(Slot& slot, std::vector<std::string> stations, Clock::TimePoint failed_at);
  // The site's planned retry, Unix seconds.
  std::optional<std::int64_t> PlannedRetry(const SiteRow& site) const;
  // The retry step's time `due`, later when the platform asked to wait
  // (Retry-After), never later than an hour from `now`.
  Clock::TimePoint HonourRetryAfter(const SiteRow& site, Clock::TimePoint due, Clock::TimePoint now);
  void StopRetries(Slot& slot);
  // One retry of the site at `now` (run lock held): gives the next one's
  // due time, none when the retries are over.
  std::optional<Clock::TimePoint> RetryStep(Slot& slot, Clock::TimePoint now);
  void RetryLoop(Slot& slot, std::stop_token stop);
  void Report(RunKind kind, const SiteRow& site, const SiteRunResult* run);
  // Notes when the next retry of `site` (for `stations`) is due, or that
  // none is planned, in memory and in the state file.
  void PlanRetry(const SiteRow& site, const std::vector<std::string>& stations, std::optional<Clock::TimePoint> due);

  DeliveryLog default_log_;
  DeliveryListener* const log_;  // what the deliverer says goes here: default_log_ unless a test hands one in
  SiteRunEnv env_;
  const std::vector<SiteRow> sites_;
  const DeliverySettings settings_;
  Listener listener_;
  Clock& clock_;
  const bool retry_threads_;

  CoverageBook book_;  // the delivery state, under its own lock
  mutable std::mutex plan_mu_;
  std::map<std::string, std::optional<Clock::TimePoint>> next_retry_;  // guarded by plan_mu_
  std::map<std::string, std::int64_t> retries_;             // guarded by plan_mu_
  // The platform's last Retry-After per site (seconds), until a retry is planned.
  std::map<std::string, std::int64_t> retry_after_;         // guarded by plan_mu_

  std::vector<std::unique_ptr<Slot>> slots_;  // one per site, in order
};

}  // namespace websrv
