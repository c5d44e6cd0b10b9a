// The coverage book: the one owner of the delivery state and its lock. It
// records what each run delivered (coverage, the prints of late rows, what
// is certain, errors), says which stations owe, gives up what is older than
// catch-up reaches, prepares the stations of a pass (new ones, a clock that
// ran ahead), plans the retries' moments in the state, and saves the state
// file after every change. Every method is thread-safe; what the book has to
// say goes to the deliverer's listener.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "websrv/delivery/catch_up_plan.h"
#include "websrv/delivery/delivery_log.h"
#include "websrv/delivery/delivery_settings.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/run/site_run.h"
#include "utils/file_env.h"
#include "websrv/run/sites.h"

namespace websrv {

// Where a delivered window that read up to `to` (its last second included,
// to the last fraction: "… 11:59:59.999999") moves coverage, in a run at
// `now`. A window that ended before now was read whole: coverage moves to
// the next second, where the next slice begins, so that no row lies between
// two slices and none is read by both, whatever the precision of the time
// column. A window reaching past now covers up to now: the rows of that very
// second are read again, as they may not be written yet.
inline std::int64_t CoveredBy(std::int64_t to, std::int64_t now) { return to < now ? to + 1 : now; }


// The station of `site` named `station`.
StationKey KeyOf(const SiteRow& site, const std::string& station);

class CoverageBook {
 public:
  // `state` as loaded; with lateHours 0 its bucket prints are dropped, and
  // retries planned by a process that was killed are forgotten. The state
  // file is written through `files`. `log` and `files` must outlive the book.
  CoverageBook(DeliveryState state, const DeliverySettings& settings, DeliveryListener& log, FileEnv& files);

  DeliveryState State() const;
  std::map<StationKey, std::int64_t> Coverage() const;
  // Why the state file cannot be written, while it cannot.
  std::optional<std::string> SaveError() const;

  // Makes the stations of a pass known: a new one owes from its first
  // window's start; coverage written on a clock that ran ahead goes back to
  // where delivery certainly reached (said); the pass's moment is what they
  // are due up to.
  void Prepare(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t now);
  // Forgets the stations that left the site table once their coverage is
  // older than catchUpHours.
  void DropUnlisted(const std::vector<SiteRow>& sites, std::int64_t now);
  // Stations of `stations` whose coverage ends before `until`, each once.
  std::vector<std::string> Owing(const SiteRow& site, const std::vector<std::string>& stations,
                                 std::int64_t until) const;
  // The coverage of the `stations` not in `failed`, for the catch-up planner.
  std::vector<CatchUpStation> CoverageOf(const SiteRow& site, const std::vector<std::string>& stations,
                                         const std::set<std::string>& failed) const;
  // Gives up what lies before `limit` (said once per station).
  void GiveUpOlderThan(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t limit);
  // Moves the states of the `attempted` stations on from `run`.
  void Record(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& attempted);
  // A slice the platform refused for good: coverage moves past it for the
  // stations whose query succeeded (they are given up); those whose query
  // failed are added to `failed`. Gives the stations given up; the caller
  // saves (Save) once it has said so.
  std::vector<std::string> GiveUpRefused(const SiteRow& site, const SiteRunResult& run, std::set<std::string>& failed);

  // Which rows of a run's station are printed: from where its prints end
  // (or from the window's start, when they end before it) to where the run
  // moves its coverage.
  std::optional<PrintRange> PrintRangeFor(const SiteRow& site, const StationOutcome& s, std::int64_t now) const;
  // The late-rows checks of `stations`: the range of whole buckets each
  // compares, with the prints delivered there.
  // A station's check sweeps (counts its rows over the whole range) at the
  // first pass of each local day.
  struct LateCheck {
    std::string station;
    std::int64_t from = 0, to = 0;  // whole buckets, wall seconds
    StationPrints delivered;
    bool sweep = false;
  };
  std::vector<LateCheck> LateChecks(const SiteRow& site, const std::vector<std::string>& stations,
                                    std::int64_t now) const;
  // The sweep of `stations` was made at `now`.
  void SweepMade(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t now);
  // The server holds fewer rows in these buckets than were delivered: its
  // prints are kept from now on.
  void KeepServerPrints(const SiteRow& site, const std::string& station, const std::vector<BucketChange>& fell);
  // Records a late-rows run: the prints of the buckets read again, and the
  // rows they gained (`gained`, per station of the run) as late rows sent.
  // `given_up`: the platform refused them for good; they count as sent.
  void RecordLateRun(const SiteRow& site, const SiteRunResult& run, const std::vector<std::int64_t>& gained,
                     bool given_up);
  // Records a resend run (rows sent again on the operator's request): the
  // rows the platform took per station count as resent, coverage stays as it
  // is. `read` holds, per station, the prints of the request's stretch sent
  // so far, from its start to the end of this run (`stretch`, wall seconds):
  // they go into the ledger (LedgerResent). Only stations the state knows
  // are counted: a resend makes no station known. One save.
  void RecordResend(const SiteRow& site, const SiteRunResult& run,
                    const std::map<std::string, StationPrints>& read, const PrintRange& stretch);

  // Notes when the next retry of the owed `stations` is due (none: no
  // retry), in the state file.
  void PlanRetry(const SiteRow& site, const std::vector<std::string>& stations, std::optional<std::int64_t> due);
  // For a process that ends at once: forgets the planned retries in the
  // state file and writes no state after this. True the first time.
  bool Shutdown();
  bool ShutDown() const;
  // Writes the state file (after a change the caller made through the book).
  void Save();

 private:
  void KeepPrints(StationState& st, const StationOutcome& s, bool late_run);  // mu_ held
  // Moves the prints' buckets before `before` into the ledger.
  void Fold(StationState& st, std::int64_t before) const;
  // Keeps the prints of lateHours behind their end, folding the older ones.
  void KeepHorizon(StationState& st) const;
  // A resend of `stretch` (wall seconds) read `read` and the platform took
  // it: the ledger's days and the prints' buckets that the stretch holds
  // whole become what was read (a day read in part keeps the larger count).
  // Only what delivery covered is touched.
  void LedgerResent(StationState& st, const StationPrints& read, const PrintRange& stretch) const;
  void SaveState();  // mu_ held

  const DeliverySettings& settings_;
  DeliveryListener& log_;
  FileEnv& files_;
  mutable std::mutex mu_;
  DeliveryState state_;                     // guarded by mu_
  std::optional<std::string> save_error_;   // guarded by mu_
  bool shut_down_ = false;                  // guarded by mu_
};

}  // namespace websrv
