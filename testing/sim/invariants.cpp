// The invariants of the delivery simulation: see invariants.h.
#include <set>
#include "testing/sim/invariants.h"

#include <algorithm>
#include <expected>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "testing/sim/strict_json.h"
#include "utils/error.h"
#include "websrv/delivery/delivery_status.h"
#include "websrv/delivery/late_rows_plan.h"
#include "websrv/schedule/pass_schedule.h"
#include "websrv/schedule/unix_time.h"

namespace websrv::sim {

void Invariants::RanPass(std::int64_t moment, bool scheduled) {
  last_pass_stations_.clear();

  for (const auto& site : sites_) {
    for (const auto& s : scheduled ? site.scheduledStations : site.startupStations) {
      tracks_[s].lastPass = moment;
      last_pass_stations_.insert(s);
    }
  }
}

void Invariants::ClockRunsAhead() {
  for (auto& [station, track] : tracks_) track.checkedBeforeAhead = track.checkedUntil;
}

void Invariants::StartsAnew(const std::string& station) {
  auto it = tracks_.find(station);
  if (it != tracks_.end()) it->second.start.reset();
}

void Invariants::ClockComesBack() {
  highest_shown_ = std::max(highest_shown_, world_.clock.Seconds());
  // What the clock ahead claimed is checked again from where it stood.
  for (auto& [station, track] : tracks_) {
    if (track.checkedBeforeAhead) track.checkedUntil = std::min(track.checkedUntil, *track.checkedBeforeAhead);
    track.checkedBeforeAhead.reset();
  }
}

// (d) The state file is standard JSON and websrv never moves a coverage
// past now (a pass sets one that a clock step back left ahead back to
// now). Then (a): the state never lies about what arrived.
void Invariants::CheckStateFile(bool pass) {
  std::ifstream in(world_.stateFile, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
  }
  if (text == prev_text_ && checked_once_) {
    // Unchanged since the last step: read and checked then.
    CheckStateTellsTruth(prev_state_);
    return;
  }
  if (!text.empty() && !StrictJson::Valid(text)) return Fail("(d) the state file is not standard JSON:\n" + text);
  auto state = text.empty() ? std::expected<DeliveryState, Error>(DeliveryState{}) : DeliveryState::FromJson(text);
  if (!state) return Fail("(d) the state file cannot be read back: " + state.error().message);
  const std::int64_t now = world_.clock.Seconds();
  for (const auto& [key, st] : state->stations()) {
    auto prev = prev_state_.Find(key);
    // A coverage written on a clock that ran ahead may reach the file only
    // later (while the file could not be written), but never past the
    // latest moment the clock has shown.
    const std::int64_t bound = std::max({prev ? prev->coveredUntil : 0, now, highest_shown_});
    if (st.coveredUntil > bound) {
      return Fail("(d) " + key.station + " covered until " + LocalDateTimeText(st.coveredUntil) + ", after now " +
                  LocalDateTimeText(now));
    }
    if (pass && last_pass_stations_.contains(key.station) && st.coveredUntil > now) {
      return Fail("(d) after a pass " + key.station + " is covered until " + LocalDateTimeText(st.coveredUntil) +
                  ", after now " + LocalDateTimeText(now));
    }
  }
  CheckStateTellsTruth(*state);
  prev_state_ = std::move(*state);
  prev_text_ = std::move(text);
  checked_once_ = true;
}

// Why a row that is not at the platform may be missing: refused for good,
// or older than catchUpHours (given up).
bool Invariants::MayBeMissing(const std::string& station, std::int64_t t) {
  if (t < world_.ledger.FirstRow()) return true;
  // Not written yet: the clock runs ahead of the stations.
  if (t > world_.clock.Highest()) return true;
  if (world_.ledger.At(station, t).flags & (kRefused | kMissedByRead)) return true;
  // A pass on a clock that ran ahead gives up what is older than
  // catchUpHours by that clock, and says so: those rows stay given up.
  return t < std::max(world_.clock.Seconds(), highest_shown_) - catch_up_hours_ * kHour;
}

// (a) For each listed station every row from its first coverage start to
// coveredUntil reached the platform, unless it may be missing.
void Invariants::CheckStateTellsTruth(const DeliveryState& state) {
  std::set<std::string> listed;
  for (const auto& site : sites_) {
    for (const auto& s : site.scheduledStations) listed.insert(s);
    for (const auto& s : site.startupStations) listed.insert(s);
  }
  for (auto& [station, track] : tracks_) {
    std::optional<StationState> st;
    for (const auto& [key, value] : state.stations()) {
      if (key.station == station) st = value;
    }
    if (!st) {
      track.start.reset();
      continue;
    }
    if (!track.start) {
      // Newly known: a pass made it owe from its first window's start.
      track.start = track.lastPass ? *track.lastPass - 12 * kHour : st->coveredUntil;
      track.start = std::min(*track.start, st->coveredUntil);
      track.checkedUntil = *track.start;
    }
    if (!listed.contains(station)) continue;
    // What the state says for certain: coverage written on a clock that
    // ran ahead is read back to where delivery certainly reached, as the
    // next pass and the status read it.
    const std::int64_t covered = CertainCoverage(*st, world_.clock.Seconds());
    for (std::int64_t t = FirstRowAtOrAfter(std::max(*track.start, track.checkedUntil)); t < covered;
         t += kRowStep) {
      if (world_.ledger.At(station, t).received == 0 && !MayBeMissing(station, t)) {
        return Fail("(a) the state says " + station + " is delivered up to " + LocalDateTimeText(covered) +
                    " but its row of " + LocalDateTimeText(t) + " never reached the platform");
      }
    }
    track.checkedUntil = std::max(track.checkedUntil, covered);
  }
}

// (b) No row reaches the platform more than twice, unless an upload of it
// lost its answer, the clock was stepped back over it, a query that read
// it broke off, it was sent in a window beyond a gap (not counted as
// delivered then), it lies at a pass's moment, it was read ahead of the
// run's now, or the window of a pass off the grid read it. What is left are the re-sends
// that catch-up and retries must not make.
void Invariants::CheckNoRowTooOften() {
  for (const auto& [station, t] : world_.ledger.TakeOften()) {
    const RowRecord& r = world_.ledger.At(station, t);
    if (r.flags & (kAnswerLost | kSteppedBack | kBrokenRead | kBeyondGap | kAtRunNow | kReadAhead | kOffGridWindow |
                   kLateResend | kUndurable)) {
      continue;
    }
    return Fail("(b) the row of " + station + " at " + LocalDateTimeText(t) + " reached the platform " +
                std::to_string(r.received) + " times (flags " + std::to_string(r.flags) + ")");
  }
}

// (c) The status is the truth, and its three outputs agree: the view,
// STATUS=, the metrics and -status (computed from the file alone).
void Invariants::CheckStatusIsTruth(const ServiceStatus& status) {
  const DeliveryStatusView view = status.View();
  const std::string line = status.Line();
  const std::string metrics = status.Metrics();
  // -status reads the file that CheckStateFile has just read.
  const DeliveryStatusView offline =
      ComputeDeliveryStatus(prev_state_, sites_, catch_up_hours_, view.now, ServicePassSchedule());
  for (const auto& sd : view.sites) {
    const bool in_line = line.find(sd.site + " owes ") != std::string::npos;
    if (in_line != (sd.owedStations > 0)) {
      return Fail("(c) STATUS= and the view disagree on " + sd.site + ": " + line);
    }
    const SiteDelivery* od = offline.Site(sd.site);
    if (od == nullptr || od->stations.size() != sd.stations.size()) return Fail("(c) -status lacks " + sd.site);
    for (size_t i = 0; i < sd.stations.size(); ++i) {
      const StationDelivery& d = sd.stations[i];
      const StationDelivery& o = od->stations[i];
      const std::string labels = "site=\"" + sd.site + "\",platform_database=\"" + sd.platformDatabase +
                                 "\",station=\"" + d.key.station + "\"} ";
      if (metrics.find("websrv_station_owed{" + labels + (d.owed ? "1" : "0")) == std::string::npos ||
          metrics.find("websrv_station_late{" + labels + (d.late ? "1" : "0")) == std::string::npos) {
        return Fail("(c) the metrics and the view disagree on " + d.key.station + " (owed " +
                    std::to_string(d.owed) + ", late " + std::to_string(d.late) + "):\n" + metrics);
      }
      // While the state file cannot be written, -status reads an older file
      // (and says so); the view is the truth then.
      if (!view.stateWriteError && (o.owed != d.owed || o.late != d.late)) {
        return Fail("(c) -status and the view disagree on " + d.key.station + ": view owed " +
                    std::to_string(d.owed) + " late " + std::to_string(d.late) + ", -status owed " +
                    std::to_string(o.owed) + " late " + std::to_string(o.late));
      }
      if (d.owed || !d.due) continue;
      auto track = tracks_.find(d.key.station);
      if (track == tracks_.end() || !track->second.start) continue;
      for (std::int64_t t = FirstRowAtOrAfter(std::max(*track->second.start, track->second.checkedUntil));
           t < *d.due; t += kRowStep) {
        if (world_.ledger.At(d.key.station, t).received == 0 && !MayBeMissing(d.key.station, t)) {
          return Fail("(c) the status says " + d.key.station + " owes nothing (due " + LocalDateTimeText(*d.due) +
                      ") but its row of " + LocalDateTimeText(t) + " never reached the platform");
        }
      }
    }
  }
}

// (a) At the end of the calm tail every row that is due has arrived: for
// each listed station, the rows before the last pass that ran it, within
// catchUpHours of that pass.
void Invariants::CheckEverythingDueArrived() {
  for (const auto& site : sites_) {
    for (const auto& station : site.scheduledStations) {
      const StationTrack& track = tracks_[station];
      if (!track.start || !track.lastPass) continue;
      const std::int64_t from = std::max(*track.start, *track.lastPass - catch_up_hours_ * kHour);
      for (std::int64_t t = FirstRowAtOrAfter(from); t < *track.lastPass; t += kRowStep) {
        if (world_.ledger.At(station, t).received == 0 && !MayBeMissing(station, t)) {
          return Fail("(a) after the calm tail the row of " + station + " at " + LocalDateTimeText(t) +
                      " has not reached the platform (last pass " + LocalDateTimeText(*track.lastPass) + ")");
        }
      }
    }
  }
}

// (a) The rows that landed late, and that a late-rows check of the calm
// tail looked at after they landed, have reached the platform; and a
// station whose table gained no row owes no late-rows run (b, above).
void Invariants::CheckLateRowsArrived() {
  for (const auto& c : world_.lateChecks) {
    auto& rows = world_.ledger.Stations()[c.station];
    for (size_t i = 0; i < rows.size(); ++i) {
      const RowRecord& r = rows[i];
      const std::int64_t t = world_.ledger.FirstRow() + static_cast<std::int64_t>(i) * kRowStep;
      const std::int64_t wall = *WallSecondsOfText(LocalDateTimeText(t));
      if (wall < c.from || wall >= c.to) continue;
      // The second copy of a time, written later into a bucket delivered
      // full.
      const std::int64_t copy_at = world_.CopyAt(c.station, t);
      if ((r.flags & kCopyMissedByRead) && r.copyReceived == 0 && !(r.flags & kRefused) && copy_at <= c.at) {
        return Fail("(a) the second row of " + c.station + " at " + LocalDateTimeText(t) + " landed late at " +
                    LocalDateTimeText(copy_at) + ", the late-rows check at " + LocalDateTimeText(c.at) +
                    " looked at it (" + WallText(c.from) + ".." + WallText(c.to) + "), but it never reached the platform");
      }
      if (!(r.flags & kMissedByRead) || r.received > 0 || (r.flags & kRefused) || r.LandsAt(t) > c.at) continue;
      return Fail("(a) the row of " + c.station + " at " + LocalDateTimeText(t) + " landed late at " +
                  LocalDateTimeText(r.LandsAt(t)) + ", the late-rows check at " + LocalDateTimeText(c.at) +
                  " looked at it, but it never reached the platform");
    }
  }
}

// (a) The ledger counts every row the platform took once, by the local day
// of its time: for each day the ledger counts whole (from its first whole
// day to the last whole day before coverage), the rows and second copies of
// that day that reached the platform. Never more: a day the ledger shows
// complete is complete. Exactly on the days where nothing went wrong; on a
// day with a row given up, taken while websrv did not learn it (an answer
// lost, a state not made durable), read again after the clock was stepped
// back or a query broke off or read ahead of its now, or that landed late (a late row, a second
// copy), or stamped with a run's now (printed by the run that goes on from
// there, and by none when what follows is given up), it may count fewer: a
// row read again into a bucket it had counted already is not counted
// twice, nor, then, a row new there.
void Invariants::CheckLedger(const DeliveryState& state) {
  for (const auto& [key, st] : state.stations()) {
    if (!st.ledger.since) continue;
    const auto covered_wall = WallOf(st.coveredUntil);
    if (!covered_wall) continue;
    const std::int64_t first_row_day = WallDayOf(*WallSecondsOfText(LocalDateTimeText(world_.ledger.FirstRow()))) + 1;
    std::map<std::int64_t, std::int64_t> received;
    std::set<std::int64_t> refused;  // days where the count may be short
    std::map<std::int64_t, std::uint16_t> day_flags;
    auto& rows = world_.ledger.Stations()[key.station];
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::int64_t t = world_.ledger.FirstRow() + static_cast<std::int64_t>(i) * kRowStep;
      const std::int64_t day = WallDayOf(*WallSecondsOfText(LocalDateTimeText(t)));
      // The platform may hold rows that websrv does not know it took.
      if (rows[i].flags & (kRefused | kAnswerLost | kUndurable | kSteppedBack | kBrokenRead | kMissedByRead |
                           kCopyMissedByRead | kBeyondGap | kReadAhead | kAtRunNow)) {
        refused.insert(day);
      }
      day_flags[day] |= rows[i].flags;
      received[day] += (rows[i].received > 0 ? 1 : 0) + (rows[i].copyReceived > 0 ? 1 : 0);
    }
    for (std::int64_t day = std::max(*st.ledger.since, first_row_day); day < WallDayOf(*covered_wall); ++day) {
      const std::int64_t counted = DeliveredOnDay(st, day);
      // Never more than arrived (a day is not complete that is not).
      const bool exact = !refused.contains(day) && !st.ledger.partial.contains(day);
      if (counted > received[day] || (exact && counted != received[day])) {
        return Fail("(a) the ledger counts " + std::to_string(counted) + " rows of " + key.station + " on " +
                    WallText(day * 86400).substr(0, 10) + ", the platform received " +
                    std::to_string(received[day]) + " (flags " + std::to_string(day_flags[day]) + ")");
      }
    }
  }
}

}  // namespace websrv::sim
