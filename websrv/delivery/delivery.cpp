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


StationKey KeyOf(const SiteRow& site, const std::string& station) {
  return StationKey{site.datasource, site.platformDatabase, station};
}

// Why station `i` of `run` was not delivered, for the state file.
std::string Reason(const SiteRunResult& run, size_t i) {
  if (run.openError) return *run.openError;
  if (i < run.stations.size() && run.stations[i].error) return *run.stations[i].error;
  auto problems = run.Problems();
  return problems.empty() ? std::string("not delivered") : problems.front();
}

}  // namespace

namespace {

std::string Cap(std::string text) { return CapStateText(std::move(text)); }

// The wall seconds of a Unix time in the local zone (late_rows.h).
std::optional<std::int64_t> WallOf(std::int64_t unix_seconds) {
  return WallSecondsOfText(LocalDateTimeText(unix_seconds));
}

// The Unix seconds of wall seconds in the local zone (the earlier of a
// repeated hour's two).
std::int64_t UnixOfWall(std::int64_t wall) {
  auto t = ReadTimeText(WallText(wall), LocalZone(), TimeTextForms::kSqlColumn);
  return t ? t->seconds : wall;
}


// Where a delivered window that read up to `to` (its last second included,
// to the last fraction: "… 11:59:59.999999") moves coverage, in a run at
// `now`. A window that ended before now was read whole: coverage moves to
// the next second, where the next slice begins, so that no row lies between
// two slices and none is read by both, whatever the precision of the time
// column. A window reaching past now covers up to now: the rows of that very
// second are read again, as they may not be written yet.
std::int64_t CoveredBy(std::int64_t to, std::int64_t now) { return to < now ? to + 1 : now; }

// Forgets the prints of the rows from `from` (Unix seconds) on, whose
// coverage went back: the bucket that holds `from` too, so that no row is
// counted twice when the rows are read again.
void ForgetPrintsFrom(StationState& st, std::int64_t from) {
  if (!st.printed) return;
  const auto wall = WallOf(from);
  const std::int64_t bucket = wall ? BucketOf(*wall) : st.printed->from;
  if (st.printed->until <= bucket) return;
  st.prints.buckets.erase(st.prints.buckets.lower_bound(bucket), st.prints.buckets.end());
  st.printed->until = bucket;
  if (st.printed->until <= st.printed->from) {
    st.printed.reset();
    st.prints = {};
  }
}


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
      state_(std::move(state)) {
  env_.clock = &clock_;
  if (settings_.lateHours > 0) {
    env_.printRange = [this](const SiteRow& site, const StationOutcome& s, std::int64_t now) {
      return PrintRangeFor(site, s, now);
    };
  }
  for (const auto& site : sites_) {
    auto slot = std::make_unique<Slot>();
    slot->site = site;
    slots_.push_back(std::move(slot));
  }
  // A process that stopped left no retry behind; a killed one may have.
  // With lateHours 0 the bucket prints are of no use any more.
  std::scoped_lock lock(state_mu_);
  for (const auto& [key, st] : state_.stations()) {
    if (st.retryAt) state_.At(key).retryAt.reset();
    if (settings_.lateHours == 0 && st.printed) {
      state_.At(key).printed.reset();
      state_.At(key).prints = {};
    }
  }
}

Deliverer::~Deliverer() {
  for (auto& slot : slots_) StopRetries(*slot);
}

void Deliverer::Stop() {
  for (auto& slot : slots_) StopRetries(*slot);
}

void Deliverer::Shutdown() {
  std::scoped_lock lock(state_mu_);
  if (shut_down_) return;
  bool changed = false;
  for (const auto& [key, st] : state_.stations()) {
    if (!st.retryAt) continue;
    state_.At(key).retryAt.reset();
    changed = true;
  }
  for (auto& [site, due] : next_retry_) due.reset();
  if (changed) SaveState();
  shut_down_ = true;
}

DeliveryState Deliverer::State() const {
  std::scoped_lock lock(state_mu_);
  return state_;
}

std::map<StationKey, std::int64_t> Deliverer::Coverage() const {
  std::scoped_lock lock(state_mu_);
  std::map<StationKey, std::int64_t> coverage;
  for (const auto& [key, st] : state_.stations()) coverage.emplace(key, st.coveredUntil);
  return coverage;
}

DeliverySnapshot Deliverer::Snapshot() const {
  std::scoped_lock lock(state_mu_);
  DeliverySnapshot snap{.state = state_, .retries = retries_, .stateWriteError = save_error_};
  for (const auto& [site, due] : next_retry_) {
    snap.nextRetry[site] = due ? std::optional(UnixSeconds(*due)) : std::nullopt;
  }
  return snap;
}

std::optional<Clock::TimePoint> Deliverer::NextRetry(const std::string& site) const {
  std::scoped_lock lock(state_mu_);
  auto it = next_retry_.find(site);
  return it == next_retry_.end() ? std::nullopt : it->second;
}

std::optional<Clock::TimePoint> Deliverer::NextRetryDue() const {
  std::scoped_lock lock(state_mu_);
  std::optional<Clock::TimePoint> first;
  for (const auto& [site, due] : next_retry_) {
    if (due && (!first || *due < *first)) first = due;
  }
  return first;
}

std::map<std::string, std::int64_t> Deliverer::RetriesMade() const {
  std::scoped_lock lock(state_mu_);
  return retries_;
}

std::vector<SiteRunResult> Deliverer::Pass(RunKind kind, Clock::TimePoint now, const std::vector<std::string>& only) {
  std::vector<SiteRunResult> results;
  DropUnlisted(UnixSeconds(now));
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

void Deliverer::PrepareStations(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t now) {
  std::scoped_lock lock(state_mu_);
  const std::int64_t window_start = WindowAt(now).from;
  for (const auto& station : stations) {
    const StationKey key = KeyOf(site, station);
    const bool known = state_.Find(key).has_value();
    StationState& st = state_.At(key);
    // A station seen for the first time owes from its first window's start.
    if (!known) {
      st.coveredUntil = window_start;
      st.certainUntil = window_start;
    }
    // Runs made on a clock that ran ahead (or was stepped back since) may
    // have covered windows whose rows were not written yet: delivery goes
    // back to where it certainly reached (rows older than catch-up can send
    // are given up as ever), and the catch-up and window of this pass read
    // it again, owed if they fail.
    std::int64_t back = CertainCoverage(st, now);
    if (settings_.catchUpHours > 0) back = std::max(back, now - settings_.catchUpHours * kHour);
    if (back < st.coveredUntil) {
      const bool ahead = st.coveredUntil > now;
      log_->ClockWentBack(site, station, ahead, st.coveredUntil, st.lastAttempt, now, back,
                          ahead && (!st.certainUntil || *st.certainUntil > now));
      st.coveredUntil = back;
      ForgetPrintsFrom(st, back);
    }
    // The pass's moment is what they are due up to (a due moment after now
    // came from a clock that ran ahead).
    st.dueUntil = now;
  }
}

void Deliverer::DropUnlisted(std::int64_t now) {
  std::scoped_lock lock(state_mu_);
  std::set<StationKey> listed;
  for (const auto& site : sites_) {
    for (const auto* list : {&site.scheduledStations, &site.startupStations}) {
      for (const auto& station : *list) listed.insert(KeyOf(site, station));
    }
  }
  std::vector<StationKey> drop;
  for (const auto& [key, st] : state_.stations()) {
    if (!listed.contains(key) && st.coveredUntil < now - settings_.catchUpHours * kHour) drop.push_back(key);
  }
  for (const auto& key : drop) state_.Erase(key);
  if (!drop.empty()) SaveState();
}

SiteRunResult Deliverer::PassSite(Slot& slot, RunKind kind, Clock::TimePoint now, std::vector<std::string>& owed,
                                  bool& refused) {
  const SiteRow& site = slot.site;
  const auto& stations = kind == RunKind::kScheduled ? site.scheduledStations : site.startupStations;
  const std::int64_t now_s = UnixSeconds(now);
  const std::int64_t window_start = WindowAt(now_s).from;
  PrepareStations(site, stations, now_s);
  if (settings_.catchUpHours > 0) {
    GiveUpOlderThan(site, stations, now_s - settings_.catchUpHours * kHour);
    const auto behind = Owing(site, stations, window_start);
    // Up to the second before the window's first: the row at its start
    // goes with the window, once.
    if (!behind.empty()) refused = !CatchUp(site, behind, window_start, window_start - 1, now, RunKind::kCatchUp);
  }
  if (settings_.lateHours > 0 && !env_.dryRun) LateRows(site, stations, now);
  SiteRunResult run = Transmission(env_, site, stations, now);
  Record(site, run, stations);
  Report(kind, site, &run);
  refused = refused || RefusedForGood(run);
  owed = Owing(site, stations, now_s);
  return run;
}

bool Deliverer::CatchUp(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t owe_until,
                        std::int64_t read_until, Clock::TimePoint now, RunKind kind) {
  std::set<std::string> failed;  // one failing query per station and attempt
  for (;;) {
    std::vector<CatchUpStation> owing;
    {
      std::scoped_lock lock(state_mu_);
      for (const auto& station : stations) {
        if (!failed.contains(station)) owing.push_back({station, state_.At(KeyOf(site, station)).coveredUntil});
      }
    }
    const std::vector<StationWindow> windows = NextCatchUpSlice(owing, owe_until, read_until);
    if (windows.empty()) return true;
    std::vector<std::string> attempted;
    for (const auto& w : windows) attempted.push_back(w.station);
    SiteRunResult run = TransmissionWindows(env_, site, windows, now);
    Record(site, run, attempted);
    Report(kind, site, &run);
    log_->RunEnded(kind == RunKind::kRetry ? "retry" : "catch-up", run, std::nullopt);
    if (RefusedForGood(run)) {
      if (RefusedCredentials(run)) return false;
      // The platform will never take these rows: they are given up, so that
      // the newer ones behind them still go.
      std::scoped_lock lock(state_mu_);
      std::vector<std::string> refused;
      for (size_t i = 0; i < run.stations.size(); ++i) {
        const StationOutcome& s = run.stations[i];
        if (!s.ok()) {
          // Its query failed: nothing of it is given up, and it waits for
          // the next attempt like any failed query. (Read again at once, a
          // query that breaks off after some rows went to a platform that
          // refuses them, over and over, in a loop without end.)
          failed.insert(s.station);
          continue;
        }
        StationState& st = state_.At(KeyOf(site, s.station));
        if (s.from > st.coveredUntil) continue;
        st.coveredUntil = std::max(st.coveredUntil, CoveredBy(s.to, UnixSeconds(run.now)));
        if (std::find(refused.begin(), refused.end(), s.station) == refused.end()) refused.push_back(s.station);
      }
      log_->Refused(site, run, refused, /*late_rows=*/false);
      SaveState();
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

void Deliverer::Record(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& attempted) {
  std::scoped_lock lock(state_mu_);
  const std::int64_t now = UnixSeconds(run.now);
  std::vector<std::pair<std::string, std::string>> gaps;  // stations, the span they missed
  if (run.openError) {
    for (const auto& station : attempted) {
      StationState& st = state_.At(KeyOf(site, station));
      st.lastAttempt = now;
      st.lastError = Cap(*run.openError);
    }
  }
  for (size_t i = 0; i < run.stations.size(); ++i) {
    const StationOutcome& s = run.stations[i];
    StationState& st = state_.At(KeyOf(site, s.station));
    st.lastAttempt = now;
    if (!run.StationDelivered(i)) {
      st.lastError = Cap(Reason(run, i));
      continue;
    }
    const std::int64_t until = CoveredBy(s.to, now);
    if (s.from > st.coveredUntil) {
      // Coverage stays contiguous: with catch-up the gap before the window
      // stays owed. Without it, nothing will ever send the gap: coverage
      // follows the delivered window, and the gap is said once.
      if (settings_.catchUpHours > 0) continue;
      const std::string span = "from " + LocalDateTimeText(st.coveredUntil) + " to " + LocalDateTimeText(s.from);
      if (!gaps.empty() && gaps.back().second == span) {
        gaps.back().first += ", " + s.station;
      } else {
        gaps.emplace_back(s.station, span);
      }
    }
    st.coveredUntil = std::max(st.coveredUntil, until);
    st.unreadableTimes = s.unreadableTimes;
    // The rows up to the latest one read certainly arrived, whatever the
    // clock said: the run went on from coverage.
    if (s.last && *s.last + 1 >= kEarliestStateTime && *s.last + 1 <= std::min(until, kLatestStateTime)) {
      st.certainUntil = std::max(st.certainUntil.value_or(*s.last + 1), *s.last + 1);
    }
    st.lastError.reset();
    KeepPrints(st, s, /*late_run=*/false);
  }
  if (!gaps.empty()) {
    std::vector<std::string> texts;
    for (const auto& [stations, span] : gaps) texts.push_back(stations + " " + span);
    log_->NotCaughtUp(site, texts);
  }
  SaveState();
}

std::optional<PrintRange> Deliverer::PrintRangeFor(const SiteRow& site, const StationOutcome& s,
                                                   std::int64_t now) const {
  // Up to where Record moves coverage.
  const auto from = WallOf(s.from), until = WallOf(CoveredBy(s.to, now));
  if (!from || !until || *until <= *from) return std::nullopt;
  std::scoped_lock lock(state_mu_);
  const auto found = state_.stations().find(KeyOf(site, s.station));
  const StationState* st = found == state_.stations().end() ? nullptr : &found->second;
  if (!st || !st->printed || st->printed->until < *from) return PrintRange{*from, *until};  // a fresh start
  if (st->printed->until >= *until) return std::nullopt;  // printed already (the clock went back)
  // A run that reads the whole bucket where the prints end (a pass's window
  // reads twelve hours whatever was delivered) prints it anew: rows of it
  // that landed after the earlier run read it are then counted too.
  const std::int64_t bucket = BucketOf(st->printed->until);
  if (*from <= bucket && bucket >= st->printed->from) return PrintRange{bucket, *until};
  return PrintRange{st->printed->until, *until};
}

void Deliverer::KeepPrints(StationState& st, const StationOutcome& s, bool late_run) {
  if (!s.printRange || s.printRange->until <= s.printRange->from) return;
  const PrintRange& r = *s.printRange;
  if (late_run) {
    // Whole buckets read again: their prints replace the delivered ones.
    if (!st.printed) return;
    for (std::int64_t b = r.from; b < r.until; b += kBucketSeconds) {
      auto it = s.prints.buckets.find(b);
      if (it == s.prints.buckets.end()) {
        st.prints.buckets.erase(b);
      } else {
        st.prints.buckets[b] = it->second;
      }
    }
  } else if (st.printed && st.printed->until == r.from) {
    // Goes on where the prints end, maybe within a bucket.
    for (const auto& [b, p] : s.prints.buckets) {
      BucketPrint& kept = st.prints.buckets[b];
      kept.count += p.count;
      kept.digest += p.digest;
    }
    st.printed->until = r.until;
  } else if (st.printed && r.from < st.printed->until && r.from >= st.printed->from && BucketOf(r.from) == r.from) {
    // Whole buckets from r.from on were read: their prints replace the kept ones.
    st.prints.buckets.erase(st.prints.buckets.lower_bound(r.from), st.prints.buckets.end());
    for (const auto& [b, p] : s.prints.buckets) st.prints.buckets[b] = p;
    st.printed->until = r.until;
  } else {
    st.printed = r;
    st.prints = s.prints;
  }
  // Only the horizon is kept.
  const std::int64_t horizon = BucketOf(st.printed->until - settings_.lateHours * kHour);
  if (st.printed->from < horizon) {
    st.printed->from = horizon;
    st.prints.DropBefore(horizon);
  }
}

void Deliverer::LateRows(const SiteRow& site, const std::vector<std::string>& stations, Clock::TimePoint now) {
  struct Check {
    std::string station;
    std::int64_t from = 0, to = 0;  // whole buckets, wall seconds
    StationPrints delivered;
  };
  std::vector<Check> checks;
  {
    std::scoped_lock lock(state_mu_);
    for (const auto& station : stations) {
      if (std::any_of(checks.begin(), checks.end(), [&](const Check& c) { return c.station == station; })) continue;
      auto st = state_.Find(KeyOf(site, station));
      if (!st || !st->printed) continue;
      if (auto range = LateCheckRange(*st->printed, settings_.lateHours)) {
        checks.push_back({station, range->from, range->until, st->prints});
      }
    }
  }
  if (checks.empty()) return;
  const SiteDatabases& databases = env_.databases ? *env_.databases : RegistryDatabases();
  const auto started = std::chrono::steady_clock::now();
  std::vector<StationWindow> windows;
  std::vector<std::int64_t> window_gained;  // per window: the rows its buckets gained
  std::vector<std::string> said;  // per station, for the check's line
  {
    auto conn = databases.Open(site.datasource);
    if (!conn) {
      log_->LateCheckNotMade(site, conn.error().message);
      return;
    }
    for (const Check& c : checks) {
      auto rows = (*conn)->Query(c.station, AggregateQueryText(c.station, c.from, c.to));
      std::expected<StationPrints, Error> server =
          rows ? ReadServerPrints(**rows) : std::expected<StationPrints, Error>(std::unexpected(rows.error()));
      if (!server) {
        said.push_back(c.station + " failed: " + stdlog::Escape(server.error().message));
        continue;
      }
      const PrintsDiff diff = Compare(c.delivered, *server, c.from, c.to);
      if (!diff.fell.empty()) {
        // Rows were deleted: said once, as the server's prints are kept.
        std::scoped_lock lock(state_mu_);
        StationState& st = state_.At(KeyOf(site, c.station));
        for (const BucketChange& f : diff.fell) {
          log_->RowsDeleted(site, c.station, f);
          if (f.server.count == 0) {
            st.prints.buckets.erase(f.bucket);
          } else {
            st.prints.buckets[f.bucket] = f.server;
          }
        }
        SaveState();
      }
      std::int64_t gained = 0;
      for (const BucketChange& ch : diff.changed) gained += ch.server.count - ch.delivered.count;
      std::string text = c.station + " ";
      text += diff.changed.empty() ? "unchanged"
                                   : std::to_string(diff.changed.size()) + " of " +
                                         std::to_string((c.to - c.from) / kBucketSeconds) + " buckets changed (" +
                                         std::to_string(gained) + " rows more)";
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
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_->LateCheckMade(site, said, took.count());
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
    {
      std::scoped_lock lock(state_mu_);
      for (size_t k = 0; k < run.stations.size(); ++k) {
        if (given_up ? !run.stations[k].ok() : !run.StationDelivered(k)) continue;
        const StationOutcome& s = run.stations[k];
        StationState& st = state_.At(KeyOf(site, s.station));
        KeepPrints(st, s, /*late_run=*/true);
        // Counted are the rows the buckets gained: those that landed late.
        if (!given_up && k < slice_gained.size() && slice_gained[k] > 0) {
          st.lateRowsSent += slice_gained[k];
          if (st.lastLateRun != UnixSeconds(run.now)) st.lastLateRows = 0;
          st.lastLateRun = UnixSeconds(run.now);
          st.lastLateRows += slice_gained[k];
        }
      }
      SaveState();
    }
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

std::vector<std::string> Deliverer::Owing(const SiteRow& site, const std::vector<std::string>& stations,
                                          std::int64_t until) const {
  std::scoped_lock lock(state_mu_);
  std::vector<std::string> owing;
  for (const auto& station : stations) {
    auto st = state_.Find(KeyOf(site, station));
    if (st && st->coveredUntil < until &&
        std::find(owing.begin(), owing.end(), station) == owing.end()) {
      owing.push_back(station);
    }
  }
  return owing;
}

void Deliverer::GiveUpOlderThan(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t limit) {
  std::scoped_lock lock(state_mu_);
  bool changed = false;
  for (const auto& station : stations) {
    if (!state_.Find(KeyOf(site, station))) continue;
    StationState& st = state_.At(KeyOf(site, station));
    if (st.coveredUntil >= limit) continue;
    log_->GivenUp(site, station, st.coveredUntil, limit, settings_.catchUpHours);
    // As a window read up to the second before the limit would move it.
    st.coveredUntil = CoveredBy(limit - 1, limit);
    changed = true;
  }
  if (changed) SaveState();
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
  std::scoped_lock lock(state_mu_);
  if (shut_down_) return;
  next_retry_[site.datasource] = due;
  bool changed = false;
  for (const auto& station : stations) {
    if (!state_.Find(KeyOf(site, station))) continue;
    StationState& st = state_.At(KeyOf(site, station));
    // Only the stations still owed wait for the retry.
    const std::optional<std::int64_t> at =
        due && st.lastError ? std::optional(UnixSeconds(*due)) : std::nullopt;
    changed = changed || st.retryAt != at;
    st.retryAt = at;
  }
  if (changed) SaveState();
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
  const auto owing = Owing(site, stations, now_s);
  std::optional<Clock::TimePoint> next;
  if (owing.empty()) {
    // Said, so that every retry leaves a line: the pass or an earlier
    // retry delivered it all.
    log_->RetryFoundNothing(site);
  }
  if (!owing.empty()) {
    {
      std::scoped_lock lock(state_mu_);
      ++retries_[site.datasource];
    }
    GiveUpOlderThan(site, owing, now_s - settings_.catchUpHours * kHour);
    // Up to the end of the retry's own window, so that nothing between the
    // failed run and this one falls through.
    const bool refused = !CatchUp(site, owing, now_s, WindowAt(now_s).to, now, RunKind::kRetry);
    if (!refused && !Owing(site, stations, now_s).empty()) {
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
  std::scoped_lock lock(state_mu_);
  auto it = next_retry_.find(site.datasource);
  if (it == next_retry_.end() || !it->second) return std::nullopt;
  return UnixSeconds(*it->second);
}

Clock::TimePoint Deliverer::HonourRetryAfter(const SiteRow& site, Clock::TimePoint due, Clock::TimePoint now) {
  std::optional<std::int64_t> wait;
  {
    std::scoped_lock lock(state_mu_);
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
    std::scoped_lock lock(state_mu_);
    if (run->upload.retryAfterSeconds) {
      retry_after_[site.datasource] = *run->upload.retryAfterSeconds;
    } else {
      retry_after_.erase(site.datasource);
    }
  }
  if (listener_) listener_(RunReport{kind, run, site.datasource, Snapshot()});
}

void Deliverer::SaveState() {
  if (shut_down_) return;
  auto saved = state_.Save(settings_.stateFile);
  if (!saved) {
    // Shown by the status for as long as it lasts.
    log_->StateNotWritten(saved.error().message, !save_error_);
    save_error_ = saved.error().message;
  } else {
    save_error_.reset();
  }
}

}  // namespace websrv
