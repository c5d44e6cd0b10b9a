// Catch-up, retries and the delivery state of the passes.
#include "websrv/delivery.h"

#include <algorithm>
#include <charconv>
#include <set>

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
    if (auto v = hours->ValueByName("catchUpHours")) {
      const std::string text = v->IsString() ? std::string("?") : v->ValueText();
      std::int64_t n = -1;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && n >= 0 && n <= kMaxCatchUpHours) {
        s.catchUpHours = n;
      } else if (problems) {
        problems->push_back("delivery.catchUpHours must be a whole number of hours from 0 to " +
                            std::to_string(kMaxCatchUpHours));
      }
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

struct Deliverer::Slot {
  SiteRow site;
  std::mutex run_mu;    // one run of the site at a time
  std::mutex retry_mu;  // guards retry
  std::jthread retry;
};

Deliverer::Deliverer(Clock& clock, SiteRunEnv env, std::vector<SiteRow> sites, DeliverySettings settings,
                     DeliveryState state, Listener listener)
    : env_(std::move(env)),
      sites_(std::move(sites)),
      settings_(std::move(settings)),
      listener_(std::move(listener)),
      clock_(clock),
      state_(std::move(state)) {
  env_.clock = &clock_;
  for (const auto& site : sites_) {
    auto slot = std::make_unique<Slot>();
    slot->site = site;
    slots_.push_back(std::move(slot));
  }
}

Deliverer::~Deliverer() { Stop(); }

void Deliverer::Stop() {
  for (auto& slot : slots_) StopRetries(*slot);
}

DeliveryState Deliverer::State() const {
  std::scoped_lock lock(state_mu_);
  return state_;
}

std::optional<Clock::TimePoint> Deliverer::NextRetry(const std::string& site) const {
  std::scoped_lock lock(state_mu_);
  auto it = next_retry_.find(site);
  return it == next_retry_.end() ? std::nullopt : it->second;
}

std::map<std::string, std::int64_t> Deliverer::RetriesMade() const {
  std::scoped_lock lock(state_mu_);
  return retries_;
}

std::vector<SiteRunResult> Deliverer::Pass(bool scheduled) {
  std::vector<SiteRunResult> results;
  for (auto& slot : slots_) {
    // The pass takes over from the site's retries: its catch-up reads
    // whatever they had yet to send.
    StopRetries(*slot);
    std::vector<std::string> owed;
    bool refused = false;
    {
      std::scoped_lock lock(slot->run_mu);
      results.push_back(PassSite(*slot, scheduled, owed, refused));
    }
    if (settings_.catchUpHours > 0 && !owed.empty() && !refused) StartRetries(*slot, std::move(owed));
  }
  return results;
}

SiteRunResult Deliverer::PassSite(Slot& slot, bool scheduled, std::vector<std::string>& owed, bool& refused) {
  const SiteRow& site = slot.site;
  const auto& stations = scheduled ? site.scheduledStations : site.startupStations;
  const Clock::TimePoint now = clock_.Now();
  const std::int64_t window_start = Seconds(now) - kSliceSeconds;
  if (settings_.catchUpHours > 0) {
    GiveUpOlderThan(site, stations, Seconds(now) - settings_.catchUpHours * kHour);
    const auto behind = Owing(site, stations, window_start);
    if (!behind.empty()) refused = !CatchUp(site, behind, window_start, window_start, now, RunKind::kCatchUp);
  }
  SiteRunResult run = Transmission(env_, site.datasource, stations, site.platformDatabase, site.platformHost);
  {
    // A station seen for the first time owes from its first window's start.
    std::scoped_lock lock(state_mu_);
    const std::int64_t first = run.stations.empty() ? window_start : run.stations.front().from;
    for (const auto& station : stations) {
      const StationKey key = KeyOf(site, station);
      if (!state_.Find(key)) state_.At(key).coveredUntil = first;
    }
  }
  Record(site, run, stations);
  Report(scheduled ? RunKind::kScheduled : RunKind::kStartup, run);
  refused = refused || RefusedForGood(run);
  owed = Owing(site, stations, Seconds(run.openError ? now : run.now));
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
    Report(kind, run);
    if (RefusedForGood(run)) return false;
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
  if (run.openError) {
    for (const auto& station : attempted) {
      StationState& st = state_.At(KeyOf(site, station));
      st.lastAttempt = Seconds(clock_.Now());
      st.lastError = *run.openError;
    }
  }
  for (size_t i = 0; i < run.stations.size(); ++i) {
    const StationOutcome& s = run.stations[i];
    StationState& st = state_.At(KeyOf(site, s.station));
    st.lastAttempt = now;
    if (!run.StationDelivered(i)) {
      st.lastError = Reason(run, i);
      continue;
    }
    // Coverage stays contiguous: a window that starts after the covered
    // part leaves the gap before it owed.
    if (s.from > st.coveredUntil) continue;
    st.coveredUntil = std::max(st.coveredUntil, std::min(s.to, now));
    st.lastError.reset();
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

void Deliverer::StartRetries(Slot& slot, std::vector<std::string> stations) {
  std::scoped_lock lock(slot.retry_mu);
  if (slot.retry.joinable()) {
    slot.retry.request_stop();
    slot.retry.join();
  }
  const Clock::TimePoint failed_at = clock_.Now();
  PlanRetry(slot.site, stations, failed_at + RetryOffset(0));
  slot.retry = std::jthread([this, &slot, stations = std::move(stations), failed_at](std::stop_token stop) {
    RetryLoop(slot, stations, failed_at, stop);
  });
}

void Deliverer::StopRetries(Slot& slot) {
  std::scoped_lock lock(slot.retry_mu);
  if (!slot.retry.joinable()) return;
  slot.retry.request_stop();
  slot.retry.join();
  // The site's stations of both lists: one write of the state.
  std::vector<std::string> stations = slot.site.scheduledStations;
  stations.insert(stations.end(), slot.site.startupStations.begin(), slot.site.startupStations.end());
  PlanRetry(slot.site, stations, std::nullopt);
}

void Deliverer::PlanRetry(const SiteRow& site, const std::vector<std::string>& stations,
                          std::optional<Clock::TimePoint> due) {
  std::scoped_lock lock(state_mu_);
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

void Deliverer::RetryLoop(Slot& slot, std::vector<std::string> stations, Clock::TimePoint failed_at,
                          std::stop_token stop) {
  const SiteRow& site = slot.site;
  for (int n = 0;; ++n) {
    const Clock::TimePoint due = failed_at + RetryOffset(n);
    PlanRetry(site, stations, due);
    // Short naps, so that a step of the wall clock is followed.
    for (Clock::TimePoint t = clock_.Now(); t < due; t = clock_.Now()) {
      if (!clock_.SleepUntil(std::min(due, t + kRetryNap), stop)) return;
    }
    std::scoped_lock run_lock(slot.run_mu);
    if (stop.stop_requested()) return;
    const Clock::TimePoint now = clock_.Now();
    const auto owing = Owing(site, stations, Seconds(now));
    if (owing.empty()) break;
    {
      std::scoped_lock lock(state_mu_);
      ++retries_[site.datasource];
    }
    GiveUpOlderThan(site, owing, Seconds(now) - settings_.catchUpHours * kHour);
    // Up to the retry's own now + 1 hour, so that nothing between the
    // failed run and this one falls through.
    const bool refused = !CatchUp(site, owing, Seconds(now), Seconds(now) + kHour, now, RunKind::kRetry);
    if (refused || Owing(site, stations, Seconds(now)).empty()) break;
    // Steps missed while the machine slept or the clock was stepped are not
    // made up: the next retry is the next step still ahead.
    while (failed_at + RetryOffset(n + 1) <= clock_.Now()) ++n;
  }
  PlanRetry(site, stations, std::nullopt);
}

void Deliverer::Report(RunKind kind, const SiteRunResult& run) {
  if (listener_) listener_(RunReport{kind, run});
}

void Deliverer::SaveState() {
  auto saved = state_.Save(settings_.stateFile);
  if (!saved && !save_failed_) {
    stdlog::Output("mistake:the delivery state cannot be written: " + saved.error().message);
  }
  save_failed_ = !saved;
}

}  // namespace websrv
