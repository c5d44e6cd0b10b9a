// Catch-up, retries and the delivery state of the passes.
#include "websrv/delivery/delivery.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include <unistd.h>

#include "utils/utils_file.h"

#include "MyProj/wrapper/json_number.h"
#include "utils/stdlog.h"
#include "websrv/delivery/catch_up_plan.h"
#include "websrv/delivery/late_rows_plan.h"
#include "websrv/run/late_rows.h"
#include "websrv/run/query_window.h"
#include "websrv/run/transmission.h"
#include "utils/utils_time.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

constexpr std::int64_t kHour = 3600;
// Retries follow wall-clock steps (NTP, a suspended machine) within this.
constexpr Clock::Duration kRetryNap = std::chrono::seconds(1);


}  // namespace

namespace {

}  // namespace

struct Deliverer::Slot {
  SiteRow site;
  std::mutex run_mu;    // one run of the site at a time
  std::mutex retry_mu;  // guards retry and the plan below
  std::jthread retry;
  std::condition_variable_any wake;
  // The retries' plan: the stations, when the site's run failed and which
  // step comes next (guarded by retry_mu).
  std::vector<std::string> retry_stations;
  Clock::TimePoint failed_at{};
  int step = 0;
  std::optional<Clock::TimePoint> due;
};

Deliverer::Deliverer(Clock& clock, SiteRunEnv env, std::vector<SiteRow> sites, DeliverySettings settings,
                     DeliveryState state, Listener listener, bool retry_threads, DeliveryListener* log)
    : log_(log != nullptr ? log : &default_log_),
      env_(std::move(env)),
      sites_(std::move(sites)),
      settings_(std::move(settings)),
      listener_(std::move(listener)),
      clock_(clock),
      retry_threads_(retry_threads),
      book_(std::move(state), settings_, *log_, env_.Files()) {
  env_.clock = &clock_;
  // The prints find late rows and feed the ledger of delivered days.
  if (settings_.lateHours > 0 || settings_.ledgerDays > 0) {
    env_.printRange = [this](const SiteRow& site, const StationOutcome& s, std::int64_t now) {
      return book_.PrintRangeFor(site, s, now);
    };
  }
  for (const auto& site : sites_) {
    auto slot = std::make_unique<Slot>();
    slot->site = site;
    slots_.push_back(std::move(slot));
  }
}

Deliverer::~Deliverer() {
  for (auto& slot : slots_) StopRetries(*slot);
}

void Deliverer::Stop() {
  for (auto& slot : slots_) StopRetries(*slot);
}

void Deliverer::Shutdown() {
  std::scoped_lock lock(plan_mu_);
  if (!book_.Shutdown()) return;
  for (auto& [site, due] : next_retry_) due.reset();
}

DeliveryState Deliverer::State() const { return book_.State(); }

std::map<StationKey, std::int64_t> Deliverer::Coverage() const { return book_.Coverage(); }

DeliverySnapshot Deliverer::Snapshot() const {
  // The plan's lock first, then the book's: as PlanRetry takes them.
  std::scoped_lock lock(plan_mu_);
  DeliverySnapshot snap{.state = book_.State(), .retries = retries_, .stateWriteError = book_.SaveError()};
  for (const auto& [site, due] : next_retry_) {
    snap.nextRetry[site] = due ? std::optional(UnixSeconds(*due)) : std::nullopt;
  }
  return snap;
}

std::optional<Clock::TimePoint> Deliverer::NextRetry(const std::string& site) const {
  std::scoped_lock lock(plan_mu_);
  auto it = next_retry_.find(site);
  return it == next_retry_.end() ? std::nullopt : it->second;
}

std::optional<Clock::TimePoint> Deliverer::NextRetryDue() const {
  std::scoped_lock lock(plan_mu_);
  std::optional<Clock::TimePoint> first;
  for (const auto& [site, due] : next_retry_) {
    if (due && (!first || *due < *first)) first = due;
  }
  return first;
}

std::map<std::string, std::int64_t> Deliverer::RetriesMade() const {
  std::scoped_lock lock(plan_mu_);
  return retries_;
}

std::vector<SiteRunResult> Deliverer::Pass(RunKind kind, Clock::TimePoint now, const std::vector<std::string>& only) {
  std::vector<SiteRunResult> results;
  book_.DropUnlisted(sites_, UnixSeconds(now));
  for (auto& slot : slots_) {
    if (!only.empty() && std::find(only.begin(), only.end(), slot->site.datasource) == only.end()) continue;
    // The pass takes over from the site's retries: its catch-up reads
    // whatever they had yet to send.
    StopRetries(*slot);
    std::vector<std::string> owed;
    bool refused = false;
    {
      std::scoped_lock lock(slot->run_mu);
      results.push_back(PassSite(*slot, kind, now, owed, refused));
    }
    if (settings_.catchUpHours > 0 && !owed.empty() && !refused) {
      StartRetries(*slot, std::move(owed), clock_.Now());
    }
    log_->RunEnded(kind == RunKind::kScheduled ? "pass" : "start-up", results.back(), PlannedRetry(slot->site));
  }
  return results;
}



SiteRunResult Deliverer::PassSite(Slot& slot, RunKind kind, Clock::TimePoint now, std::vector<std::string>& owed,
                                  bool& refused) {
  const SiteRow& site = slot.site;
  const auto& stations = kind == RunKind::kScheduled ? site.scheduledStations : site.startupStations;
  const std::int64_t now_s = UnixSeconds(now);
  const std::int64_t window_start = WindowAt(now_s).from;
  book_.Prepare(site, stations, now_s);
  if (settings_.catchUpHours > 0) {
    book_.GiveUpOlderThan(site, stations, now_s - settings_.catchUpHours * kHour);
    const auto behind = book_.Owing(site, stations, window_start);
    // Up to the second before the window's first: the row at its start
    // goes with the window, once.
    if (!behind.empty()) refused = !CatchUp(site, behind, window_start, window_start - 1, now, RunKind::kCatchUp);
  }
  if (settings_.lateHours > 0 && !env_.dryRun) LateRows(site, stations, now);
  SiteRunResult run = Transmission(env_, site, stations, now);
  book_.Record(site, run, stations);
  Report(kind, site, &run);
  refused = refused || RefusedForGood(run);
  owed = book_.Owing(site, stations, now_s);
  return run;
}

bool Deliverer::CatchUp(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t owe_until,
                        std::int64_t read_until, Clock::TimePoint now, RunKind kind) {
  std::set<std::string> failed;  // one failing query per station and attempt
  for (;;) {
    const std::vector<StationWindow> windows =
        NextCatchUpSlice(book_.CoverageOf(site, stations, failed), owe_until, read_until);
    if (windows.empty()) return true;
    std::vector<std::string> attempted;
    for (const auto& w : windows) attempted.push_back(w.station);
    SiteRunResult run = TransmissionWindows(env_, site, windows, now);
    book_.Record(site, run, attempted);
    Report(kind, site, &run);
    log_->RunEnded(kind == RunKind::kRetry ? "retry" : "catch-up", run, std::nullopt);
    if (RefusedForGood(run)) {
      if (RefusedCredentials(run)) return false;
      // The platform will never take these rows: they are given up, so that
      // the newer ones behind them still go.
      const std::vector<std::string> refused = book_.GiveUpRefused(site, run, failed);
      log_->Refused(site, run, refused, /*late_rows=*/false);
      book_.Save();
      continue;
    }
    if (run.Delivered()) continue;
    // The database or the platform failed: the rest waits for the next
    // attempt. Only some queries failed: the other stations go on.
    if (run.openError || !(run.Uploaded() || run.skippedEmpty)) return true;
    for (size_t i = 0; i < run.stations.size(); ++i) {
      if (!run.stations[i].ok()) failed.insert(run.stations[i].station);
    }
  }
}




void Deliverer::LateRows(const SiteRow& site, const std::vector<std::string>& stations, Clock::TimePoint now) {
  using Check = CoverageBook::LateCheck;
  const std::vector<Check> checks = book_.LateChecks(site, stations, UnixSeconds(now));
  if (checks.empty()) return;
  const SiteDatabases& databases = env_.databases ? *env_.databases : RegistryDatabases();
  const auto started = std::chrono::steady_clock::now();
  std::vector<StationWindow> windows;
  std::vector<std::int64_t> window_gained;  // per window: the rows its buckets gained
  std::vector<std::string> said;  // per station asked, for the check's line
  LateCheckFigures figures;
  std::vector<std::string> swept;
  {
    auto conn = databases.Open(site.datasource);
    if (!conn) {
      log_->LateCheckNotMade(site, conn.error().message);
      return;
    }
    for (const Check& c : checks) {
      const PrintRange range{c.from, c.to};
      figures.horizonBuckets += (c.to - c.from) / kBucketSeconds;
      // Once a day the rows of the whole range are counted: when the count
      // differs from the rows delivered there, the buckets whose count
      // changed are compared too (rows added to buckets that were full:
      // times written twice, a faster rate).
      std::vector<PrintRange> changed;
      if (c.sweep) {
        auto rows = (*conn)->Query(c.station, RangeCountQueryText(c.station, range));
        auto total = rows ? ReadRangeCount(**rows) : std::expected<std::int64_t, Error>(std::unexpected(rows.error()));
        if (total && *total != DeliveredRows(c.delivered, range)) {
          auto by_bucket = (*conn)->Query(c.station, BucketCountQueryText(c.station, range));
          auto counts = by_bucket ? ReadServerPrints(**by_bucket)
                                  : std::expected<StationPrints, Error>(std::unexpected(by_bucket.error()));
          if (!counts) {
            total = std::unexpected(counts.error());
          } else {
            for (std::int64_t b = range.from; b < range.until; b += kBucketSeconds) {
              auto s = counts->buckets.find(b);
              auto d = c.delivered.buckets.find(b);
              if ((s == counts->buckets.end() ? 0 : s->second.count) !=
                  (d == c.delivered.buckets.end() ? 0 : d->second.count)) {
                changed.push_back({b, b + kBucketSeconds});
              }
            }
          }
        }
        if (!total) {
          said.push_back(c.station + " failed: " + stdlog::Escape(total.error().message));
          continue;
        }
        swept.push_back(c.station);
        ++figures.swept;
      }
      const LateAsk ask = PlanLateAsk(c.delivered, range, changed);
      if (ask.ranges.empty()) continue;
      figures.askedBuckets += ask.buckets;
      figures.ranges += static_cast<std::int64_t>(ask.ranges.size());
      auto rows = (*conn)->Query(c.station, AggregateQueryText(c.station, ask.ranges));
      std::expected<StationPrints, Error> server =
          rows ? ReadServerPrints(**rows) : std::expected<StationPrints, Error>(std::unexpected(rows.error()));
      if (!server) {
        said.push_back(c.station + " failed: " + stdlog::Escape(server.error().message));
        continue;
      }
      PrintsDiff diff;
      for (const PrintRange& r : ask.ranges) {
        PrintsDiff part = Compare(c.delivered, *server, r.from, r.until);
        diff.changed.insert(diff.changed.end(), part.changed.begin(), part.changed.end());
        diff.fell.insert(diff.fell.end(), part.fell.begin(), part.fell.end());
      }
      if (!diff.fell.empty()) {
        // Rows were deleted: said once, as the server's prints are kept.
        for (const BucketChange& f : diff.fell) log_->RowsDeleted(site, c.station, f);
        book_.KeepServerPrints(site, c.station, diff.fell);
      }
      std::int64_t gained = 0;
      for (const BucketChange& ch : diff.changed) gained += ch.server.count - ch.delivered.count;
      std::string text = c.station + " ";
      text += diff.changed.empty() ? "unchanged"
                                   : std::to_string(diff.changed.size()) + " of " + std::to_string(ask.buckets) +
                                         " buckets changed (" + std::to_string(gained) + " rows more)";
      if (!diff.fell.empty()) text += ", " + std::to_string(diff.fell.size()) + " with fewer rows";
      said.push_back(std::move(text));
      // Adjacent changed buckets are read as one window, of 12 hours at most,
      // to the last fraction of its last second.
      for (const LateWindow& w : LateWindows(diff.changed)) {
        window_gained.push_back(w.gained);
        windows.push_back(StationWindow{.station = c.station,
                                        .from = UnixOfWall(w.from),
                                        .to = UnixOfWall(w.until - 1),
                                        .startText = WallText(w.from),
                                        .endText = WallText(w.until - 1) + ".999999",
                                        .prints = PrintRange{w.from, w.until}});
      }
    }
  }
  book_.SweepMade(site, swept, UnixSeconds(now));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_->LateCheckMade(site, said, figures, took.count());
  if (windows.empty()) return;

  // The site's stations in one upload where they fit in one 12-hour slice.
  for (const std::vector<size_t>& group : LateRuns(windows)) {
    std::vector<StationWindow> slice;
    std::vector<std::int64_t> slice_gained;
    for (size_t k : group) {
      slice.push_back(windows[k]);
      slice_gained.push_back(window_gained[k]);
    }
    SiteRunEnv env = env_;
    env.printRange = nullptr;
    SiteRunResult run = TransmissionWindows(env, site, slice, now);
    // Rows the platform refuses for good are given up like a refused
    // catch-up slice: their buckets count as sent.
    const bool given_up = RefusedForGood(run) && !RefusedCredentials(run);
    book_.RecordLateRun(site, run, slice_gained, given_up);
    Report(RunKind::kLateRows, site, &run);
    log_->RunEnded("late rows", run, std::nullopt);
    if (given_up) {
      std::vector<std::string> refused;
      for (const auto& s : run.stations) {
        if (s.ok() && std::find(refused.begin(), refused.end(), s.station) == refused.end()) refused.push_back(s.station);
      }
      log_->Refused(site, run, refused, /*late_rows=*/true);
    }
  }
}



ResendOutcome Deliverer::Resend(const ResendRequest& r, Clock::TimePoint now) {
  ResendOutcome out;
  auto slot_it = std::find_if(slots_.begin(), slots_.end(),
                              [&](const auto& slot) { return slot->site.datasource == r.datasource; });
  if (slot_it == slots_.end()) {
    out.status = ResendOutcome::Status::kRefused;
    out.reason = "no site of the site table reads the data source \"" + stdlog::Escape(r.datasource) + "\"";
    return out;
  }
  Slot& slot = **slot_it;
  const SiteRow& site = slot.site;
  // The rows read are printed per bucket, for the ledger: the prints of the
  // stretch sent so far, per station.
  SiteRunEnv env = env_;
  env.printRange = [](const SiteRow&, const StationOutcome& s, std::int64_t) -> std::optional<PrintRange> {
    const auto from = WallOf(s.from), until = WallOf(s.to + 1);
    if (!from || !until || *until <= *from) return std::nullopt;
    return PrintRange{*from, *until};
  };
  std::map<std::string, StationPrints> read;
  const std::optional<std::int64_t> stretch_from = WallOf(r.from);
  for (const auto& [from, to] : ResendSlices(r.from, r.to)) {
    // The site's run lock for one slice at a time: a pass that comes waits
    // for one slice, not for the whole stretch.
    std::scoped_lock lock(slot.run_mu);
    std::vector<StationWindow> windows;
    for (const auto& station : r.stations) {
      // To the last fraction of the slice's last second, as a late-rows
      // window: the next slice begins at the second after it.
      windows.push_back(StationWindow{.station = station,
                                      .from = from,
                                      .to = to,
                                      .startText = LocalDateTimeText(from),
                                      .endText = LocalDateTimeText(to) + ".999999"});
    }
    SiteRunResult run = TransmissionWindows(env, site, windows, now);
    ++out.runs;
    // Coverage stays: the stretch may well be covered already. The rows
    // read so far go into the ledger.
    const std::optional<std::int64_t> read_until = WallOf(to + 1);
    for (size_t i = 0; i < run.stations.size(); ++i) {
      if (!run.StationDelivered(i)) continue;
      StationPrints& kept = read[run.stations[i].station];
      for (const auto& [b, p] : run.stations[i].prints.buckets) {
        kept.buckets[b].count += p.count;
        kept.buckets[b].digest += p.digest;
      }
    }
    book_.RecordResend(site, run, stretch_from && read_until ? read : std::map<std::string, StationPrints>{},
                       PrintRange{stretch_from.value_or(0), read_until.value_or(0)});
    Report(RunKind::kResend, site, &run);
    log_->RunEnded("resend", run, std::nullopt);
    for (size_t i = 0; i < run.stations.size(); ++i) {
      if (run.StationDelivered(i)) out.rowsSent += run.stations[i].rows;
    }
    if (run.Delivered()) continue;
    const std::vector<std::string> problems = run.Problems();
    std::string why = LocalDateTimeText(from) + ".." + LocalDateTimeText(to) + ": ";
    for (size_t i = 0; i < problems.size(); ++i) why += (i == 0 ? "" : "; ") + problems[i];
    out.status = RefusedForGood(run) ? ResendOutcome::Status::kRefused : ResendOutcome::Status::kRetry;
    out.reason = std::move(why);
    return out;
  }
  return out;
}

void Deliverer::StartRetries(Slot& slot, std::vector<std::string> stations, Clock::TimePoint failed_at) {
  StopRetries(slot);
  const Clock::TimePoint first = HonourRetryAfter(slot.site, failed_at + RetryOffset(0), failed_at);
  {
    std::scoped_lock lock(slot.retry_mu);
    slot.retry_stations = stations;
    slot.failed_at = failed_at;
    slot.step = 0;
    slot.due = first;
  }
  PlanRetry(slot.site, stations, first);
  Report(RunKind::kRetry, slot.site, nullptr);
  if (!retry_threads_) return;
  std::scoped_lock lock(slot.retry_mu);
  slot.retry = std::jthread([this, &slot](std::stop_token stop) { RetryLoop(slot, stop); });
}

void Deliverer::StopRetries(Slot& slot) {
  bool planned = false;
  std::jthread retry;
  {
    std::scoped_lock lock(slot.retry_mu);
    retry = std::move(slot.retry);
    planned = slot.due.has_value();
    slot.due.reset();
  }
  // Joined without the lock: a retry step in progress takes it to finish.
  if (retry.joinable()) {
    retry.request_stop();
    retry.join();
  }
  {
    std::scoped_lock lock(slot.retry_mu);
    planned = planned || slot.due.has_value();
    slot.due.reset();
  }
  if (!planned) return;
  // The site's stations of both lists: one write of the state.
  std::vector<std::string> stations = slot.site.scheduledStations;
  stations.insert(stations.end(), slot.site.startupStations.begin(), slot.site.startupStations.end());
  PlanRetry(slot.site, stations, std::nullopt);
}

void Deliverer::PlanRetry(const SiteRow& site, const std::vector<std::string>& stations,
                          std::optional<Clock::TimePoint> due) {
  std::scoped_lock lock(plan_mu_);
  if (book_.ShutDown()) return;
  next_retry_[site.datasource] = due;
  book_.PlanRetry(site, stations, due ? std::optional(UnixSeconds(*due)) : std::nullopt);
}

std::optional<Clock::TimePoint> Deliverer::RetryStep(Slot& slot, Clock::TimePoint now) {
  const SiteRow& site = slot.site;
  std::vector<std::string> stations;
  Clock::TimePoint failed_at;
  int n = 0;
  {
    std::scoped_lock lock(slot.retry_mu);
    stations = slot.retry_stations;
    failed_at = slot.failed_at;
    n = slot.step;
  }
  const std::int64_t now_s = UnixSeconds(now);
  const auto owing = book_.Owing(site, stations, now_s);
  std::optional<Clock::TimePoint> next;
  if (owing.empty()) {
    // Said, so that every retry leaves a line: the pass or an earlier
    // retry delivered it all.
    log_->RetryFoundNothing(site);
  }
  if (!owing.empty()) {
    {
      std::scoped_lock lock(plan_mu_);
      ++retries_[site.datasource];
    }
    book_.GiveUpOlderThan(site, owing, now_s - settings_.catchUpHours * kHour);
    // Up to the end of the retry's own window, so that nothing between the
    // failed run and this one falls through.
    const bool refused = !CatchUp(site, owing, now_s, WindowAt(now_s).to, now, RunKind::kRetry);
    if (!refused && !book_.Owing(site, stations, now_s).empty()) {
      // Steps missed while the machine slept or the clock was stepped are
      // not made up: the next retry is the next step still ahead. The clock
      // is read once, after the retry's runs.
      const Clock::TimePoint after = clock_.Now();
      const RetryStepPlan step = NextRetryStep(failed_at, n, after);
      n = step.step;
      next = HonourRetryAfter(site, step.due, after);
    }
  }
  {
    std::scoped_lock lock(slot.retry_mu);
    slot.step = n;
    slot.due = next;
  }
  PlanRetry(site, stations, next);
  Report(RunKind::kRetry, site, nullptr);
  if (!owing.empty()) {
    log_->RetryEnded(site, next ? std::optional(UnixSeconds(*next)) : std::nullopt);
  }
  return next;
}

void Deliverer::RunDueRetries(Clock::TimePoint now) {
  for (auto& slot : slots_) {
    std::optional<Clock::TimePoint> due;
    {
      std::scoped_lock lock(slot->retry_mu);
      due = slot->due;
    }
    if (!due || *due > now) continue;
    std::scoped_lock run_lock(slot->run_mu);
    RetryStep(*slot, now);
  }
}

void Deliverer::RetryLoop(Slot& slot, std::stop_token stop) {
  for (;;) {
    std::optional<Clock::TimePoint> due;
    {
      std::scoped_lock lock(slot.retry_mu);
      due = slot.due;
    }
    if (!due) return;
    // Short naps, so that a step of the wall clock is followed.
    for (Clock::TimePoint t = clock_.Now(); t < *due; t = clock_.Now()) {
      if (!clock_.SleepUntil(std::min(*due, t + kRetryNap), stop)) return;
    }
    std::scoped_lock run_lock(slot.run_mu);
    if (stop.stop_requested()) return;
    RetryStep(slot, clock_.Now());
  }
}

std::optional<std::int64_t> Deliverer::PlannedRetry(const SiteRow& site) const {
  std::scoped_lock lock(plan_mu_);
  auto it = next_retry_.find(site.datasource);
  if (it == next_retry_.end() || !it->second) return std::nullopt;
  return UnixSeconds(*it->second);
}

Clock::TimePoint Deliverer::HonourRetryAfter(const SiteRow& site, Clock::TimePoint due, Clock::TimePoint now) {
  std::optional<std::int64_t> wait;
  {
    std::scoped_lock lock(plan_mu_);
    // Taken once: the next retry step plans without it.
    if (auto it = retry_after_.find(site.datasource); it != retry_after_.end()) {
      wait = it->second;
      retry_after_.erase(it);
    }
  }
  return websrv::HonourRetryAfter(due, now, wait);
}

void Deliverer::Report(RunKind kind, const SiteRow& site, const SiteRunResult* run) {
  if (run != nullptr) {
    // Only the site's latest answer counts.
    std::scoped_lock lock(plan_mu_);
    if (run->upload.retryAfterSeconds) {
      retry_after_[site.datasource] = *run->upload.retryAfterSeconds;
    } else {
      retry_after_.erase(site.datasource);
    }
  }
  if (listener_) listener_(RunReport{kind, run, site.datasource, Snapshot()});
}


}  // namespace websrv
