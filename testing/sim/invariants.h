// The invariants of the delivery simulation, checked apart from the driver
// that makes the steps: after every step the state file, the rows that
// reached the platform and the status are held against the world's ledger.
//   (a) the state never lies: every row of a listed station from its first
//       coverage start to coveredUntil reached the platform, unless it may
//       be missing (refused for good, older than catchUpHours, not yet in
//       its table when its stretch was read); at the end every due row has
//       arrived, and so has every late row that a late-rows check looked at;
//   (b) no row reaches the platform more than twice, but for the reasons a
//       row is legitimately read again (RowFlag);
//   (c) the status is the truth, and the view, STATUS=, the metrics and
//       -status (from the state file alone) agree on owed and late;
//   (d) the state file is standard JSON and never covers a moment after now.
// A broken invariant is told to the world's `fail` with a text that begins
// with its letter; a check returns at its first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/sim/world.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/run/sites.h"
#include "websrv/service/service_status.h"

namespace websrv::sim {

// What the simulation knows about a station beyond the state file.
struct StationTrack {
  std::optional<std::int64_t> start;   // its first coverage start, while the state knows it
  std::int64_t checkedUntil = 0;       // rows before this were found delivered
  std::optional<std::int64_t> lastPass;  // the moment of the last pass whose list held it
  std::optional<std::int64_t> checkedBeforeAhead;  // checkedUntil when the clock ran ahead
};

class Invariants {
 public:
  // Checks websrv running the site table `sites` (which the driver may
  // change between steps) with catch-up over `catch_up_hours`. `world` and
  // `sites` must outlive the checker.
  Invariants(World& world, const std::vector<SiteRow>& sites, std::int64_t catch_up_hours)
      : world_(world), sites_(sites), catch_up_hours_(catch_up_hours) {}

  // What the driver tells the checker.
  // A pass at `moment` ran: the scheduled lists of the sites, else their
  // start-up lists, are what it was meant to deliver.
  void RanPass(std::int64_t moment, bool scheduled);
  // The clock is about to run ahead: what was found delivered so far is kept.
  void ClockRunsAhead();
  // The clock is about to come back to the true time: the latest moment it
  // showed is kept, and what the clock ahead claimed is checked again from
  // where it stood.
  void ClockComesBack();
  // A process starts from a state whose coverage of `station` lies after
  // now (written on a clock that ran ahead) and that no pass on the right
  // clock has set back yet: the station owes as if first seen now.
  void StartsAnew(const std::string& station);

  // (d), then (a) over the state file as it is now; `pass` says whether a
  // pass has just been made (after one its stations cover nothing after now).
  void CheckStateFile(bool pass);
  // (b) over the rows that reached the platform a third time since the last
  // call.
  void CheckNoRowTooOften();
  // (c) for `status`, against the state file that CheckStateFile read last.
  void CheckStatusIsTruth(const ServiceStatus& status);
  // (a) at the end of the calm tail: every due row has arrived.
  void CheckEverythingDueArrived();
  // (a) at the end of the calm tail: the late rows that a late-rows check of
  // the tail looked at after they landed have arrived.
  void CheckLateRowsArrived();
  // (a) at the end: the ledger's count of each whole day of a station equals
  // the rows of that day that the platform received (each once).
  void CheckLedger(const DeliveryState& state);

 private:
  bool MayBeMissing(const std::string& station, std::int64_t t);
  void CheckStateTellsTruth(const DeliveryState& state);
  void Fail(std::string text) { world_.fail(std::move(text)); }

  World& world_;
  const std::vector<SiteRow>& sites_;
  const std::int64_t catch_up_hours_;
  std::int64_t highest_shown_ = 0;  // the latest moment the clock has shown, ahead or not
  std::map<std::string, StationTrack> tracks_;
  std::set<std::string> last_pass_stations_;
  DeliveryState prev_state_;
  std::string prev_text_;  // the state file's text that prev_state_ was read from
  bool checked_once_ = false;
};

}  // namespace websrv::sim
