// How far each station's rows have reached the data platform, kept in one
// small JSON file in the working directory so that a window that could not
// be sent is still owed after a restart.
//
// The file is standard JSON (jq and Python's json read it), whatever the
// texts in it hold. It is written whole and atomically, with mode 0600
// (WriteFileAtomically, through the service's FileEnv): a crash or power
// cut at any moment leaves either the old state or the new one, and nothing
// planted beside it is followed.
// Texts are capped (kMaxStateText) and times kept to 2000-2200, so that no
// peer can make the file too large to load or a value too odd to use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/error.h"
#include "utils/file_env.h"
#include "utils/utils_file.h"
#include "websrv/run/late_rows.h"

namespace websrv {

// A station of a site: data source id, platform database and station code.
struct StationKey {
  std::string datasource;
  std::string platformDatabase;
  std::string station;

  friend auto operator<=>(const StationKey&, const StationKey&) = default;
};

// Rows per local day: wall days since 1970-01-01 -> rows.
struct DayLedger {
  std::map<std::int64_t, std::int64_t> days;
  // The first day whose rows were all counted (the ledger began within it,
  // or on it); none before the first fold. Days before it are not known.
  std::optional<std::int64_t> since;
  // The buckets before this (wall seconds) are counted in `days`: once a
  // bucket is in, rows read again there (coverage that went back) are not
  // counted again. 0 before the first fold.
  std::int64_t until = 0;
  // Days whose count misses rows that were delivered: coverage went back
  // (a clock that ran ahead) into the day, after its rows before that
  // moment had been counted, and those were forgotten with the rest.
  std::set<std::int64_t> partial;
  // Rows the platform refused for good in late-rows runs, per bucket still
  // in the prints (wall seconds): their buckets count as sent there, so that
  // they are not asked for again; they are taken off their day's count.
  std::map<std::int64_t, std::int64_t> refused;
  friend bool operator==(const DayLedger&, const DayLedger&) = default;
};

struct StationState {
  // Rows before this instant (Unix seconds) have reached the platform.
  std::int64_t coveredUntil = 0;
  // Rows before this instant (Unix seconds) certainly reached the platform,
  // whatever the clock of the runs that moved coverage showed: where the
  // station began to owe, then just after the latest row the platform took
  // in a run that went on from coverage. Coverage goes back to it when the
  // clock turns out to have run ahead (CertainCoverage). None in the files
  // of earlier versions until the first such run.
  std::optional<std::int64_t> certainUntil = std::nullopt;
  // The last time a run of this station was attempted, and why its part was
  // not delivered then (none when it was).
  std::int64_t lastAttempt = 0;
  std::optional<std::string> lastError = std::nullopt;
  // When the station's next retry is due (Unix seconds); none when no retry
  // is planned (delivered, refused until the next pass, or retries off).
  std::optional<std::int64_t> retryAt = std::nullopt;
  // The moment of the last pass that should have delivered the station
  // (Unix seconds); none when there is none.
  std::optional<std::int64_t> dueUntil = std::nullopt;
  // The bucket prints of the rows delivered with a wall-clock time in
  // printed (wall seconds), to find rows that land late; none before the
  // first delivery that printed its rows.
  std::optional<PrintRange> printed = std::nullopt;
  StationPrints prints = {};
  // The last pass that counted the station's rows over the whole horizon
  // of late rows (the daily sweep; Unix seconds); none before the first.
  std::optional<std::int64_t> lastSweep = std::nullopt;
  // Late rows found and sent again, in all; the last run that sent some
  // (Unix seconds) and its rows.
  std::int64_t lateRowsSent = 0;
  std::optional<std::int64_t> lastLateRun = std::nullopt;
  std::int64_t lastLateRows = 0;
  // Rows sent again on the operator's request (websrv-check -resend), in
  // all; the last resend run that sent some (Unix seconds) and its rows.
  // A resend never moves coverage.
  std::int64_t resentRows = 0;
  std::optional<std::int64_t> lastResend = std::nullopt;
  std::int64_t lastResendRows = 0;
  // Rows of the last run that delivered the station whose time could not be
  // read: they went with the time of 0001-01-01.
  std::int64_t unreadableTimes = 0;
  // The ledger: the rows delivered per local day (by the wall clock of the
  // `time` column, as the prints), each row once, for the days whose
  // buckets have left the prints (kept for ledgerDays). A day's delivered
  // rows are its ledger entry and the rows of its buckets still in the
  // prints (DeliveredOnDay).
  DayLedger ledger = {};
};

// The rows delivered on the local day `day` (wall days since 1970-01-01):
// the ledger's and the prints'.
std::int64_t DeliveredOnDay(const StationState& st, std::int64_t day);
// The wall day of wall seconds (floored, also before 1970).
std::int64_t WallDayOf(std::int64_t wall_seconds);

// Where `st`'s delivery certainly reached at `now` (Unix seconds). That is
// its coveredUntil, unless the clock has gone back since the station's last
// run (coveredUntil after now, or the last attempt more than
// kClockBackTolerance after now): then the runs made on the clock before may
// have read windows whose rows were not yet written, and delivery certainly
// reached only up to certainUntil. Without it (a file of an earlier
// version), coverage after now goes back to `now` - 12 h, the start of a
// pass's window. Then never later than that start, nor than coveredUntil. The next pass goes on
// from there; the status reads the same.
std::int64_t CertainCoverage(const StationState& st, std::int64_t now);
// How far a station's last attempt may lie after now before the clock counts
// as gone back (a pass that began a little late, after a retry): 5 minutes.
inline constexpr std::int64_t kClockBackTolerance = 300;

// The longest text (lastError) that the state keeps, in bytes.
inline constexpr std::size_t kMaxStateText = 1024;

// The earliest and the latest time that the state accepts for coveredUntil,
// lastAttempt (which may also be 0: never), retryAt and dueUntil:
// 2000-01-01 and 2200-01-01 00:00:00 UTC, in Unix seconds.
inline constexpr std::int64_t kEarliestStateTime = 946684800;
inline constexpr std::int64_t kLatestStateTime = 7258118400;

// `text` as the state keeps it: valid UTF-8 (a byte that is not becomes
// U+FFFD) of at most kMaxStateText bytes; a longer text is cut on a
// character boundary and ends in "…" (3 bytes, within the limit).
std::string CapStateText(std::string_view text);

// A JSON string literal of `text` that standard JSON readers and the
// project's document reader (ParseSVBytes) both give back as it was: the
// quoting of the state file's texts, and of the other small files kept
// beside it.
std::string StateQuote(std::string_view text);

class DeliveryState {
 public:
  // The state of `key`, or none for a station never seen.
  std::optional<StationState> Find(const StationKey& key) const;
  StationState& At(const StationKey& key) { return stations_[key]; }
  void Erase(const StationKey& key) { stations_.erase(key); }
  const std::map<StationKey, StationState>& stations() const { return stations_; }

  // The file's text, standard JSON: {"version":1,"stations":[{...},...]}
  // with one station per line; lastError is capped with CapStateText.
  std::string ToJson() const;
  // Reads a text written by ToJson, or by earlier versions (whose texts may
  // hold the document's own escapes, such as \'). Every number must be a
  // plain whole number, every time from 2000 to 2200 (WholeNumberMember);
  // lastError is capped with CapStateText. The error says what is wrong,
  // never quoting the text, e.g. `"stations"[2].retryAt must be a whole
  // number from 946684800 to 7258118400`.
  static std::expected<DeliveryState, Error> FromJson(std::string_view text);

  // Reads the file at `path`; an empty state when there is none (kNotFound is
  // not an error here). Errors: the file cannot be read or parsed.
  static std::expected<DeliveryState, Error> Load(const std::string& path);
  // Writes the file atomically through `env`, with mode 0600
  // (WriteFileAtomically); its errors.
  std::expected<void, Error> Save(const std::string& path, FileEnv& env = RealFileEnv()) const;

  // What FromJson dropped of a station because it was broken (its bucket
  // prints, its late-row counts, its last row time): one text each, such as
  // `pellagrove station JY03: "stations"[0].prints: element 2: ...; its
  // bucket prints are dropped, its coverage is kept`. The station's coverage
  // and every other station stand. Empty for a state made any other way.
  const std::vector<std::string>& LoadNotes() const { return notes_; }

 private:
  std::map<StationKey, StationState> stations_;
  std::vector<std::string> notes_;
};

}  // namespace websrv
