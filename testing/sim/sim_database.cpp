// The simulated site databases: see sim_database.h.
#include "testing/sim/sim_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils_time.h"
#include "websrv/run/late_rows.h"

namespace websrv::sim {
namespace {

using namespace std::chrono_literals;

// The rows a station's query read, in time order; `break_error` ends them
// when the query broke off.
class SimRows final : public StationRows {
 public:
  // A row of `times` whose second flag is set is the second copy of its time.
  SimRows(std::vector<std::pair<std::int64_t, bool>> times, std::optional<std::string> break_error,
          const TimePrecision& precision, std::string station)
      : times_(std::move(times)), break_(std::move(break_error)), precision_(precision), station_(std::move(station)) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next(std::vector<SqlValue>& row) override {
    if (next_ >= times_.size()) {
      err_ = break_;
      return false;
    }
    const auto [t, copy] = times_[next_++];
    row.assign({SqlValue{ZonedTime{t, precision_.Nanos(station_, t), LocalZone()}},
                SqlValue{SqlBytes{copy ? kCopyValue : "1.5"}},
                SqlValue{SqlBytes{"-0.25"}}, SqlValue{SqlBytes{"0"}}});
    text_ = precision_.Text(station_, t);
    return true;
  }
  std::optional<std::string> Err() const override { return err_; }
  std::string_view Text(std::size_t i) const override { return i == 0 ? std::string_view(text_) : std::string_view(); }

 private:
  const std::vector<std::string> columns_ = {"time", "e", "n", "u"};
  std::vector<std::pair<std::int64_t, bool>> times_;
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
  // Without digests: the columns b and n of the sweep's counts.
  explicit SimPrintRows(StationPrints prints, bool digests = true)
      : prints_(std::move(prints)), it_(prints_.buckets.begin()) {
    if (!digests) columns_.pop_back();
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next(std::vector<SqlValue>& row) override {
    if (it_ == prints_.buckets.end()) return false;
    row.assign({SqlValue{SqlBytes{std::to_string(it_->first)}}, SqlValue{SqlBytes{std::to_string(it_->second.count)}},
                SqlValue{SqlBytes{std::to_string(it_->second.digest)}}});
    row.resize(columns_.size());
    ++it_;
    return true;
  }
  std::optional<std::string> Err() const override { return std::nullopt; }

 private:
  std::vector<std::string> columns_ = {"b", "n", "d"};
  StationPrints prints_;
  std::map<std::int64_t, BucketPrint>::const_iterator it_;
};

// The one row of the sweep's count.
class SimCountRow final : public StationRows {
 public:
  explicit SimCountRow(std::vector<SqlValue> row) : row_(std::move(row)) {
    for (size_t i = 0; i < row_.size(); ++i) columns_.push_back("c" + std::to_string(i));
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next(std::vector<SqlValue>& row) override {
    if (done_) return false;
    done_ = true;
    row = row_;
    return true;
  }
  std::optional<std::string> Err() const override { return std::nullopt; }

 private:
  std::vector<std::string> columns_;
  std::vector<SqlValue> row_;
  bool done_ = false;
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
    // The second copies that have landed go with their rows.
    std::vector<std::pair<std::int64_t, bool>> rows;
    for (std::int64_t t : times) {
      rows.emplace_back(t, false);
      const std::int64_t copy_at = world_.CopyAt(code, t);
      if (copy_at == 0) continue;
      if (copy_at <= world_.clock.Highest()) {
        rows.emplace_back(t, true);
      } else {
        world_.ledger.At(code, t).flags |= kCopyMissedByRead;
      }
    }
    if (late_run) CheckOnlyChangedBuckets(code, rows);
    const bool off_grid_window = world_.offGrid && to->first - from->first == 13 * kHour;
    for (std::int64_t t : times) {
      RowRecord& r = world_.ledger.At(code, t);
      if (t > world_.stepNow) r.flags |= kReadAhead;
      if (off_grid_window) r.flags |= kOffGridWindow;
    }
    std::optional<std::string> broken;
    if (mood != w.db.end() && mood->second == DbMood::kBreaking && world_.Hit()) {
      rows.resize(static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(rows.size()))));
      broken = kLostConnection;
      for (const auto& [t, copy] : rows) world_.ledger.At(code, t).flags |= kBrokenRead;
    } else if (mood != w.db.end() && mood->second == DbMood::kDripping && world_.Hit()) {
      // The rows come so slowly that the query's deadline ends it: the rows
      // that came before it are sent, the station's part is not delivered.
      world_.clock.Elapse(kQueryTimeout);
      rows.resize(static_cast<size_t>(world_.Uniform(0, static_cast<std::int64_t>(rows.size()))));
      broken = kQueryTookTooLong;
      for (const auto& [t, copy] : rows) world_.ledger.At(code, t).flags |= kBrokenRead;
    }
    return std::make_unique<SimRows>(std::move(rows), std::move(broken), world_.precision, code);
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

  // The ranges "time>='A' and time<'B'" of a late-rows query (wall clock),
  // in the order of the text; none when one cannot be read.
  static std::optional<std::vector<PrintRange>> Ranges(std::string_view text) {
    std::vector<PrintRange> ranges;
    for (size_t at = text.find("time>='"); at != std::string_view::npos; at = text.find("time>='", at + 1)) {
      const size_t to_at = text.find("' and time<'", at);
      if (to_at == std::string_view::npos || to_at != at + 7 + 19) return std::nullopt;
      const auto from = WallSecondsOfText(text.substr(at + 7, 19));
      const auto to = WallSecondsOfText(text.substr(to_at + 12, 19));
      if (!from || !to) return std::nullopt;
      ranges.push_back({*from, *to});
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
  }

  // The prints of the rows of `station` that have landed, over `ranges`.
  StationPrints LandedPrints(const std::string& station, const std::vector<PrintRange>& ranges) {
    StationPrints prints;
    std::int64_t lo = ranges.front().from, hi = ranges.front().until;
    for (const PrintRange& r : ranges) lo = std::min(lo, r.from), hi = std::max(hi, r.until);
    // Wall clock and Unix time differ by less than a day.
    for (std::int64_t t = std::max(FirstRowAtOrAfter(lo - kDay), world_.ledger.FirstRow()); t < hi + kDay;
         t += kRowStep) {
      if (world_.ledger.At(station, t).LandsAt(t) > world_.clock.Highest()) continue;
      const std::string row_text = world_.precision.Text(station, t);
      const std::int64_t wall = *WallSecondsOfText(row_text);
      const std::int64_t copy_at = world_.CopyAt(station, t);
      for (const PrintRange& r : ranges) {
        if (wall >= r.from && wall < r.until) {
          prints.Add(row_text);
          if (copy_at != 0 && copy_at <= world_.clock.Highest()) prints.Add(row_text);
          break;
        }
      }
    }
    return prints;
  }

  // The server's bucket prints over the ranges of the query (wall clock), of
  // the rows that have landed; or, for the daily sweep, their count over its
  // range and their counts per bucket.
  std::expected<std::unique_ptr<StationRows>, Error> Prints(std::string_view station, const std::string& table,
                                                            std::string_view text) {
    const bool total = text.find("select count(*) as n from") != std::string_view::npos;
    const bool counts = !total && text.find("crc32") == std::string_view::npos;
    const auto ranges = Ranges(text);
    if (text.find(" from " + table + " ") == std::string_view::npos || !ranges) {
      ADD_FAILURE() << "unexpected aggregate text: " << text;
      return std::unexpected(Error{"Error 1064 (42000): You have an error in your SQL syntax"});
    }
    if (auto missing = MissingTable(station, table)) return std::unexpected(*missing);
    world_.lateCheckOf.insert(datasource_);
    const std::string code(station);
    if (total) {
      // The sweep looks at every bucket of its range: a late row changes
      // the count there.
      std::int64_t n = 0;
      for (const auto& [bucket, p] : LandedPrints(code, *ranges).buckets) n += p.count;
      if (world_.calm) world_.lateChecks.push_back({code, ranges->front().from, ranges->front().until, world_.clock.Highest()});
      return std::make_unique<SimCountRow>(std::vector<SqlValue>{SqlValue{SqlBytes{std::to_string(n)}}});
    }
    if (counts) return std::make_unique<SimPrintRows>(LandedPrints(code, *ranges), /*digests=*/false);
    if (world_.calm) {
      for (const PrintRange& r : *ranges) world_.lateChecks.push_back({code, r.from, r.until, world_.clock.Highest()});
    }
    return std::make_unique<SimPrintRows>(LandedPrints(code, *ranges));
  }

  // A late-rows run reads only buckets whose rows in the table differ from
  // the rows websrv delivered in them, as its state keeps them.
  void CheckOnlyChangedBuckets(const std::string& station, const std::vector<std::pair<std::int64_t, bool>>& rows) {
    if (!world_.stationState || !world_.fail) return;
    const std::optional<StationState> st = world_.stationState(station);
    StationPrints table;
    for (const auto& [t, copy] : rows) table.Add(world_.precision.Text(station, t));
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

}  // namespace

std::expected<std::unique_ptr<SiteConnection>, Error> SimDatabase::Open(const std::string& datasource) const {
  if (!world_.Op(50ms)) return std::unexpected(Error{kCannotConnect});
  auto mood = world_.weather.db.find(datasource);
  if (mood != world_.weather.db.end() && mood->second == DbMood::kDown && world_.Hit()) {
    return std::unexpected(Error{kCannotConnect});
  }
  return std::make_unique<SimConnection>(world_, datasource);
}

}  // namespace websrv::sim
