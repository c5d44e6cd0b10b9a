// Delivery under seeded faults, simulated: a month of passes, retries and
// restarts per seed, against a database and a data platform that fail the
// way real ones do, on a clock that moves with every operation and is
// sometimes stepped, with stations whose rows land in their tables hours
// late. After every step the invariants are checked:
//   (a) the state never lies: every row of a listed station from its first
//       coverage start to coveredUntil reached the platform (unless refused
//       for good with 400, older than catchUpHours, or not yet in its table
//       when its stretch was read); after a calm tail of two passes every
//       due row has arrived, and so has every row that landed late and that
//       a late-rows check of the tail looked at (those within lateHours);
//   (b) no row reaches the platform more than twice, but for the reasons a
//       row is legitimately read again (see RowFlag); a late-rows run sends
//       only buckets whose rows differ from those delivered;
//   (c) the status is the truth, and the view, STATUS=, the metrics and
//       -status (from the state file alone) agree on owed and late;
//   (d) the state file is standard JSON and never covers a moment after now;
//   (e) every pass and retry ends after a bounded number of operations.
// A seed that breaks one prints its last events and the command that
// replays it:
//
//   WEBSRV_SIM_SEED=1234 build/tests/delivery_sim_tests    one seed
//   WEBSRV_SIM_SEEDS=10000 build/tests/delivery_sim_tests  seeds 1 to 10000
//   WEBSRV_SIM_FIRST=5001                                  the seeds from 5001 on
//   WEBSRV_SIM_VERBOSE=1                                   every event on standard error
//   WEBSRV_SIM_PROGRESS=1                                  a line every 100 seeds
//
// Everything runs on the test's thread (no retry threads, no scheduler
// thread), so a seed replays exactly. The test takes seeds 1-50 (about 0.6 s
// each; 1-20 under a sanitizer); ctest runs three more of it beside, for the
// seeds up to 200.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <cctype>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_io.h"
#include "utils/stdlog.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/delivery/delivery.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/delivery/delivery_status.h"
#include "websrv/service/service.h"
#include "websrv/run/late_rows.h"
#include "websrv/run/site_run.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using Rng = std::mt19937_64;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kRowStep = 1800;  // a station writes a row every 30 minutes
constexpr std::int64_t kCatchUpHours = 168;
// Shorter than the default 72 hours, so that the state (its bucket prints)
// stays small and a seed stays quick; the logic is the same.
constexpr std::int64_t kLateHours = 24;
constexpr std::int64_t kSimDays = 30;
// More operations than a pass or retry can make without looping: 3 sites,
// 15 slices each of 1 open, 3 queries, a token and an upload, twice over.
constexpr std::int64_t kMaxOpsPerStep = 3 * 15 * 6 * 2;

std::int64_t Secs(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
Clock::TimePoint At(std::int64_t s) { return Clock::TimePoint(std::chrono::seconds(s)); }
// The first row time at or after `t` (a Unix time after 1970).
std::int64_t FirstRowAtOrAfter(std::int64_t t) { return (t + kRowStep - 1) / kRowStep * kRowStep; }

// ---------------------------------------------------------------------------
// A strict RFC 8259 reader: true when `text` is one JSON value and nothing
// else. The state file must stay readable by jq and Python, whatever went in.
class StrictJson {
 public:
  static bool Valid(std::string_view text) {
    StrictJson p(text);
    p.Space();
    if (!p.Value(0)) return false;
    p.Space();
    return p.pos_ == text.size();
  }

 private:
  explicit StrictJson(std::string_view t) : t_(t) {}
  bool End() const { return pos_ >= t_.size(); }
  char Peek() const { return End() ? '\0' : t_[pos_]; }
  void Space() {
    while (!End() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Value(int depth) {
    if (depth > 64) return false;
    switch (Peek()) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  bool Object(int depth) {
    ++pos_;
    Space();
    if (Peek() == '}') return ++pos_, true;
    for (;;) {
      Space();
      if (Peek() != '"' || !String()) return false;
      Space();
      if (Peek() != ':') return false;
      ++pos_;
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == '}') return ++pos_, true;
      return false;
    }
  }
  bool Array(int depth) {
    ++pos_;
    Space();
    if (Peek() == ']') return ++pos_, true;
    for (;;) {
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == ']') return ++pos_, true;
      return false;
    }
  }
  static bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  bool String() {
    ++pos_;
    while (!End()) {
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= t_.size() || !Hex(t_[pos_ + i])) return false;
          }
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos && e != '\0') {
          ++pos_;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) { ++pos_; continue; }
      // Well-formed UTF-8 only (no overlong forms, no surrogates).
      int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
      if (n < 0 || c > 0xF4 || pos_ + n >= t_.size()) return false;
      const auto c1 = static_cast<unsigned char>(t_[pos_ + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      for (int i = 1; i <= n; ++i) {
        if ((static_cast<unsigned char>(t_[pos_ + i]) & 0xC0) != 0x80) return false;
      }
      pos_ += n + 1;
    }
    return false;
  }
  bool Digits() {
    const size_t start = pos_;
    while (!End() && std::isdigit(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    return pos_ > start;
  }
  bool Number() {
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!(Peek() >= '1' && Peek() <= '9') || !Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

TEST(StrictJsonTest, TellsStandardJsonFromLookalikes) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {R"({"version":1,"stations":[{"a":"x\u00e9\n","b":-0.5e+3,"c":[true,false,null]}]})", true},
      {"\"caf\xc3\xa9\"", true},
      {"{}  \n", true},
      {"{'a':1}", false},           // single quotes
      {R"({"a":"\'"})", false},     // an escape JSON does not have
      {"{\"a\":\"\x01\"}", false},  // a raw control character
      {R"({"a":01})", false},       // a leading zero
      {R"({"a":1,})", false},       // a trailing comma
      {"\"\xc3\"", false},          // cut UTF-8
      {"\"\xed\xa0\x80\"", false},  // a UTF-16 surrogate in UTF-8
      {"{} {}", false},             // two documents
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StrictJson::Valid(c.text), c.valid) << c.text;
}

// ---------------------------------------------------------------------------
// The simulated clock: the present is a value the simulation sets. Every
// operation of a peer lets time pass; Step changes the wall clock the way NTP
// or an operator does. Highest() is the latest moment the stations have
// reached: they have written their rows up to it (a step back does not
// remove rows). RunAhead puts the machine's clock ahead of the stations (a
// bad RTC, a wrong manual setting) until ComeBack: the stations go on
// writing at the true time meanwhile.
class SimClock final : public Clock {
 public:
  using Clock::SleepUntil;

  explicit SimClock(std::int64_t start) : now_(At(start)), highest_(start) {}
  TimePoint Now() const override { return now_; }
  bool SleepUntil(TimePoint, std::stop_token) override {
    ADD_FAILURE() << "nothing sleeps in the simulation: there are no retry or scheduler threads";
    return false;
  }
  void Elapse(Duration d) {
    now_ += d;
    highest_ = std::max(highest_, Secs(now_) - ahead_);
  }
  void Step(std::int64_t seconds) {
    now_ += std::chrono::seconds(seconds);
    highest_ = std::max(highest_, Secs(now_) - ahead_);
  }
  void RunAhead(std::int64_t seconds) {
    now_ += std::chrono::seconds(seconds);
    ahead_ += seconds;
  }
  void ComeBack() {
    now_ -= std::chrono::seconds(ahead_);
    ahead_ = 0;
  }
  std::int64_t Seconds() const { return Secs(now_); }
  std::int64_t Highest() const { return highest_; }
  // The stations' time: the machine's now less how far it runs ahead.
  std::int64_t TrueSeconds() const { return Secs(now_) - ahead_; }
  bool Ahead() const { return ahead_ != 0; }

 private:
  TimePoint now_;
  std::int64_t highest_;
  std::int64_t ahead_ = 0;
};

// ---------------------------------------------------------------------------
// What happened to every row of every station: how often the platform took
// it, and the reasons it may legitimately be missing or repeated.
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
};

struct RowRecord {
  std::uint16_t received = 0;
  std::uint16_t flags = 0;
  // When the row landed in its table (Unix seconds), when that was after
  // its own time: a station cut off writes its rows in a burst later.
  std::int64_t landAt = 0;
  std::int64_t LandsAt(std::int64_t t) const { return landAt != 0 ? landAt : t; }
};

class Ledger {
 public:
  explicit Ledger(std::int64_t first_row) : first_row_(first_row) {}
  std::int64_t FirstRow() const { return first_row_; }
  RowRecord& At(const std::string& station, std::int64_t t) {
    auto& rows = rows_[station];
    const auto i = static_cast<size_t>((t - first_row_) / kRowStep);
    if (i >= rows.size()) rows.resize(i + 1024);
    return rows[i];
  }
  void Receive(const std::string& station, std::int64_t t) {
    RowRecord& r = At(station, t);
    if (++r.received == 3) often_.push_back({station, t});
  }
  std::map<std::string, std::vector<RowRecord>>& Stations() { return rows_; }
  // Rows that reached the platform three times since the last call.
  std::vector<std::pair<std::string, std::int64_t>> TakeOften() { return std::exchange(often_, {}); }

 private:
  std::int64_t first_row_;
  std::map<std::string, std::vector<RowRecord>> rows_;
  std::vector<std::pair<std::string, std::int64_t>> often_;
};

// The precision of a station's `time` column, by station code: DATETIME,
// DATETIME(3) or DATETIME(6), drawn per seed. A station with fractions
// writes its rows on the second of its slot and beside it: at .0, .25 and
// the last fraction of the second, in turn.
struct TimePrecision {
  std::map<std::string, int> digits;
  int Of(const std::string& station) const {
    auto it = digits.find(station);
    return it == digits.end() ? 0 : it->second;
  }
  // The row's nanoseconds within its second.
  std::int32_t Nanos(const std::string& station, std::int64_t t) const {
    const int p = Of(station);
    if (p == 0) return 0;
    // Mixed, so that rows on the boundaries of the passes (every 24th row)
    // take each of the fractions too.
    std::uint64_t x = static_cast<std::uint64_t>(t / kRowStep);
    x ^= x >> 7;
    x *= 0x9E3779B97F4A7C15u;
    switch ((x >> 33) % 3) {
      case 0: return 0;
      case 1: return 250'000'000;
      default: return p == 3 ? 999'000'000 : 999'999'000;
    }
  }
  // The row's time as the server writes it in a result.
  std::string Text(const std::string& station, std::int64_t t) const {
    std::string text = LocalDateTimeText(t);
    const int p = Of(station);
    if (p == 0) return text;
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", Nanos(station, t) / 1000);
    return text + std::string(frac, static_cast<size_t>(p) + 1);
  }
};

// A time bound of a query text, "YYYY-MM-DD hh:mm:ss" with an optional
// fraction of 1 to 6 digits, as (Unix seconds, nanoseconds); none when it is
// no such text.
std::optional<std::pair<std::int64_t, std::int32_t>> QueryBound(std::string_view text) {
  const ZonedTime zero = ZeroTime();
  if (text.size() < 19) return std::nullopt;
  const ZonedTime t = TryStrToTime(text.substr(0, 19), LocalZone(), zero);
  if (t == zero) return std::nullopt;
  std::int32_t nanos = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() > 26 || text.size() == 20) return std::nullopt;
    std::int32_t scale = 100'000'000;
    for (size_t i = 20; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      nanos += (text[i] - '0') * scale;
    }
  }
  return std::pair{t.seconds, nanos};
}

// The rows of a batch, read by scanning for "sjbh" and "time" (the records
// are the platform's format; only the "-e" record of each row is counted).
std::vector<std::pair<std::string, std::int64_t>> RowsOfBatch(std::string_view batch) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (size_t pos = batch.find("\"sjbh\":\""); pos != std::string_view::npos; pos = batch.find("\"sjbh\":\"", pos)) {
    pos += 8;
    const size_t end = batch.find('"', pos);
    const std::string_view name = batch.substr(pos, end - pos);
    const size_t t = batch.find("\"time\":", end);
    if (end == std::string_view::npos || t == std::string_view::npos) break;
    if (name.size() < 3 || name.substr(name.size() - 2) != "-e") continue;
    std::int64_t ms = 0;
    for (size_t i = t + 7; i < batch.size() && batch[i] >= '0' && batch[i] <= '9'; ++i) ms = ms * 10 + (batch[i] - '0');
    rows.emplace_back(std::string(name.substr(0, name.size() - 2)), ms / 1000);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The fault weather: changes every few hours. Each database and the platform
// has a mood; while it is bad, each operation fails with `chance`.
enum class DbMood { kFine, kDown, kBreaking, kMissingTable, kDripping };
enum class PlatformMood { kFine, k5xx, k400, k408, k429, kSlow, kLostAnswer, kTokenFails };

struct Weather {
  std::map<std::string, DbMood> db;        // per data source id
  std::map<std::string, std::string> missing;  // per data source id: the station whose table is gone
  PlatformMood platform = PlatformMood::kFine;
  double chance = 0;
};

// What the database, the platform and the kill switch share: the clock, the
// dice, the weather, the ledger and the operation count.
struct World {
  World(std::uint64_t seed, std::int64_t start, std::string state_file)
      : rng(seed), clock(start), ledger(FirstRowAtOrAfter(start - 30 * kDay)), stateFile(std::move(state_file)) {}

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  std::int64_t Uniform(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); }
  bool Hit() { return Chance(weather.chance); }

  // One operation of a peer: `cost` of time passes. False once websrv is
  // dead (killed at this operation or before): the operation fails and
  // nothing reaches a peer.
  bool Op(Clock::Duration cost) {
    clock.Elapse(cost);
    ++ops;
    if (dead) return false;
    if (killAt && ops >= *killAt) {
      Kill();
      return false;
    }
    return true;
  }
  // The process dies now: its state file is what it is at this moment.
  void Kill() {
    dead = true;
    killAt.reset();
    std::ifstream in(stateFile, std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      killedState = bytes.str();
    } else {
      killedState.reset();
    }
  }

  Rng rng;
  SimClock clock;
  Ledger ledger;
  TimePrecision precision;
  // The data sources whose late-rows check has asked the server for its
  // prints in the step being made: the windows that follow, up to the pass's
  // own window, are late-rows runs.
  std::set<std::string> lateCheckOf;
  const std::string stateFile;
  Weather weather;
  std::int64_t ops = 0;
  std::int64_t stepNow = 0;  // the now of the pass or retry being made
  void SetStepNow(std::int64_t now) {
    stepNow = now;
    lateCheckOf.clear();
    if (now % kRowStep != 0) return;
    for (auto& [station, rows] : ledger.Stations()) ledger.At(station, now).flags |= kAtRunNow;
  }
  bool offGrid = false;      // a pass off the 00:00/12:00 grid is being made
  bool calm = false;         // the calm tail: no faults
  // The late-rows checks of the calm tail: a station's aggregate query, its
  // range (wall seconds) and the moment it was made.
  struct LateCheck {
    std::string station;
    std::int64_t from = 0, to = 0, at = 0;
  };
  std::vector<LateCheck> lateChecks;
  std::function<void(std::string)> fail;  // an invariant broken inside a peer
  // The station's state as websrv holds it now.
  std::function<std::optional<StationState>(const std::string&)> stationState;
  std::optional<std::int64_t> killAt;
  bool dead = false;
  std::optional<std::string> killedState;
  std::function<void(std::string)> note;  // tells the simulation's event list
  // How far websrv's state says a station is delivered, as it runs.
  std::function<std::optional<std::int64_t>(const std::string&)> coverage;
};

// ---------------------------------------------------------------------------
// The site databases: every station table holds a row every 30 minutes up to
// the latest moment the clock has shown.
class SimRows final : public StationRows {
 public:
  SimRows(std::vector<std::int64_t> times, std::optional<std::string> break_error, const TimePrecision& precision,
          std::string station)
      : times_(std::move(times)), break_(std::move(break_error)), precision_(precision), station_(std::move(station)) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next(std::vector<SqlValue>& row) override {
    if (next_ >= times_.size()) {
      err_ = break_;
      return false;
    }
    const std::int64_t t = times_[next_++];
    row.assign({SqlValue{ZonedTime{t, precision_.Nanos(station_, t), LocalZone()}}, SqlValue{SqlBytes{"1.5"}},
                SqlValue{SqlBytes{"-0.25"}}, SqlValue{SqlBytes{"0"}}});
    text_ = precision_.Text(station_, t);
    return true;
  }
  std::optional<std::string> Err() const override { return err_; }
  std::string_view Text(std::size_t i) const override { return i == 0 ? std::string_view(text_) : std::string_view(); }

 private:
  const std::vector<std::string> columns_ = {"time", "e", "n", "u"};
  std::vector<std::int64_t> times_;
  std::optional<std::string> break_;
  std::optional<std::string> err_;
  const TimePrecision& precision_;
  const std::string station_;
  size_t next_ = 0;
  std::string text_;
};

// The rows of the server's bucket prints: b, n, d as the server's texts.
class SimPrintRows final : public StationRows {
 public:
  explicit SimPrintRows(StationPrints prints) : prints_(std::move(prints)), it_(prints_.buckets.begin()) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next(std::vector<SqlValue>& row) override {
    if (it_ == prints_.buckets.end()) return false;
    row.assign({SqlValue{SqlBytes{std::to_string(it_->first)}}, SqlValue{SqlBytes{std::to_string(it_->second.count)}},
                SqlValue{SqlBytes{std::to_string(it_->second.digest)}}});
    ++it_;
    return true;
  }
  std::optional<std::string> Err() const override { return std::nullopt; }

 private:
  const std::vector<std::string> columns_ = {"b", "n", "d"};
  StationPrints prints_;
  std::map<std::int64_t, BucketPrint>::const_iterator it_;
};

constexpr char kCannotConnect[] = "Error 2002 (HY000): Can't connect to local MySQL server through socket '/run/mysqld/mysqld.sock' (111)";
constexpr char kLostConnection[] = "Error 2013 (HY000): Lost connection to MySQL server during query";
// A database that drips its answer: the query's deadline (queryTimeout) ends it.
constexpr Clock::Duration kQueryTimeout = std::chrono::minutes(10);
constexpr char kQueryTookTooLong[] = "the query took longer than queryTimeout (10m)";

class SimConnection final : public SiteConnection {
 public:
  SimConnection(World& world, std::string datasource) : world_(world), datasource_(std::move(datasource)) {}

  std::expected<std::unique_ptr<StationRows>, Error> Query(std::string_view station, std::string_view text) override {
    if (!world_.Op(200ms)) return std::unexpected(Error{kLostConnection});
    // The query text is the one websrv sends: its table and window are read
    // back from it, so a wrong text reads the wrong rows.
    const std::string table = std::string(station) + "_24h_pro";
    if (text.find("count(*)") != std::string_view::npos) return Prints(station, table, text);
    const size_t from_at = text.find("time>='"), to_at = text.find("time<='");
    if (text.find(" from " + table + " ") == std::string_view::npos || from_at == std::string_view::npos ||
        to_at == std::string_view::npos) {
      ADD_FAILURE() << "unexpected query text: " << text;
      return std::unexpected(Error{"Error 1064 (42000): You have an error in your SQL syntax"});
    }
    const size_t from_end = text.find('\'', from_at + 7), to_end = text.find('\'', to_at + 7);
    const std::string_view to_text = text.substr(to_at + 7, to_end - to_at - 7);
    const auto from = QueryBound(text.substr(from_at + 7, from_end - from_at - 7));
    const auto to = QueryBound(to_text);
    if (!from || !to || from_end == std::string_view::npos || to_end == std::string_view::npos) {
      ADD_FAILURE() << "unreadable window in query text: " << text;
      return std::unexpected(Error{"Error 1064 (42000): You have an error in your SQL syntax"});
    }
    const Weather& w = world_.weather;
    auto mood = w.db.find(datasource_);
    if (auto missing = MissingTable(station, table)) return std::unexpected(*missing);
    // The pass's own window (the design's texts, whole seconds) ends the
    // late-rows runs of its site.
    if (to_text.size() == 19) world_.lateCheckOf.erase(datasource_);
    const bool late_run = world_.lateCheckOf.contains(datasource_);
    const std::string code(station);
    std::vector<std::int64_t> times;
    // Compared as the server compares them: to the fraction of a second.
    const std::int64_t last = std::min(to->first, world_.clock.Highest());
    for (std::int64_t t = std::max(FirstRowAtOrAfter(from->first - 1), world_.ledger.FirstRow()); t <= last;
         t += kRowStep) {
      const std::pair<std::int64_t, std::int32_t> at{t, world_.precision.Nanos(code, t)};
      if (at < *from || at > *to) continue;
      RowRecord& r = world_.ledger.At(code, t);
      if (r.LandsAt(t) > world_.clock.Highest()) {
        r.flags |= kMissedByRead;  // not there yet
        continue;
      }
      if (late_run) r.flags |= kLateResend;
      times.push_back(t);
    }
    // On a clock that runs ahead, a run covers up to its now rows that the
    // station has not written yet: they land later, into a stretch already
    // read, and only the late-rows check can find them.
    for (std::int64_t t = std::max(FirstRowAtOrAfter(world_.clock.Highest() + 1), world_.ledger.FirstRow());
         t <= std::min(to->first, world_.stepNow); t += kRowStep) {
      if (std::pair{t, world_.precision.Nanos(code, t)} >= *from) world_.ledger.At(code, t).flags |= kMissedByRead;
    }
    if (late_run) CheckOnlyChangedBuckets(code, times);
    const bool off_grid_window = world_.offGrid && to->first - from->first == 13 * kHour;
    for (std::int64_t t : times) {
      RowRecord& r = world_.ledger.At(code, t);
      if (t > world_.stepNow) r.flags |= kReadAhead;
      if (off_grid_window) r.flags |= kOffGridWindow;
    }
    std::optional<std::string> broken;
    if (mood != w.db.end() && mood->second == DbMood::kBreaking && world_.Hit()) {
      times.resize(static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(times.size()))));
      broken = kLostConnection;
      for (std::int64_t t : times) world_.ledger.At(code, t).flags |= kBrokenRead;
    } else if (mood != w.db.end() && mood->second == DbMood::kDripping && world_.Hit()) {
      // The rows come so slowly that the query's deadline ends it: the rows
      // that came before it are sent, the station's part is not delivered.
      world_.clock.Elapse(kQueryTimeout);
      times.resize(static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(times.size()))));
      broken = kQueryTookTooLong;
      for (std::int64_t t : times) world_.ledger.At(code, t).flags |= kBrokenRead;
    }
    return std::make_unique<SimRows>(std::move(times), std::move(broken), world_.precision, code);
  }

 private:
  // The error of a query on a station whose table is gone in this weather.
  std::optional<Error> MissingTable(std::string_view station, const std::string& table) {
    const Weather& w = world_.weather;
    auto mood = w.db.find(datasource_);
    if (mood != w.db.end() && mood->second == DbMood::kMissingTable && w.missing.at(datasource_) == station &&
        world_.Hit()) {
      return Error{"Error 1146 (42S02): Table '" + datasource_ + "." + table + "' doesn't exist"};
    }
    return std::nullopt;
  }

  // The server's bucket prints over "time>='A' and time<'B'" (wall clock),
  // of the rows that have landed.
  std::expected<std::unique_ptr<StationRows>, Error> Prints(std::string_view station, const std::string& table,
                                                            std::string_view text) {
    const size_t from_at = text.find("time>='"), to_at = text.find("time<'");
    if (text.find(" from " + table + " ") == std::string_view::npos || from_at == std::string_view::npos ||
        to_at == std::string_view::npos) {
      ADD_FAILURE() << "unexpected aggregate text: " << text;
      return std::unexpected(Error{"Error 1064 (42000): You have an error in your SQL syntax"});
    }
    const auto from = WallSecondsOfText(text.substr(from_at + 7, 19));
    const auto to = WallSecondsOfText(text.substr(to_at + 6, 19));
    if (!from || !to) {
      ADD_FAILURE() << "unreadable range in aggregate text: " << text;
      return std::unexpected(Error{"Error 1064 (42000): You have an error in your SQL syntax"});
    }
    if (auto missing = MissingTable(station, table)) return std::unexpected(*missing);
    world_.lateCheckOf.insert(datasource_);
    StationPrints prints;
    // Wall clock and Unix time differ by less than a day.
    for (std::int64_t t = std::max(FirstRowAtOrAfter(*from - kDay), world_.ledger.FirstRow()); t < *to + kDay;
         t += kRowStep) {
      if (world_.ledger.At(std::string(station), t).LandsAt(t) > world_.clock.Highest()) continue;
      const std::string row_text = world_.precision.Text(std::string(station), t);
      const std::int64_t wall = *WallSecondsOfText(row_text);
      if (wall >= *from && wall < *to) prints.Add(row_text);
    }
    if (world_.calm) world_.lateChecks.push_back({std::string(station), *from, *to, world_.clock.Highest()});
    return std::make_unique<SimPrintRows>(std::move(prints));
  }

  // A late-rows run reads only buckets whose rows in the table differ from
  // the rows websrv delivered in them, as its state keeps them.
  void CheckOnlyChangedBuckets(const std::string& station, const std::vector<std::int64_t>& times) {
    if (!world_.stationState || !world_.fail) return;
    const std::optional<StationState> st = world_.stationState(station);
    StationPrints table;
    for (std::int64_t t : times) table.Add(world_.precision.Text(station, t));
    for (const auto& [bucket, print] : table.buckets) {
      const BucketPrint kept = st && st->prints.buckets.contains(bucket) ? st->prints.buckets.at(bucket) : BucketPrint{};
      if (kept == print) {
        world_.fail("(b) a late-rows run sent " + station + "'s bucket " + WallText(bucket) +
                    " again, whose rows are those it delivered");
      }
    }
  }

  World& world_;
  std::string datasource_;
};

class SimDatabase final : public SiteDatabases {
 public:
  explicit SimDatabase(World& world) : world_(world) {}
  std::expected<std::unique_ptr<SiteConnection>, Error> Open(const std::string& datasource) const override {
    if (!world_.Op(50ms)) return std::unexpected(Error{kCannotConnect});
    auto mood = world_.weather.db.find(datasource);
    if (mood != world_.weather.db.end() && mood->second == DbMood::kDown && world_.Hit()) {
      return std::unexpected(Error{kCannotConnect});
    }
    return std::make_unique<SimConnection>(world_, datasource);
  }

 private:
  World& world_;
};

// ---------------------------------------------------------------------------
// The data platform: takes the rows of a batch into the ledger, unless the
// weather says otherwise.
class SimPlatform final : public DataPlatform {
 public:
  explicit SimPlatform(World& world) : world_(world) {}
  std::string UploadUrl() const override { return "https://platform.sim/get_data/batch_add_data_by_outside"; }

  std::expected<AccessToken, Error> GetAccessToken() const override {
    const bool slow = world_.weather.platform == PlatformMood::kSlow && world_.Hit();
    const Clock::Duration cost = slow ? Clock::Duration(std::chrono::seconds(world_.Uniform(60, 120))) : 300ms;
    const std::string url = "POST https://platform.sim/common_api/api_access_token/get_access_token: ";
    if (!world_.Op(cost)) return std::unexpected(Error{url + "Failed to connect to platform.sim port 443: Connection refused"});
    if (world_.weather.platform == PlatformMood::kTokenFails && world_.Hit()) {
      return std::unexpected(Error{url + "Operation timed out after 120000 milliseconds with 0 bytes received"});
    }
    AccessToken token;
    token.token = "sim-token";
    token.response.status = 200;
    return token;
  }

  std::expected<SubmitResult, Error> SubmitBatch(std::string_view, std::string_view, std::string_view,
                                                 std::string_view batch) const override {
    const std::string url = "POST " + UploadUrl() + ": ";
    const bool slow = world_.weather.platform == PlatformMood::kSlow && world_.Hit();
    const Clock::Duration cost = slow ? Clock::Duration(std::chrono::seconds(world_.Uniform(120, 1800))) : 500ms;
    const bool was_dead = world_.dead;
    if (!world_.Op(cost)) {
      // Killed during the upload: half the time the platform had the batch
      // already, and the answer died with the process.
      if (!was_dead && world_.Chance(0.5)) Receive(batch, kAnswerLost);
      return std::unexpected(Error{url + "Failed to connect to platform.sim port 443: Connection refused"});
    }
    const bool hit = world_.Hit();
    auto status = [](long s) {
      SubmitResult r;
      r.response.status = s;
      return r;
    };
    switch (hit ? world_.weather.platform : PlatformMood::kFine) {
      case PlatformMood::k5xx: return status(world_.Chance(0.5) ? 502 : 503);
      case PlatformMood::k400: {
        for (const auto& [station, t] : RowsOfBatch(batch)) world_.ledger.At(station, t).flags |= kRefused;
        SubmitResult r = status(400);
        r.op = "fail";
        r.message = "invalid data";
        return r;
      }
      case PlatformMood::k408: return status(408);
      case PlatformMood::k429: return status(429);
      case PlatformMood::kLostAnswer:
        Receive(batch, kAnswerLost);
        return std::unexpected(Error{url + "Operation timed out after 1800000 milliseconds with 0 bytes received"});
      default: break;
    }
    Receive(batch, 0);
    SubmitResult r = status(200);
    r.op = "success";
    return r;
  }

 private:
  void Receive(std::string_view batch, std::uint16_t flags) const {
    const auto rows = RowsOfBatch(batch);
    if (world_.note) {
      // Per station the span of rows taken, for the event list.
      std::map<std::string, std::pair<std::int64_t, std::int64_t>> spans;
      for (const auto& [station, t] : rows) {
        auto [it, added] = spans.try_emplace(station, t, t);
        it->second.first = std::min(it->second.first, t);
        it->second.second = std::max(it->second.second, t);
      }
      std::string text = flags & kAnswerLost ? "platform took (answer lost):" : "platform took:";
      for (const auto& [station, span] : spans) {
        text += " " + station + " " + LocalDateTimeText(span.first).substr(5, 11) + ".." +
                LocalDateTimeText(span.second).substr(5, 11);
      }
      world_.note(std::move(text));
    }
    std::map<std::string, std::int64_t> first;
    for (const auto& [station, t] : rows) {
      auto [it, added] = first.try_emplace(station, t);
      it->second = std::min(it->second, t);
    }
    std::set<std::string> beyond_gap;
    for (const auto& [station, t] : first) {
      auto covered = world_.coverage ? world_.coverage(station) : std::nullopt;
      if (covered && FirstRowAtOrAfter(*covered) < t) beyond_gap.insert(station);
    }
    for (const auto& [station, t] : rows) {
      world_.ledger.At(station, t).flags |= flags | (beyond_gap.contains(station) ? kBeyondGap : 0);
      world_.ledger.Receive(station, t);
    }
  }

  World& world_;
};

// ---------------------------------------------------------------------------
// The sites the simulation draws its site tables from. Station codes are
// unique over all sites, so the ledger keys rows by station code.
struct SitePool {
  const char* datasource;
  const char* platformDatabase;
  std::vector<std::string> stations;
};
const std::vector<SitePool>& Pools() {
  static const std::vector<SitePool> pools = {
      {"pellagrove", "ARDproject", {"JY03", "JY05", "JY06", "JY08"}},
      {"quinmere", "QMproject", {"QM01", "QM02", "QM04"}},
      {"ostbrook", "OBproject", {"OB11", "OB12", "OB13"}},
  };
  return pools;
}

// What the simulation knows about a station beyond the state file.
struct StationTrack {
  std::optional<std::int64_t> start;   // its first coverage start, while the state knows it
  std::int64_t checkedUntil = 0;       // rows before this were found delivered
  std::optional<std::int64_t> lastPass;  // the moment of the last pass whose list held it
  std::optional<std::int64_t> checkedBeforeAhead;  // checkedUntil when the clock ran ahead
};

class Simulation {
 public:
  Simulation(std::uint64_t seed, std::string dir)
      : seed_(seed),
        dir_(std::move(dir)),
        world_(seed, StartTime(seed), dir_ + "/websrv.state.json"),
        database_(world_),
        platform_(world_) {
    world_.note = [this](std::string text) { Note(std::move(text)); };
    world_.fail = [this](std::string text) { Fail(std::move(text)); };
    world_.stationState = [this](const std::string& station) -> std::optional<StationState> {
      if (!service_) return std::nullopt;
      const DeliveryState state = service_->deliverer().State();
      for (const auto& [key, st] : state.stations()) {
        if (key.station == station) return st;
      }
      return std::nullopt;
    };
    world_.coverage = [this](const std::string& station) -> std::optional<std::int64_t> {
      if (!service_) return std::nullopt;
      for (const auto& [key, covered] : service_->deliverer().Coverage()) {
        if (key.station == station) return covered;
      }
      return std::nullopt;
    };
  }

  // Runs the seed; the first broken invariant, or none.
  std::optional<std::string> Run() {
    const std::int64_t start = world_.clock.Seconds();
    const std::int64_t end = start + kSimDays * kDay;
    sites_ = DrawSites();
    DrawPrecisions();
    next_weather_ = start;
    next_clock_step_ = start + world_.Uniform(kDay, 5 * kDay);
    next_restart_ = start + world_.Uniform(2 * kDay, 8 * kDay);
    Start();
    while (!failure_ && world_.clock.TrueSeconds() < end) Step(/*calm=*/false);
    // The calm tail: no faults, no kills, no steps; two scheduled passes and
    // the retries between them.
    if (!failure_ && world_.clock.Ahead()) ComeBack();
    world_.weather = Weather{};
    world_.killAt.reset();
    world_.calm = true;
    next_weather_ = next_clock_step_ = next_restart_ = next_return_ = std::numeric_limits<std::int64_t>::max();
    for (int passes = 0; !failure_ && passes < 2;) passes += Step(/*calm=*/true) ? 1 : 0;
    if (!failure_) CheckEverythingDueArrived();
    if (!failure_) CheckLateRowsArrived();
    service_.reset();
    return failure_;
  }

 private:
  static std::int64_t StartTime(std::uint64_t seed) {
    // Some moment of 2025, a different one per seed.
    Rng r(seed ^ 0x5eed);
    return 1735689600 + std::uniform_int_distribution<std::int64_t>(0, 364 * kDay)(r);
  }

  std::vector<SiteRow> DrawSites() {
    std::vector<SiteRow> sites;
    const int n = static_cast<int>(world_.Uniform(2, 3));
    for (int i = 0; i < n; ++i) {
      const SitePool& pool = Pools()[i];
      SiteRow site;
      site.datasource = pool.datasource;
      site.platformDatabase = pool.platformDatabase;
      site.platformHost = "sim";
      for (const auto& s : pool.stations) {
        if (site.scheduledStations.size() < 3 && world_.Chance(0.7)) site.scheduledStations.push_back(s);
      }
      if (site.scheduledStations.empty()) site.scheduledStations.push_back(pool.stations[0]);
      site.startupStations = site.scheduledStations;
      sites.push_back(std::move(site));
    }
    return sites;
  }

  // Which stations keep fractions of a second in their time column.
  void DrawPrecisions() {
    for (const auto& pool : Pools()) {
      for (const auto& s : pool.stations) {
        const std::int64_t kind = world_.Uniform(0, 3);
        world_.precision.digits[s] = kind == 1 ? 3 : kind == 2 ? 6 : 0;
      }
    }
  }

  // At a restart the operator may have added or removed a station.
  void MaybeChangeSites() {
    if (!world_.Chance(0.3)) return;
    const size_t i = static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(sites_.size()) - 1));
    SiteRow& site = sites_[i];
    const SitePool& pool = Pools()[i];
    const std::string& s = pool.stations[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(pool.stations.size()) - 1))];
    auto& list = site.scheduledStations;
    auto it = std::find(list.begin(), list.end(), s);
    if (it != list.end() && list.size() > 1) {
      list.erase(it);
      Note("station " + s + " removed from " + site.datasource);
    } else if (it == list.end()) {
      list.push_back(s);
      Note("station " + s + " added to " + site.datasource);
    }
    site.startupStations = list;
  }

  // A new process: the state file as it is, then the start-up pass.
  void Start() {
    const Clock::TimePoint now = world_.clock.Now();
    ServiceConfig config;
    config.sites = sites_;
    config.delivery =
        DeliverySettings{.catchUpHours = kCatchUpHours, .stateFile = world_.stateFile, .lateHours = kLateHours};
    service_ = std::make_unique<Service>(
        world_.clock, std::move(config), LoadStateOrSetAside(world_.stateFile, now),
        ServicePeers{.platform = &platform_, .databases = &database_, .print = [](std::string_view) {}, .retryThreads = false});
    next_pass_ = *NextServicePass(Secs(now));
    Note("start-up pass at " + LocalDateTimeText(Secs(now)));
    RanPass(Secs(now), /*scheduled=*/false);
    world_.SetStepNow(Secs(now));
    world_.offGrid = true;
    service_->StartupPass();
    world_.offGrid = false;
    AfterStep(/*pass=*/true);
  }

  // Notes which stations a pass at `moment` is meant to deliver.
  void RanPass(std::int64_t moment, bool scheduled) {
    last_pass_stations_.clear();

    for (const auto& site : sites_) {
      for (const auto& s : scheduled ? site.scheduledStations : site.startupStations) {
        tracks_[s].lastPass = moment;
        last_pass_stations_.insert(s);
      }
    }
  }

  // One event: the earliest of the next pass, retry, weather change, clock
  // step or restart. True when it was a scheduled pass.
  bool Step(bool calm) {
    // Retries are due at fractions of seconds (their offsets count from the
    // end of a run): the clock goes to that exact moment.
    const Clock::TimePoint never = Clock::TimePoint::max();
    const Clock::TimePoint retry = service_->deliverer().NextRetryDue().value_or(never);
    auto at = [&](std::int64_t s) { return s == std::numeric_limits<std::int64_t>::max() ? never : At(s); };
    const Clock::TimePoint t = std::min(
        {at(next_pass_), retry, at(next_weather_), at(next_clock_step_), at(next_restart_), at(next_return_)});
    if (t > world_.clock.Now()) world_.clock.Elapse(t - world_.clock.Now());
    if (!calm && !world_.killAt && world_.Chance(0.04)) world_.killAt = world_.ops + world_.Uniform(1, 40);
    if (t == at(next_return_)) {
      ComeBack();
      return false;
    } else if (t == at(next_weather_)) {
      ChangeWeather();
      next_weather_ = world_.clock.Seconds() + world_.Uniform(1 * kHour, 8 * kHour);
    } else if (t == at(next_clock_step_)) {
      StepClock();
      next_clock_step_ = world_.clock.Seconds() + world_.Uniform(kDay, 5 * kDay);
      return false;
    } else if (t == at(next_restart_)) {
      next_restart_ = world_.clock.Seconds() + world_.Uniform(2 * kDay, 8 * kDay);
      Restart(/*killed=*/false);
      return false;
    } else if (t == at(next_pass_)) {
      // A pass that fires late (the previous step took long) runs at the
      // clock's now, as the scheduler would run it.
      const std::int64_t moment = std::max(next_pass_, world_.clock.Seconds());
      Note("scheduled pass at " + LocalDateTimeText(moment));
      RanPass(moment, /*scheduled=*/true);
      world_.SetStepNow(moment);
      world_.offGrid = moment != next_pass_;
      service_->ScheduledPass(At(moment));
      world_.offGrid = false;
      next_pass_ = *NextServicePass(next_pass_);
      if (next_pass_ <= world_.clock.Seconds()) next_pass_ = *NextServicePass(world_.clock.Seconds());
      AfterStep(/*pass=*/true);
      return true;
    } else {
      Note("retries at " + LocalDateTimeText(world_.clock.Seconds()));
      world_.SetStepNow(world_.clock.Seconds());
      service_->RunDueRetries(world_.clock.Now());
    }
    AfterStep(/*pass=*/false);
    return false;
  }

  void ChangeWeather() {
    MaybeCutOffAStation();
    Weather w;
    if (world_.Chance(0.4)) {
      Note("weather: calm");
      world_.weather = w;
      return;
    }
    w.chance = world_.Chance(0.5) ? 1.0 : 0.5;
    std::string text = "weather (chance " + std::to_string(w.chance) + "):";
    for (const auto& site : sites_) {
      const auto mood = static_cast<DbMood>(world_.Uniform(0, 4));
      w.db[site.datasource] = world_.Chance(0.5) ? DbMood::kFine : mood;
      const SitePool* pool = nullptr;
      for (const auto& p : Pools()) pool = p.datasource == site.datasource ? &p : pool;
      w.missing[site.datasource] =
          pool->stations[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(pool->stations.size()) - 1))];
      text += " " + site.datasource + " db " + std::to_string(static_cast<int>(w.db[site.datasource]));
    }
    w.platform = static_cast<PlatformMood>(world_.Uniform(0, 7));
    text += ", platform " + std::to_string(static_cast<int>(w.platform));
    world_.weather = std::move(w);
    Note(text);
  }

  // The machine's clock runs ahead of the stations, by hours or by a year,
  // for a while: passes and retries run on it, and the stations write their
  // rows at the true time. It comes back later (ComeBack).
  void RunAhead() {
    const std::int64_t by = world_.Chance(0.5) ? world_.Uniform(6 * kHour, 3 * kDay) : world_.Uniform(30, 400) * kDay;
    ahead_since_ = world_.clock.Highest();
    for (auto& [station, track] : tracks_) track.checkedBeforeAhead = track.checkedUntil;
    world_.clock.RunAhead(by);
    Note("clock runs ahead by " + std::to_string(by) + " s, to " + LocalDateTimeText(world_.clock.Seconds()));
    next_return_ = world_.clock.Seconds() + world_.Uniform(10 * 60, 2 * kDay);
    next_pass_ = *NextServicePass(world_.clock.Seconds());
    // The other events were planned on the clock before: they follow it.
    next_weather_ = world_.clock.Seconds() + world_.Uniform(0, 2 * kHour);
    next_restart_ = world_.clock.Seconds() + world_.Uniform(kHour, 2 * kDay);
  }

  // The earliest moment up to which a station's rows certainly reached the
  // platform, as websrv's state has them (the clock's now when none is known).
  std::int64_t CertainlyDelivered() {
    std::int64_t earliest = world_.clock.Seconds();
    if (!service_) return earliest;
    const DeliveryState state = service_->deliverer().State();
    for (const auto& [key, st] : state.stations()) {
      if (st.certainUntil) earliest = std::min(earliest, *st.certainUntil);
    }
    return earliest;
  }

  // The clock comes back to the true time, and the platform or a database
  // fails for a while just then: the window that follows must stay owed.
  void ComeBack() {
    highest_shown_ = std::max(highest_shown_, world_.clock.Seconds());
    world_.clock.ComeBack();
    next_return_ = std::numeric_limits<std::int64_t>::max();
    Note("clock back to " + LocalDateTimeText(world_.clock.Seconds()));
    // What the clock ahead claimed is checked again from where it stood.
    for (auto& [station, track] : tracks_) {
      if (track.checkedBeforeAhead) track.checkedUntil = std::min(track.checkedUntil, *track.checkedBeforeAhead);
      track.checkedBeforeAhead.reset();
    }
    // Rows of the true time before the clock ran ahead are read again from
    // where delivery certainly reached.
    for (const auto& pool : Pools()) {
      for (const auto& s : pool.stations) {
        const std::int64_t from = std::min(ahead_since_ - 13 * kHour, CertainlyDelivered());
        for (std::int64_t t = FirstRowAtOrAfter(from); t <= world_.clock.Highest(); t += kRowStep) {
          world_.ledger.At(s, t).flags |= kSteppedBack;
        }
      }
    }
    next_pass_ = *NextServicePass(world_.clock.Seconds());
    next_clock_step_ = world_.clock.Seconds() + world_.Uniform(kDay, 5 * kDay);
    next_restart_ = world_.clock.Seconds() + world_.Uniform(2 * kDay, 8 * kDay);
    if (world_.calm) return;
    Weather w;
    w.chance = 1.0;
    if (world_.Chance(0.5)) {
      w.platform = PlatformMood::k5xx;
    } else {
      for (const auto& site : sites_) w.db[site.datasource] = DbMood::kDown;
    }
    world_.weather = std::move(w);
    next_weather_ = world_.clock.Seconds() + world_.Uniform(1 * kHour, 8 * kHour);
    Note(std::string("weather: ") + (world_.weather.platform == PlatformMood::k5xx ? "platform 5xx" : "databases down"));
  }

  // The wall clock is stepped forward or back by up to three hours. Rows
  // written after the new now are read again by later windows: they may
  // reach the platform more often.
  void StepClock() {
    if (!world_.clock.Ahead() && world_.Chance(0.25)) return RunAhead();
    std::int64_t by = world_.Uniform(60, 3 * kHour) * (world_.Chance(0.5) ? -1 : 1);
    const std::int64_t before = world_.clock.Seconds();
    world_.clock.Step(by);
    Note("clock stepped by " + std::to_string(by) + " s to " + LocalDateTimeText(world_.clock.Seconds()));
    if (by < 0) {
      // A pass whose moment comes again runs again, its whole window with it.
      std::int64_t from = before + by;
      if (auto again = NextServicePass(before + by); again && *again <= before) from = *again - 12 * kHour;
      // Delivery goes back to just after the last row the platform took.
      from = std::min(from, CertainlyDelivered());
      for (const auto& pool : Pools()) {
        for (const auto& s : pool.stations) {
          for (std::int64_t t = FirstRowAtOrAfter(from); t <= world_.clock.Highest(); t += kRowStep) {
            world_.ledger.At(s, t).flags |= kSteppedBack;
          }
        }
      }
    }
    // The scheduler plans again from the new wall-clock time.
    next_pass_ = *NextServicePass(world_.clock.Seconds());
  }

  // The process ends (killed: the state file goes back to what it was at
  // the kill) and starts again after a while, maybe with another site table.
  void Restart(bool killed) {
    if (killed) {
      service_.reset();  // its last writes happened after the kill: undone below
      std::error_code ec;
      if (world_.killedState) {
        std::ofstream out(world_.stateFile, std::ios::binary | std::ios::trunc);
        out << *world_.killedState;
      } else {
        std::filesystem::remove(world_.stateFile, ec);
      }
      world_.dead = false;
      world_.killedState.reset();
      Note("killed; state file as at the kill");
    } else {
      if (world_.Chance(0.5)) {
        service_->Shutdown();
        Note("SIGTERM");
      } else {
        service_->Stop();
        Note("stopped");
      }
      service_.reset();
    }
    CheckStateFile(/*pass=*/false);
    const std::int64_t down = world_.Uniform(0, killed ? 30 * kHour : 6 * kHour);
    world_.clock.Elapse(std::chrono::seconds(down));
    MaybeChangeSites();
    Start();
  }

  void AfterStep(bool pass) {
    // (e) Every pass and retry ends after a bounded number of operations:
    // catch-up over catchUpHours in 12-hour slices for every site is far
    // below this.
    const std::int64_t ops = world_.ops - step_ops_;
    step_ops_ = world_.ops;
    if (ops > kMaxOpsPerStep) {
      return Fail("(e) one pass or retry made " + std::to_string(ops) + " operations (database and platform)");
    }
    if (world_.dead) {
      Restart(/*killed=*/true);
      return;
    }
    CheckStateFile(pass);
    if (failure_) return;
    CheckNoRowTooOften();
    if (failure_) return;
    CheckStatusIsTruth();
  }

  // A station is cut off from its database server for 1 to 24 hours from
  // some moment ahead: its rows of that stretch land in one burst 5 minutes
  // to 40 hours after it ends, some beyond lateHours (kLateHours).
  void MaybeCutOffAStation() {
    if (!world_.Chance(0.35)) return;
    const SitePool& pool = Pools()[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(Pools().size()) - 1))];
    const std::string& station =
        pool.stations[static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(pool.stations.size()) - 1))];
    const std::int64_t from = FirstRowAtOrAfter(world_.clock.Highest() + 1 + world_.Uniform(0, 12 * kHour));
    const std::int64_t until = from + world_.Uniform(1 * kHour, 24 * kHour);
    const std::int64_t lands = until + world_.Uniform(5 * 60, 40 * kHour);
    for (std::int64_t t = from; t < until; t += kRowStep) world_.ledger.At(station, t).landAt = lands;
    Note("station " + station + " cut off from " + LocalDateTimeText(from) + " to " + LocalDateTimeText(until) +
         ", its rows land at " + LocalDateTimeText(lands));
  }

  // --- the invariants ------------------------------------------------------

  // (d) The state file is standard JSON and websrv never moves a coverage
  // past now (a pass sets one that a clock step back left ahead back to
  // now). Then (a): the state never lies about what arrived.
  void CheckStateFile(bool pass) {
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
      const std::int64_t bound = std::max(prev ? prev->coveredUntil : 0, now);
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
  bool MayBeMissing(const std::string& station, std::int64_t t) {
    if (t < world_.ledger.FirstRow()) return true;
    // Not written yet: the clock runs ahead of the stations.
    if (t > world_.clock.Highest()) return true;
    if (world_.ledger.At(station, t).flags & (kRefused | kMissedByRead)) return true;
    // A pass on a clock that ran ahead gives up what is older than
    // catchUpHours by that clock, and says so: those rows stay given up.
    return t < std::max(world_.clock.Seconds(), highest_shown_) - kCatchUpHours * kHour;
  }

  // (a) For each listed station every row from its first coverage start to
  // coveredUntil reached the platform, unless it may be missing.
  void CheckStateTellsTruth(const DeliveryState& state) {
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
  void CheckNoRowTooOften() {
    for (const auto& [station, t] : world_.ledger.TakeOften()) {
      const RowRecord& r = world_.ledger.At(station, t);
      if (r.flags & (kAnswerLost | kSteppedBack | kBrokenRead | kBeyondGap | kAtRunNow | kReadAhead | kOffGridWindow |
                     kLateResend)) {
        continue;
      }
      return Fail("(b) the row of " + station + " at " + LocalDateTimeText(t) + " reached the platform " +
                  std::to_string(r.received) + " times (flags " + std::to_string(r.flags) + ")");
    }
  }

  // (c) The status is the truth, and its three outputs agree: the view,
  // STATUS=, the metrics and -status (computed from the file alone).
  void CheckStatusIsTruth() {
    ServiceStatus& status = service_->status();
    const DeliveryStatusView view = status.View();
    const std::string line = status.Line();
    const std::string metrics = status.Metrics();
    // -status reads the file that CheckStateFile has just read.
    const DeliveryStatusView offline =
        ComputeDeliveryStatus(prev_state_, sites_, kCatchUpHours, view.now, ServicePassSchedule());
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
        if (o.owed != d.owed || o.late != d.late) {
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
  void CheckEverythingDueArrived() {
    for (const auto& site : sites_) {
      for (const auto& station : site.scheduledStations) {
        const StationTrack& track = tracks_[station];
        if (!track.start || !track.lastPass) continue;
        const std::int64_t from = std::max(*track.start, *track.lastPass - kCatchUpHours * kHour);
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
  void CheckLateRowsArrived() {
    for (const auto& c : world_.lateChecks) {
      auto& rows = world_.ledger.Stations()[c.station];
      for (size_t i = 0; i < rows.size(); ++i) {
        const RowRecord& r = rows[i];
        const std::int64_t t = world_.ledger.FirstRow() + static_cast<std::int64_t>(i) * kRowStep;
        if (!(r.flags & kMissedByRead) || r.received > 0 || (r.flags & kRefused) || r.LandsAt(t) > c.at) continue;
        const std::int64_t wall = *WallSecondsOfText(LocalDateTimeText(t));
        if (wall < c.from || wall >= c.to) continue;
        return Fail("(a) the row of " + c.station + " at " + LocalDateTimeText(t) + " landed late at " +
                    LocalDateTimeText(r.LandsAt(t)) + ", the late-rows check at " + LocalDateTimeText(c.at) +
                    " looked at it, but it never reached the platform");
      }
    }
  }

  // --- reporting -----------------------------------------------------------

  void Note(std::string text) {
    if (verbose_) std::fprintf(stderr, "%s %s\n", LocalDateTimeText(world_.clock.Seconds()).c_str(), text.c_str());
    notes_.push_back(LocalDateTimeText(world_.clock.Seconds()) + " " + std::move(text));
    if (notes_.size() > 40) notes_.pop_front();
  }

  void Fail(std::string text) {
    if (failure_) return;
    std::string out = "seed " + std::to_string(seed_) + ": " + text + "\nlast events:\n";
    for (const auto& n : notes_) out += "  " + n + "\n";
    out += "state file:\n";
    std::ifstream in(world_.stateFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out += bytes.str();
    out += "\nreplay: WEBSRV_SIM_SEED=" + std::to_string(seed_) + " build/tests/delivery_sim_tests";
    failure_ = std::move(out);
  }

  const std::uint64_t seed_;
  const std::string dir_;
  World world_;
  SimDatabase database_;
  SimPlatform platform_;
  std::vector<SiteRow> sites_;
  std::unique_ptr<Service> service_;
  std::int64_t next_pass_ = 0, next_weather_ = 0, next_clock_step_ = 0, next_restart_ = 0;
  std::int64_t next_return_ = std::numeric_limits<std::int64_t>::max();  // the clock that ran ahead comes back
  std::int64_t ahead_since_ = 0;  // the stations' time when the clock ran ahead
  std::int64_t highest_shown_ = 0;  // the latest moment the clock has shown, ahead or not
  std::map<std::string, StationTrack> tracks_;
  std::int64_t step_ops_ = 0;  // world_.ops when the step began
  std::set<std::string> last_pass_stations_;
  DeliveryState prev_state_;
  std::string prev_text_;  // the state file's text that prev_state_ was read from
  bool checked_once_ = false;
  std::deque<std::string> notes_;
  std::optional<std::string> failure_;
  const bool verbose_ = std::getenv("WEBSRV_SIM_VERBOSE") != nullptr;  // every event on standard error
};

// The directory of the state files: tmpfs when there is one, so that the
// state's fsync costs nothing.
std::string ScratchDir() {
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ::testing::TempDir();
  return base + "/websrv-sim-" + std::to_string(::getpid());
}

std::optional<std::uint64_t> EnvNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// The log and the run's standard output go nowhere: a month of passes
// writes a lot, and the invariants read the ledger, not the log.
class DeliverySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_, 0);
    stdlog::SetOutput(null_);
    dir_ = ScratchDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    stdlog::SetOutput(2);
    ::close(null_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int null_ = -1;
  std::string dir_;
};

// The zone of a seed: odd seeds run in UTC, even ones in Shanghai (UTC+8,
// so that local texts and Unix times differ).
const char* ZoneOf(std::uint64_t seed) { return seed % 2 ? "UTC" : "Asia/Shanghai"; }

TEST_F(DeliverySimTest, SeedsKeepTheInvariants) {
  std::vector<std::uint64_t> seeds;
  if (auto one = EnvNumber("WEBSRV_SIM_SEED")) {
    seeds.push_back(*one);
  } else {
    const std::uint64_t first = EnvNumber("WEBSRV_SIM_FIRST").value_or(1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::uint64_t kSeeds = 20;  // a seed takes several seconds under a sanitizer
#else
    constexpr std::uint64_t kSeeds = 50;
#endif
    const std::uint64_t n = EnvNumber("WEBSRV_SIM_SEEDS").value_or(kSeeds);
    for (std::uint64_t s = first; s < first + n; ++s) seeds.push_back(s);
  }
  int failed = 0;
  const bool progress = std::getenv("WEBSRV_SIM_PROGRESS") != nullptr;  // long runs: a line every 100 seeds
  for (std::uint64_t seed : seeds) {
    testing::PinnedTimeZone tz(ZoneOf(seed));
    const std::string dir = dir_ + "/" + std::to_string(seed);
    std::filesystem::create_directories(dir);
    auto failure = Simulation(seed, dir).Run();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (failure) {
      ADD_FAILURE() << *failure << " (TZ=" << ZoneOf(seed) << ")";
      if (++failed >= 3) break;  // the first few tell enough
    }
    if (progress && seed % 100 == 0) std::fprintf(stderr, "seeds up to %llu done\n", static_cast<unsigned long long>(seed));
  }
}

}  // namespace
}  // namespace websrv
