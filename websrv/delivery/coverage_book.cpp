// The coverage book.
#include "websrv/delivery/coverage_book.h"

#include <algorithm>

#include "websrv/delivery/late_rows_plan.h"
#include "websrv/delivery/retry_plan.h"
#include "websrv/run/query_window.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

constexpr std::int64_t kHour = 3600;

// Why station `i` of `run` was not delivered, for the state file.
std::string Reason(const SiteRunResult& run, size_t i) {
  if (run.openError) return *run.openError;
  if (i < run.stations.size() && run.stations[i].error) return *run.stations[i].error;
  auto problems = run.Problems();
  return problems.empty() ? std::string("not delivered") : problems.front();
}


std::string Cap(std::string text) { return CapStateText(std::move(text)); }

// Forgets the prints of the rows from `from` (Unix seconds) on, whose
// coverage went back: the bucket that holds `from` too, so that no row is
// counted twice when the rows are read again.
void ForgetPrintsFrom(StationState& st, std::int64_t from) {
  if (!st.printed) return;
  const auto wall = WallOf(from);
  const std::int64_t bucket = wall ? BucketOf(*wall) : st.printed->from;
  if (st.printed->until <= bucket) return;
  // The rows of that bucket before `from` were delivered and are read no
  // more: the ledger misses them, and their day is partial.
  if (wall && *wall > bucket && st.prints.buckets.contains(bucket)) st.ledger.partial.insert(WallDayOf(bucket));
  st.prints.buckets.erase(st.prints.buckets.lower_bound(bucket), st.prints.buckets.end());
  st.ledger.refused.erase(st.ledger.refused.lower_bound(bucket), st.ledger.refused.end());
  st.printed->until = bucket;
  if (st.printed->until <= st.printed->from) {
    st.printed.reset();
    st.prints = {};
  }
}

// Coverage went back to `back` (Unix seconds): the ledger forgets what it
// counted from that day on, as those rows are read again; the rows of the
// day before `back` that the prints no longer hold are lost to it, and the
// day is partial.
void RollBackLedger(StationState& st, std::int64_t back) {
  const auto wall = WallOf(back);
  if (!wall) return;
  const std::int64_t day = WallDayOf(*wall), start = day * 86400;
  if (st.ledger.until <= start) return;
  st.ledger.days.erase(st.ledger.days.lower_bound(day), st.ledger.days.end());
  st.ledger.until = start;
  if (*wall > start && !(st.printed && st.printed->from <= start)) st.ledger.partial.insert(day);
}

// The first day whose rows the ledger counts whole, when prints begin at
// `wall`: that day when they begin at its start, else the next.
std::int64_t LedgerSince(std::int64_t wall) { return WallDayOf(wall) + (wall % 86400 == 0 ? 0 : 1); }

}  // namespace

void CoverageBook::Fold(StationState& st, std::int64_t before) const {
  auto end = st.prints.buckets.lower_bound(before);
  if (settings_.ledgerDays > 0) {
    for (auto it = st.prints.buckets.lower_bound(st.ledger.until); it != st.prints.buckets.end() && it->first < before;
         ++it) {
      auto refused = st.ledger.refused.find(it->first);
      const std::int64_t n = it->second.count - (refused == st.ledger.refused.end() ? 0 : refused->second);
      if (n > 0) st.ledger.days[WallDayOf(it->first)] += n;
    }
    st.ledger.until = std::max(st.ledger.until, BucketOf(before + kBucketSeconds - 1));
  }
  st.prints.buckets.erase(st.prints.buckets.begin(), end);
  st.ledger.refused.erase(st.ledger.refused.begin(), st.ledger.refused.lower_bound(before));
  if (settings_.ledgerDays == 0) {
    st.ledger = {};
    return;
  }
  // Only ledgerDays days are kept, up to the day where the prints end.
  if (st.printed) {
    const std::int64_t first = WallDayOf(st.printed->until) - settings_.ledgerDays + 1;
    st.ledger.days.erase(st.ledger.days.begin(), st.ledger.days.lower_bound(first));
    st.ledger.partial.erase(st.ledger.partial.begin(), st.ledger.partial.lower_bound(first));

    if (st.ledger.since && *st.ledger.since < first) st.ledger.since = first;
  }
}

void CoverageBook::KeepHorizon(StationState& st) const {
  if (!st.printed) return;
  if (settings_.ledgerDays > 0 && !st.ledger.since) st.ledger.since = LedgerSince(st.printed->from);
  const std::int64_t horizon = BucketOf(st.printed->until - settings_.lateHours * kHour);
  if (st.printed->from < horizon) {
    st.printed->from = horizon;
    Fold(st, horizon);
  }
}

StationKey KeyOf(const SiteRow& site, const std::string& station) {
  return StationKey{site.datasource, site.platformDatabase, station};
}

CoverageBook::CoverageBook(DeliveryState state, const DeliverySettings& settings, DeliveryListener& log,
                           FileEnv& files)
    : settings_(settings), log_(log), files_(files), state_(std::move(state)) {
  // A process that stopped left no retry behind; a killed one may have.
  // Prints beyond a lateHours made shorter go into the ledger; without
  // late rows and ledger the prints are of no use any more.
  for (const auto& [key, st] : state_.stations()) {
    StationState& s = state_.At(key);
    s.retryAt.reset();
    if (settings_.lateHours == 0 && settings_.ledgerDays == 0) {
      s.printed.reset();
      s.prints = {};
    }
    if (settings_.ledgerDays == 0) s.ledger = {};
    KeepHorizon(s);
  }
}

DeliveryState CoverageBook::State() const {
  std::scoped_lock lock(mu_);
  return state_;
}

std::map<StationKey, std::int64_t> CoverageBook::Coverage() const {
  std::scoped_lock lock(mu_);
  std::map<StationKey, std::int64_t> coverage;
  for (const auto& [key, st] : state_.stations()) coverage.emplace(key, st.coveredUntil);
  return coverage;
}

std::optional<std::string> CoverageBook::SaveError() const {
  std::scoped_lock lock(mu_);
  return save_error_;
}

std::vector<CatchUpStation> CoverageBook::CoverageOf(const SiteRow& site, const std::vector<std::string>& stations,
                                                     const std::set<std::string>& failed) const {
  std::scoped_lock lock(mu_);
  std::vector<CatchUpStation> out;
  for (const auto& station : stations) {
    if (failed.contains(station)) continue;
    auto st = state_.stations().find(KeyOf(site, station));
    out.push_back({station, st == state_.stations().end() ? 0 : st->second.coveredUntil});
  }
  return out;
}

std::vector<std::string> CoverageBook::GiveUpRefused(const SiteRow& site, const SiteRunResult& run,
                                                     std::set<std::string>& failed) {
  std::scoped_lock lock(mu_);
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
  return refused;
}

std::vector<CoverageBook::LateCheck> CoverageBook::LateChecks(const SiteRow& site,
                                                              const std::vector<std::string>& stations,
                                                              std::int64_t now) const {
  std::scoped_lock lock(mu_);
  // The local day of a moment, by the wall clock.
  auto day = [](std::int64_t t) -> std::optional<std::int64_t> {
    const auto wall = WallOf(t);
    if (!wall) return std::nullopt;
    return *wall >= 0 ? *wall / 86400 : (*wall - 86399) / 86400;
  };
  std::vector<LateCheck> checks;
  for (const auto& station : stations) {
    if (std::any_of(checks.begin(), checks.end(), [&](const LateCheck& c) { return c.station == station; })) continue;
    auto st = state_.Find(KeyOf(site, station));
    if (!st || !st->printed) continue;
    if (auto range = LateCheckRange(*st->printed, settings_.lateHours)) {
      // A sweep at this moment or after it was made on a clock that ran
      // ahead (no two passes share a moment): it was on no day of this one.
      const bool sweep = !st->lastSweep || *st->lastSweep >= now || day(*st->lastSweep) != day(now);
      checks.push_back({station, range->from, range->until, st->prints, sweep});
    }
  }
  return checks;
}

void CoverageBook::SweepMade(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t now) {
  if (stations.empty()) return;
  std::scoped_lock lock(mu_);
  for (const auto& station : stations) state_.At(KeyOf(site, station)).lastSweep = now;
  SaveState();
}

void CoverageBook::KeepServerPrints(const SiteRow& site, const std::string& station,
                                    const std::vector<BucketChange>& fell) {
  std::scoped_lock lock(mu_);
  StationState& st = state_.At(KeyOf(site, station));
  for (const BucketChange& f : fell) {
    if (f.server.count == 0) {
      st.prints.buckets.erase(f.bucket);
    } else {
      st.prints.buckets[f.bucket] = f.server;
    }
  }
  SaveState();
}

void CoverageBook::RecordLateRun(const SiteRow& site, const SiteRunResult& run, const std::vector<std::int64_t>& gained,
                                 bool given_up) {
  std::scoped_lock lock(mu_);
  for (size_t k = 0; k < run.stations.size(); ++k) {
    if (given_up ? !run.stations[k].ok() : !run.StationDelivered(k)) continue;
    const StationOutcome& s = run.stations[k];
    StationState& st = state_.At(KeyOf(site, s.station));
    // Rows given up count as sent for the prints (they are not asked for
    // again), not for the ledger: the platform does not have the rows the
    // buckets gained. Buckets read and delivered again are whole.
    std::map<std::int64_t, std::int64_t> before;
    for (const auto& [bucket, p] : s.prints.buckets) {
      auto kept = st.prints.buckets.find(bucket);
      before[bucket] = kept == st.prints.buckets.end() ? 0 : kept->second.count;
    }
    KeepPrints(st, s, /*late_run=*/true);
    if (s.printRange) {
      for (std::int64_t b = s.printRange->from; b < s.printRange->until; b += kBucketSeconds) {
        if (!given_up) st.ledger.refused.erase(b);
      }
    }
    if (given_up && settings_.ledgerDays > 0) {
      for (const auto& [bucket, p] : s.prints.buckets) {
        if (p.count > before[bucket]) st.ledger.refused[bucket] += p.count - before[bucket];
      }
    }
    // Counted are the rows the buckets gained: those that landed late.
    if (!given_up && k < gained.size() && gained[k] > 0) {
      st.lateRowsSent += gained[k];
      if (st.lastLateRun != UnixSeconds(run.now)) st.lastLateRows = 0;
      st.lastLateRun = UnixSeconds(run.now);
      st.lastLateRows += gained[k];
    }
  }
  SaveState();
}

void CoverageBook::RecordResend(const SiteRow& site, const SiteRunResult& run,
                                const std::map<std::string, StationPrints>& read, const PrintRange& stretch) {
  std::scoped_lock lock(mu_);
  for (size_t k = 0; k < run.stations.size(); ++k) {
    if (!run.StationDelivered(k)) continue;
    const StationOutcome& s = run.stations[k];
    if (!state_.Find(KeyOf(site, s.station))) continue;
    StationState& st = state_.At(KeyOf(site, s.station));
    st.resentRows += s.rows;
    if (st.lastResend != UnixSeconds(run.now)) st.lastResendRows = 0;
    st.lastResend = UnixSeconds(run.now);
    st.lastResendRows += s.rows;
    if (auto r = read.find(s.station); r != read.end()) LedgerResent(st, r->second, stretch);
  }
  SaveState();
}

void CoverageBook::LedgerResent(StationState& st, const StationPrints& read, const PrintRange& stretch) const {
  if (settings_.ledgerDays == 0) return;
  // Only what delivery covered: rows after it go with the passes, and are
  // counted then.
  const std::int64_t covered = st.printed ? BucketOf(st.printed->until) : st.ledger.until;
  const std::int64_t from = BucketOf(stretch.from + kBucketSeconds - 1), until = std::min(BucketOf(stretch.until), covered);
  if (until <= from) return;
  auto rows_in = [&](std::int64_t a, std::int64_t b) {
    std::int64_t n = 0;
    for (auto it = read.buckets.lower_bound(a); it != read.buckets.end() && it->first < b; ++it) n += it->second.count;
    return n;
  };
  // The days already in the ledger: a day whose counted part the stretch
  // holds whole is what was read there; of a day read in part, the ledger
  // keeps the larger count (never more than the platform has).
  for (std::int64_t d = WallDayOf(from); d * 86400 < std::min(until, st.ledger.until); ++d) {
    const std::int64_t day_from = d * 86400, day_to = std::min((d + 1) * 86400, st.ledger.until);
    const std::int64_t a = std::max(from, day_from), b = std::min(until, day_to);
    if (b <= a) continue;
    const std::int64_t n = rows_in(a, b);
    if (a == day_from && b == day_to) {
      if (n > 0) st.ledger.days[d] = n; else st.ledger.days.erase(d);
      st.ledger.partial.erase(d);
    } else if (n > st.ledger.days[d]) {
      st.ledger.days[d] = n;
    }
    if (st.ledger.days[d] == 0) st.ledger.days.erase(d);
  }
  // The buckets still in the prints: read whole, their prints are replaced.
  for (std::int64_t b = std::max(from, st.ledger.until); b < until; b += kBucketSeconds) {
    if (!st.printed || b < st.printed->from) continue;
    auto it = read.buckets.find(b);
    if (it == read.buckets.end()) {
      st.prints.buckets.erase(b);
    } else {
      st.prints.buckets[b] = it->second;
    }
    st.ledger.refused.erase(b);
  }
}

void CoverageBook::PlanRetry(const SiteRow& site, const std::vector<std::string>& stations,
                             std::optional<std::int64_t> due) {
  std::scoped_lock lock(mu_);
  if (shut_down_) return;
  bool changed = false;
  for (const auto& station : stations) {
    if (!state_.Find(KeyOf(site, station))) continue;
    StationState& st = state_.At(KeyOf(site, station));
    // Only the stations still owed wait for the retry.
    const std::optional<std::int64_t> at = due && st.lastError ? due : std::nullopt;
    changed = changed || st.retryAt != at;
    st.retryAt = at;
  }
  if (changed) SaveState();
}

bool CoverageBook::Shutdown() {
  std::scoped_lock lock(mu_);
  if (shut_down_) return false;
  bool changed = false;
  for (const auto& [key, st] : state_.stations()) {
    if (!st.retryAt) continue;
    state_.At(key).retryAt.reset();
    changed = true;
  }
  if (changed) SaveState();
  shut_down_ = true;
  return true;
}

void CoverageBook::Save() {
  std::scoped_lock lock(mu_);
  SaveState();
}

bool CoverageBook::ShutDown() const {
  std::scoped_lock lock(mu_);
  return shut_down_;
}

void CoverageBook::Prepare(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t now) {
  std::scoped_lock lock(mu_);
  const std::int64_t window_start = WindowAt(now).from;
  bool moved = false;
  for (const auto& station : stations) {
    const StationKey key = KeyOf(site, station);
    const bool known = state_.Find(key).has_value();
    StationState& st = state_.At(key);
    // A station seen for the first time owes from its first window's start.
    if (!known) {
      st.coveredUntil = window_start;
      st.certainUntil = window_start;
      moved = true;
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
      log_.ClockWentBack(site, station, ahead, st.coveredUntil, st.lastAttempt, now, back,
                          ahead && (!st.certainUntil || *st.certainUntil > now));
      st.coveredUntil = back;
      // Where it went back to is what is certain from now on (also when that
      // is the window's start, so that a later reading does not move it on).
      st.certainUntil = std::min(st.certainUntil.value_or(back), back);
      ForgetPrintsFrom(st, back);
      RollBackLedger(st, back);
      // A sweep made on that clock may have counted rows before they were
      // written: the next check sweeps again.
      st.lastSweep.reset();
      moved = true;
    }
    // The pass's moment is what they are due up to (a due moment after now
    // came from a clock that ran ahead).
    st.dueUntil = now;
  }
  // Written at once: a process killed in the pass starts again from here,
  // not from a coverage the clock ahead made.
  if (moved) SaveState();
}

void CoverageBook::DropUnlisted(const std::vector<SiteRow>& sites, std::int64_t now) {
  std::scoped_lock lock(mu_);
  std::set<StationKey> listed;
  for (const auto& site : sites) {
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

void CoverageBook::Record(const SiteRow& site, const SiteRunResult& run, const std::vector<std::string>& attempted) {
  std::scoped_lock lock(mu_);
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
    log_.NotCaughtUp(site, texts);
  }
  SaveState();
}

std::optional<PrintRange> CoverageBook::PrintRangeFor(const SiteRow& site, const StationOutcome& s,
                                                   std::int64_t now) const {
  // Up to where Record moves coverage.
  const auto from = WallOf(s.from), until = WallOf(CoveredBy(s.to, now));
  if (!from || !until || *until <= *from) return std::nullopt;
  std::scoped_lock lock(mu_);
  const auto found = state_.stations().find(KeyOf(site, s.station));
  const StationState* st = found == state_.stations().end() ? nullptr : &found->second;
  if (!st || !st->printed || st->printed->until < BucketOf(*from)) return PrintRange{*from, *until};  // a fresh start
  if (st->printed->until >= *until) return std::nullopt;  // printed already (the clock went back)
  // Coverage went back into the bucket where the prints now end, a second
  // or so after its start: the prints go on from there, so that those
  // before it stay (the bucket's first rows, delivered before, are missing
  // from its print: the next check reads the bucket again).
  if (st->printed->until < *from) return PrintRange{st->printed->until, *until};
  // A run that reads the whole bucket where the prints end (a pass's window
  // reads twelve hours whatever was delivered) prints it anew: rows of it
  // that landed after the earlier run read it are then counted too.
  const std::int64_t bucket = BucketOf(st->printed->until);
  if (*from <= bucket && bucket >= st->printed->from) return PrintRange{bucket, *until};
  return PrintRange{st->printed->until, *until};
}

void CoverageBook::KeepPrints(StationState& st, const StationOutcome& s, bool late_run) {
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
    st.ledger.refused.erase(st.ledger.refused.lower_bound(r.from), st.ledger.refused.end());
    for (const auto& [b, p] : s.prints.buckets) st.prints.buckets[b] = p;
    st.printed->until = r.until;
  } else {
    // A fresh start (after a gap, or the first prints): what was printed
    // before it is delivered and goes into the ledger.
    if (st.printed) Fold(st, std::min(r.from, st.printed->until));
    st.prints.buckets.clear();
    st.ledger.refused.clear();
    if (!st.printed && settings_.ledgerDays > 0 && !st.ledger.since) st.ledger.since = LedgerSince(r.from);
    st.printed = r;
    st.prints = s.prints;
  }
  // Only the horizon is kept; the buckets that leave it go into the ledger.
  KeepHorizon(st);
}

std::vector<std::string> CoverageBook::Owing(const SiteRow& site, const std::vector<std::string>& stations,
                                          std::int64_t until) const {
  std::scoped_lock lock(mu_);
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

void CoverageBook::GiveUpOlderThan(const SiteRow& site, const std::vector<std::string>& stations, std::int64_t limit) {
  std::scoped_lock lock(mu_);
  bool changed = false;
  for (const auto& station : stations) {
    if (!state_.Find(KeyOf(site, station))) continue;
    StationState& st = state_.At(KeyOf(site, station));
    if (st.coveredUntil >= limit) continue;
    log_.GivenUp(site, station, st.coveredUntil, limit, settings_.catchUpHours);
    // As a window read up to the second before the limit would move it.
    st.coveredUntil = CoveredBy(limit - 1, limit);
    changed = true;
  }
  if (changed) SaveState();
}

void CoverageBook::SaveState() {
  if (shut_down_) return;
  auto saved = state_.Save(settings_.stateFile, files_);
  if (!saved) {
    // Shown by the status for as long as it lasts.
    log_.StateNotWritten(saved.error().message, !save_error_);
    save_error_ = saved.error().message;
  } else {
    save_error_.reset();
  }
}

}  // namespace websrv
