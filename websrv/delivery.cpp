// Catch-up, retries and the delivery state of the passes.
#include "websrv/delivery.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <unistd.h>

#include "utils/utils_file.h"

#include "MyProj/wrapper/json_number.h"
#include "utils/stdlog.h"
#include "websrv/transmission.h"

namespace websrv {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kSliceSeconds = 12 * kHour;
constexpr std::int64_t kMaxCatchUpHours = 87600;  // ten years
// Retries follow wall-clock steps (NTP, a suspended machine) within this.
constexpr Clock::Duration kRetryNap = std::chrono::seconds(1);

std::int64_t Seconds(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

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

DeliverySettings DeliverySettingsFrom(const std::optional<SuperValue>& appConfig, std::vector<std::string>* problems) {
  DeliverySettings s;
  if (!appConfig) return s;
  if (auto hours = appConfig->ValueByName("delivery")) {
    auto hours_read = WholeNumberMember(*hours, "catchUpHours", "delivery.catchUpHours", 0, kMaxCatchUpHours);
    if (!hours_read) {
      if (problems) problems->push_back(hours_read.error());
    } else if (*hours_read) {
      s.catchUpHours = **hours_read;
    }
    if (auto v = hours->ValueByName("stateFile")) {
      if (v->IsString() && !v->ValueText().empty()) {
        s.stateFile = v->ValueText();
      } else if (problems) {
        problems->push_back("delivery.stateFile must be a file name");
      }
    }
  }
  return s;
}

Clock::Duration RetryOffset(int n) {
  constexpr int kFirst[] = {1, 5, 15, 30};
  if (n < 4) return std::chrono::minutes(kFirst[n]);
  return std::chrono::minutes(30 + 60 * (n - 3));
}

bool RefusedForGood(const SiteRunResult& run) {
  const long s = run.upload.status;
  return !run.upload.error && s >= 400 && s <= 499 && s != 408 && s != 429;
}

namespace {

// The platform refused the application's credentials: nothing it is sent
// will be taken until the operator mends them, so no slice is given up.
bool RefusedCredentials(const SiteRunResult& run) {
  const long s = run.upload.status;
  return s == 401 || s == 403 || s == 407;
}

std::string Cap(std::string text) { return CapStateText(std::move(text)); }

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
                     DeliveryState state, Listener listener, bool retry_threads)
    : env_(std::move(env)),
      sites_(std::move(sites)),
      settings_(std::move(settings)),
      listener_(std::move(listener)),
      clock_(clock),
      retry_threads_(retry_threads),
      state_(std::move(state)) {
  env_.clock = &clock_;
  for (const auto& site : sites_) {
    auto slot = std::make_unique<Slot>();
    slot->site = site;
    slots_.push_back(std::move(slot));
  }
  // A process that stopped left no retry behind; a killed one may have.
  std::scoped_lock lock(state_mu_);
  for (const auto& [key, st] : state_.stations()) {
    if (st.retryAt) state_.At(key).retryAt.reset();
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

DeliverySnapshot Deliverer::Snapshot() const {
  std::scoped_lock lock(state_mu_);
  DeliverySnapshot snap{.state = state_, .retries = retries_, .stateWriteError = save_error_};
  for (const auto& [site, due] : next_retry_) {
    snap.nextRetry[site] = due ? std::optional(Seconds(*due)) : std::nullopt;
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

std::vector<SiteRunResult> Deliverer::Pass(bool scheduled, Clock::TimePoint now, const std::vector<std::string>& only) {
  std::vector<SiteRunResult> results;
  DropUnlisted(Seconds(now));
  for (auto& slot : slots_) {
    if (!only.empty() && std::find(only.begin(), only.end(), slot->site.datasource) == only.end()) continue;
    // The pass takes over from the site's retries: its catch-up reads
    // whatever they had yet to send.
    StopRetries(*slot);
    std::vector<std::string> owed;
    bool refused = false;
    {
      std::scoped_lock lock(slot->run_mu);
      results.push_back(PassSite(*slot, scheduled, now, owed, refused));
    }
    if (settings_.catchUpHours > 0 && !owed.empty() && !refused) {
      StartRetries(*slot, std::move(owed), clock_.Now());
    }
    stdlog::Output(RunSummary(scheduled ? "pass" : "start-up", results.back(), PlannedRetry(slot->site)));
  }
  return results;
}

void Deliverer::PrepareStations(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t now) {
  std::scoped_lock lock(state_mu_);
  for (const auto& station : stations) {
    const StationKey key = KeyOf(site, station);
    const bool known = state_.Find(key).has_value();
    StationState& st = state_.At(key);
    // A station seen for the first time owes from its first window's start.
    if (!known) st.coveredUntil = now - kSliceSeconds;
    if (st.coveredUntil > now) {
      stdlog::Output("mistake:" + site.datasource + ": station " + station + ": delivered up to " +
                     LocalDateTimeText(st.coveredUntil) + " lies after the clock's now, " + LocalDateTimeText(now) +
                     ": the clock ran ahead before; delivery goes on from now");
      st.coveredUntil = now;
    }
    st.dueUntil = std::max(st.dueUntil.value_or(now), now);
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

SiteRunResult Deliverer::PassSite(Slot& slot, bool scheduled, Clock::TimePoint now, std::vector<std::string>& owed,
                                  bool& refused) {
  const SiteRow& site = slot.site;
  const auto& stations = scheduled ? site.scheduledStations : site.startupStations;
  const std::int64_t now_s = Seconds(now);
  const std::int64_t window_start = now_s - kSliceSeconds;
  PrepareStations(site, stations, now_s);
  if (settings_.catchUpHours > 0) {
    GiveUpOlderThan(site, stations, now_s - settings_.catchUpHours * kHour);
    const auto behind = Owing(site, stations, window_start);
    if (!behind.empty()) refused = !CatchUp(site, behind, window_start, window_start, now, RunKind::kCatchUp);
  }
  SiteRunResult run = Transmission(env_, site, stations, now);
  Record(site, run, stations);
  Report(scheduled ? RunKind::kScheduled : RunKind::kStartup, site, &run);
  refused = refused || RefusedForGood(run);
  owed = Owing(site, stations, now_s);
  return run;
}

bool Deliverer::CatchUp(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t owe_until,
                        std::int64_t read_until, Clock::TimePoint now, RunKind kind) {
  std::set<std::string> failed;  // one failing query per station and attempt
  for (;;) {
    std::vector<StationWindow> windows;
    {
      std::scoped_lock lock(state_mu_);
      std::int64_t oldest = read_until;
      for (const auto& station : stations) {
        if (failed.contains(station)) continue;
        const std::int64_t covered = state_.At(KeyOf(site, station)).coveredUntil;
        if (covered < owe_until) oldest = std::min(oldest, covered);
      }
      if (oldest >= owe_until) return true;
      const std::int64_t slice_end = std::min(oldest + kSliceSeconds, read_until);
      for (const auto& station : stations) {
        if (failed.contains(station)) continue;
        const std::int64_t covered = state_.At(KeyOf(site, station)).coveredUntil;
        if (covered < owe_until && covered < slice_end) windows.push_back({station, covered, slice_end});
      }
    }
    std::vector<std::string> attempted;
    for (const auto& w : windows) attempted.push_back(w.station);
    SiteRunResult run = TransmissionWindows(env_, site, windows, now);
    Record(site, run, attempted);
    Report(kind, site, &run);
    stdlog::Output(RunSummary(kind == RunKind::kRetry ? "retry" : "catch-up", run));
    if (RefusedForGood(run)) {
      if (RefusedCredentials(run)) return false;
      // The platform will never take these rows: they are given up, so that
      // the newer ones behind them still go.
      std::scoped_lock lock(state_mu_);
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
        st.coveredUntil = std::max(st.coveredUntil, std::min(s.to, Seconds(run.now)));
      }
      stdlog::Output("mistake:" + site.datasource + ": the platform refused the rows from " + run.windowStart +
                     " to " + run.windowEnd + " for good (HTTP " + std::to_string(run.upload.status) +
                     "): they are given up");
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
  const std::int64_t now = Seconds(run.now);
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
    // A window that ended before the run's now was read whole, its last
    // second included: coverage moves past that second, so that the next
    // slice does not read the row at the boundary again. (Reading it again
    // at every slice boundary sent such a row a third time when a pass's
    // window began there too.) A window reaching past now covers up to now:
    // the row of that very second is read again, as it may not be written yet.
    const std::int64_t until = s.to < now ? s.to + 1 : now;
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
    st.lastError.reset();
  }
  if (!gaps.empty()) {
    std::string text;
    for (const auto& [stations, span] : gaps) text += (text.empty() ? "" : "; ") + stations + " " + span;
    stdlog::Output("mistake:" + site.datasource + ": rows that were not delivered are not caught up "
                   "(delivery.catchUpHours is 0): " + text);
  }
  SaveState();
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
    stdlog::Output("mistake:" + site.datasource + ": station " + station + ": the rows from " +
                   LocalDateTimeText(st.coveredUntil) + " to " + LocalDateTimeText(limit) +
                   " were never sent and are given up: they lie more than delivery.catchUpHours (" +
                   std::to_string(settings_.catchUpHours) + ") back");
    st.coveredUntil = limit;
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
        due && st.lastError ? std::optional(Seconds(*due)) : std::nullopt;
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
  const std::int64_t now_s = Seconds(now);
  const auto owing = Owing(site, stations, now_s);
  std::optional<Clock::TimePoint> next;
  if (owing.empty()) {
    // Said, so that every retry leaves a line: the pass or an earlier
    // retry delivered it all.
    stdlog::Output("run:" + site.datasource + " retry: nothing owed");
  }
  if (!owing.empty()) {
    {
      std::scoped_lock lock(state_mu_);
      ++retries_[site.datasource];
    }
    GiveUpOlderThan(site, owing, now_s - settings_.catchUpHours * kHour);
    // Up to the retry's own now + 1 hour, so that nothing between the
    // failed run and this one falls through.
    const bool refused = !CatchUp(site, owing, now_s, now_s + kHour, now, RunKind::kRetry);
    if (!refused && !Owing(site, stations, now_s).empty()) {
      // Steps missed while the machine slept or the clock was stepped are
      // not made up: the next retry is the next step still ahead.
      ++n;
      while (failed_at + RetryOffset(n) <= clock_.Now()) ++n;
      next = HonourRetryAfter(site, failed_at + RetryOffset(n), clock_.Now());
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
    stdlog::Output("run:" + site.datasource + " retry: " +
                   (next ? "still owed; next retry " + LocalDateTimeText(Seconds(*next)).substr(11, 5)
                         : std::string("nothing owed any more")));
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
  return Seconds(*it->second);
}

Clock::TimePoint Deliverer::HonourRetryAfter(const SiteRow& site, Clock::TimePoint due, Clock::TimePoint now) {
  std::scoped_lock lock(state_mu_);
  auto it = retry_after_.find(site.datasource);
  if (it == retry_after_.end()) return due;
  const std::int64_t wait = std::min<std::int64_t>(it->second, kHour);
  retry_after_.erase(it);
  return std::max(due, now + std::chrono::seconds(wait));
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
    // Said on standard error (the journal) at every failed write, and shown
    // by the status for as long as it lasts.
    const std::string text = "the delivery state cannot be written: " + saved.error().message;
    WriteAll(STDERR_FILENO, {"websrv: " + text + "\n"});
    if (!save_error_) stdlog::Output("mistake:" + text);
    save_error_ = saved.error().message;
  } else {
    save_error_.reset();
  }
}

}  // namespace websrv
