// The simulation's ledger: what happened to every row of every station, how
// often the platform took it, and the reasons it may legitimately be missing
// or repeated. The peers write it; the invariants read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace websrv::sim {

// Why a row may be missing at the platform or reach it again.
enum RowFlag : std::uint16_t {
  kRefused = 1,      // in an upload the platform refused for good (400)
  kAnswerLost = 2,   // in an upload the platform took but whose answer was lost
  // Lay after the clock's now when the clock was stepped back, or in the
  // window of a pass that the step back makes run again.
  kSteppedBack = 4,
  // Read by a query that then broke off: websrv sends the rows that did
  // arrive, but the station's part is not delivered, so they go again.
  kBrokenRead = 8,
  // Taken in a window that lay after a gap in its station's coverage:
  // coverage stays contiguous, so the catch-up of the gap reads it again.
  kBeyondGap = 16,
  // Stamped with the very now of a pass or retry: a run covers up to its
  // now and reads the row of that second again later (it may not have been
  // written when the window was read), and the next pass's window begins
  // there too.
  kAtRunNow = 32,
  // Read while it lay after the now of the pass or retry that read it (a
  // slow run, a window reaching an hour ahead): coverage ends at that now,
  // so the row is read again.
  kReadAhead = 64,
  // Read by the window of a pass off the 00:00/12:00 grid (start-up, or a
  // scheduled pass that fired late), which overlaps the windows of the
  // scheduled passes before and after it.
  kOffGridWindow = 128,
  // Not yet in its table when a query over its time read the table: it
  // landed late, and only the late-rows check can find it.
  kMissedByRead = 256,
  // Read by a late-rows run (the rows of a bucket that changed are all sent
  // again).
  kLateResend = 512,
  // Delivered while the state file could not be written or made durable,
  // and the process ended before it could: the state it restarts from is
  // older, and the rows go again.
  kUndurable = 1024,
  // The row's second copy (a station that writes the epoch twice) was not
  // yet in its table when a query over its time read the table.
  kCopyMissedByRead = 2048,
};

// The RoverE of a row's second copy, as the database gives it and the
// platform's record carries it (the first copy's is 1.5).
inline constexpr char kCopyValue[] = "2.75";

// One row of one station.
struct RowRecord {
  std::uint16_t received = 0;
  std::uint16_t flags = 0;
  // How often the platform took the row's second copy (World::CopyAt).
  std::uint16_t copyReceived = 0;
  // When the row landed in its table (Unix seconds), when that was after
  // its own time: a station cut off writes its rows in a burst later.
  std::int64_t landAt = 0;
  std::int64_t LandsAt(std::int64_t t) const { return landAt != 0 ? landAt : t; }
};

// The rows of every station by station code, from `first_row` on, one every
// kRowStep.
class Ledger {
 public:
  explicit Ledger(std::int64_t first_row) : first_row_(first_row) {}
  std::int64_t FirstRow() const { return first_row_; }
  // The record of the station's row at `t` (a row time at or after
  // FirstRow()), made empty on first use.
  RowRecord& At(const std::string& station, std::int64_t t);
  // The platform took the station's row at `t` once more.
  void Receive(const std::string& station, std::int64_t t);
  // The platform took the second copy of the station's row at `t`.
  void ReceiveCopy(const std::string& station, std::int64_t t) { ++At(station, t).copyReceived; }
  std::map<std::string, std::vector<RowRecord>>& Stations() { return rows_; }
  // Rows that reached the platform three times since the last call.
  std::vector<std::pair<std::string, std::int64_t>> TakeOften() { return std::exchange(often_, {}); }

 private:
  std::int64_t first_row_;
  std::map<std::string, std::vector<RowRecord>> rows_;
  std::vector<std::pair<std::string, std::int64_t>> often_;
};

}  // namespace websrv::sim
