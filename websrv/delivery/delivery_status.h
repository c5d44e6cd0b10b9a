// What the delivery state says about each station and site at one moment:
// owed, late, how far delivered, the next retry. Computed here only; the
// status line for systemd, the metrics file and websrv-check -status all
// read it, so that they never disagree.
//
// A station is due up to the last pass that should have delivered it: the
// pass that last ran it (dueUntil in the state) or, for a station of the
// scheduled list, the last 00:00/12:00 of the schedule, whether the service
// ran then or not. It owes when its coverage ends before that moment (rows
// older than catchUpHours are given up and not owed), and it is late when a
// pass more than an hour past should have delivered it and did not. A
// station that left the site table is neither owed nor shown; a station of
// the scheduled list that no pass has run yet is first due at the next
// scheduled pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "websrv/delivery/delivery_state.h"
#include "websrv/delivery/resend_requests.h"
#include "websrv/run/sites.h"
#include "websrv/schedule/pass_schedule.h"

namespace websrv {


struct StationDelivery {
  StationKey key = {};
  bool scheduled = false;                          // in the scheduled list
  std::optional<std::int64_t> coveredUntil = std::nullopt;  // none: never run
  std::optional<std::int64_t> due = std::nullopt;  // rows before this are due; none: not yet due
  std::optional<std::int64_t> firstDue = std::nullopt;  // never run yet: the pass that will first run it
  bool owed = false;
  std::int64_t owedFrom = 0, owedUntil = 0;        // when owed
  bool late = false;
  std::int64_t behindSeconds = 0;                  // now - coveredUntil, at least 0
  std::optional<std::string> lastError = std::nullopt;
  std::optional<std::int64_t> retryAt = std::nullopt;  // a planned retry still ahead
  // Rows that landed late, found and sent again: in all, and the last run
  // that sent some (Unix seconds) with its rows.
  std::int64_t lateRowsSent = 0;
  std::optional<std::int64_t> lastLateRun = std::nullopt;
  std::int64_t lastLateRows = 0;
  // Rows sent again on the operator's request: in all, and the last resend
  // run that sent some (Unix seconds) with its rows.
  std::int64_t resentRows = 0;
  std::optional<std::int64_t> lastResend = std::nullopt;
  std::int64_t lastResendRows = 0;
  // Rows of the station's last delivered run whose time could not be read
  // (sent with the time of 0001-01-01).
  std::int64_t unreadableTimes = 0;
};

struct SiteDelivery {
  std::string site = {}, platformDatabase = {};
  std::vector<StationDelivery> stations = {};  // in site-table order
  int owedStations = 0;
  bool late = false;
  std::optional<std::int64_t> owedFrom = std::nullopt, owedUntil = std::nullopt;  // the span the site owes, when it does
  std::optional<std::int64_t> nextRetry = std::nullopt;
  // Every station of the site is delivered up to this moment (none before
  // any station ran).
  std::optional<std::int64_t> completeUntil = std::nullopt;
};

struct DeliveryStatusView {
  std::int64_t now = 0;
  std::int64_t catchUpHours = 0;
  std::vector<SiteDelivery> sites = {};
  std::optional<std::string> stateWriteError = std::nullopt;
  // The resend requests beside the state file, oldest first, and the notes
  // on request files left alone (ResendQueue::List); filled by the caller.
  std::vector<ResendRequest> resends = {};
  std::vector<std::string> resendNotes = {};

  const SiteDelivery* Site(const std::string& site) const;
  bool AnyLate() const;
};

// Computes the view of `state` for the site table `sites` at `now`.
// `next_retry` gives the live plan of a running service (site id -> Unix
// seconds); without it the retries planned in the state are read (retryAt).
DeliveryStatusView ComputeDeliveryStatus(const DeliveryState& state, const std::vector<SiteRow>& sites,
                                         std::int64_t catchUpHours, std::int64_t now,
                                         const PreviousPassFn& previous_pass,
                                         const std::map<std::string, std::optional<std::int64_t>>* next_retry = nullptr);

}  // namespace websrv
