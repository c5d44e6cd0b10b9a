// One site run, returned as a value.
#include "websrv/site_run.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "MyProj/PrjDBUtils/proj.daoHelper.h"
#include "MyProj/wrapper/supervalue.h"
#include "db-utils/DBConn.h"
#include "db-utils/sqlValues.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/batch_text.h"
#include "websrv/clock.h"
#include "websrv/spool.h"

namespace websrv {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kQueryTemplate =
    "select time, RoverE as e, RoverN as n, RoverU as u from $table$ where time>='$sta_time$' and "
    "time<='$end_time$'";
static_assert(kQueryTemplate.size() == 111);

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::milliseconds Since(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
}

// The text of a measured value, as AsString("") gives it, without a copy
// where the value's own bytes are that text.
std::string_view ValueText(const SqlValue& v, std::string& scratch) {
  if (const auto* bytes = std::get_if<SqlBytes>(&v.value); bytes && bytes->data.size() != 1) return bytes->data;
  scratch = v.AsString("");
  return scratch;
}

// Reads one station's rows as the server sends them. Each row is turned into
// records while the next ones arrive (unless `batch` is null: a dry run), so
// no station's rows are held whole. A query that fails or breaks off keeps
// the records of the rows that did arrive.
// The station's query error as the log and the state say it: a deadline
// that passed names the station's table, which the client's text does not.
std::string StationError(const StationOutcome& out, std::string message) {
  if (!message.starts_with("the query took longer than queryTimeout (")) return message;
  return out.station + "_24h_pro: " + message + "; the rows read before it are not counted as delivered";
}

void ReadStation(SiteConnection& conn, StationOutcome& out, BatchText* batch, std::int64_t& millis) {
  auto cursor = conn.Query(out.station, out.query);
  if (!cursor) {
    out.error = StationError(out, cursor.error().message);
    return;
  }
  StationRows& rows = **cursor;
  const std::vector<std::string>& columns = rows.Columns();
  // Per column: the "time" column, or the start of the records of
  // <station>-<column>.
  std::vector<BatchText::Column> starts;
  std::vector<char> is_time;
  for (const auto& column : columns) {
    is_time.push_back(column == "time");
    starts.push_back(BatchText::RecordStart(out.station + "-" + column));
  }
  const ZonedTime zero = ZeroTime();
  std::vector<SqlValue> row;
  std::string scratch;
  while (rows.Next(row)) {
    ++out.rows;
    for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
      if (is_time[i]) {
        if (out.printRange) {
          // Printed from the server's own text, as the server's aggregate prints it.
          const std::string_view text = rows.Text(i);
          const auto wall = WallSecondsOfText(text);
          if (wall && *wall >= out.printRange->from && *wall < out.printRange->until) {
            out.prints.Add(*wall, text);
          } else if (text.empty() && !std::holds_alternative<std::monostate>(row[i].value)) {
            // A source that does not give its texts: nothing is printed.
            out.printRange.reset();
            out.prints = {};
          }
        }
        const ZonedTime t = row[i].AsDateTime(zero);
        millis = UnixMillisWrapping(t);
        if (t == zero) {
          ++out.unreadableTimes;
        } else {
          if (!out.first || t.seconds < *out.first) out.first = t.seconds;
          if (!out.last || t.seconds > *out.last) out.last = t.seconds;
        }
        continue;
      }
      if (std::holds_alternative<std::monostate>(row[i].value)) ++out.nulls;
      if (batch == nullptr) continue;
      batch->AddRecord(starts[i], millis, ValueText(row[i], scratch));
    }
  }
  if (auto err = rows.Err()) out.error = StationError(out, std::move(*err));
}

// "UTC+08:00" of an offset in seconds.
std::string OffsetText(std::int64_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -offset : offset;
  char buf[32];
  std::snprintf(buf, sizeof buf, "UTC%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                static_cast<long long>(a / 60 % 60));
  return buf;
}

// A cursor of the registry's database.
class CursorRows final : public StationRows {
 public:
  explicit CursorRows(Cursor cursor, std::optional<std::string> refused = std::nullopt)
      : cursor_(std::move(cursor)), refused_(std::move(refused)) {}
  const std::vector<std::string>& Columns() const override { return cursor_.Columns(); }
  bool Next(std::vector<SqlValue>& row) override {
    if (refused_ || error_) return false;
    if (!cursor_.Next()) return false;
    if (auto read = ReadRowValues(cursor_, row); !read) {
      error_ = read.error().message;
      return false;
    }
    return true;
  }
  std::optional<std::string> Err() const override {
    if (refused_) return refused_;
    if (error_) return error_;
    if (cursor_.Err()) return cursor_.Err()->message;
    return std::nullopt;
  }
  std::string_view Text(std::size_t i) const override { return cursor_.Text(i); }

 private:
  Cursor cursor_;
  std::optional<std::string> refused_;
  std::optional<std::string> error_;
};

// A station's rows read ahead on a thread of their own: the server's rows
// are fetched and their values taken apart there, while the run's thread
// turns the rows before them into records, so that the server never waits
// for the records to be written. Rows pass in blocks through a few buffers
// that go round, so memory stays the same whatever the rows.
class PrefetchRows final : public StationRows {
 public:
  explicit PrefetchRows(std::unique_ptr<StationRows> inner) : inner_(std::move(inner)), columns_(inner_->Columns()) {
    for (auto& b : blocks_) free_.push_back(&b);
    try {
      thread_ = std::thread([this] { Fetch(); });
    } catch (const std::system_error&) {
      direct_ = true;  // no thread to be had: read on the run's thread
    }
  }
  PrefetchRows(const PrefetchRows&) = delete;
  PrefetchRows& operator=(const PrefetchRows&) = delete;
  ~PrefetchRows() override {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  bool Next(std::vector<SqlValue>& row) override {
    if (direct_) return inner_->Next(row);
    if (current_ == nullptr || pos_ == current_->count) {
      std::unique_lock lock(mu_);
      if (current_ != nullptr) {
        free_.push_back(current_);
        current_ = nullptr;
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return !full_.empty() || done_; });
      if (full_.empty()) return false;
      current_ = full_.front();
      full_.pop_front();
      pos_ = 0;
    }
    // The row's storage goes back and forth between the block and the
    // caller, so no value is copied.
    std::swap(row, current_->rows[pos_]);
    last_ = &row;
    row_ = pos_++;
    return true;
  }

  std::optional<std::string> Err() const override {
    if (direct_) return inner_->Err();
    std::scoped_lock lock(mu_);
    return error_;
  }

  std::string_view Text(std::size_t i) const override {
    if (direct_) return inner_->Text(i);
    if (current_ == nullptr || last_ == nullptr || i >= last_->size()) return {};
    // A value's bytes are the server's text; other values (a parsed time)
    // had theirs kept beside them.
    if (const auto* bytes = std::get_if<SqlBytes>(&(*last_)[i].value)) return bytes->data;
    return current_->texts[row_ * columns_.size() + i];
  }

 private:
  static constexpr std::size_t kRows = 1024;
  static constexpr std::size_t kBlocks = 4;
  struct Block {
    std::vector<std::vector<SqlValue>> rows = std::vector<std::vector<SqlValue>>(kRows);
    std::vector<std::string> texts;  // kRows x columns, for values that are not bytes
    std::size_t count = 0;
  };

  void Fetch() {
    const std::size_t n = columns_.size();
    while (true) {
      Block* b = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !free_.empty() || stop_; });
        if (stop_) break;
        b = free_.back();
        free_.pop_back();
      }
      b->count = 0;
      b->texts.resize(kRows * n);
      bool more = true;
      while (b->count < kRows) {
        std::vector<SqlValue>& r = b->rows[b->count];
        if (!inner_->Next(r)) {
          more = false;
          break;
        }
        for (std::size_t i = 0; i < r.size() && i < n; ++i) {
          if (!std::holds_alternative<SqlBytes>(r[i].value)) b->texts[b->count * n + i].assign(inner_->Text(i));
        }
        ++b->count;
      }
      std::scoped_lock lock(mu_);
      if (b->count > 0) {
        full_.push_back(b);
      } else {
        free_.push_back(b);
      }
      cv_.notify_all();
      if (!more) break;
    }
    std::scoped_lock lock(mu_);
    error_ = inner_->Err();
    done_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<StationRows> inner_;  // used by the fetching thread alone, unless direct_
  const std::vector<std::string> columns_;
  bool direct_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<Block, kBlocks> blocks_;
  std::vector<Block*> free_;  // guarded by mu_
  std::deque<Block*> full_;   // guarded by mu_; in the order read
  bool done_ = false;         // guarded by mu_: no more blocks will come
  bool stop_ = false;         // guarded by mu_
  std::optional<std::string> error_;  // guarded by mu_

  // The run's thread alone:
  Block* current_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t row_ = 0;
  const std::vector<SqlValue>* last_ = nullptr;
  std::thread thread_;  // last: starts once everything above stands
};

// One run's connection to a registered data source.
class RegistryConnection final : public SiteConnection {
 public:
  explicit RegistryConnection(std::unique_ptr<DAOHelper> helper) : helper_(std::move(helper)) {}
  ~RegistryConnection() override { (void)helper_->Close(); }

  std::expected<std::unique_ptr<StationRows>, Error> Query(std::string_view station, std::string_view text) override {
    auto cursor = helper_->Conn->Query(text);
    if (!cursor) return std::unexpected(cursor.error());
    std::optional<std::string> refused;
    const auto& columns = cursor->Columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == "time" && cursor->ColumnIsTimestamp(i)) refused = TimestampProblem(station);
    }
    return std::make_unique<PrefetchRows>(std::make_unique<CursorRows>(std::move(*cursor), std::move(refused)));
  }

 private:
  // Why a TIMESTAMP time column cannot be read as it stands, or none. The
  // server writes it in the session's zone; the rows are read in websrv's.
  std::optional<std::string> TimestampProblem(std::string_view station) {
    const std::int64_t now = UnixSeconds(std::chrono::system_clock::now());
    if (!session_offset_) {
      // The result of the station's query still streams on its own server
      // connection; the handle gives this one another.
      RowList r = helper_->Conn->GetRowListWithColumns("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())");
      std::int64_t offset = 0;
      const std::string text = r.error || r.rows.empty() || r.rows[0].empty() ? "" : r.rows[0][0].AsString("");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
      if (r.error || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::string(station) + "_24h_pro: the time column is a TIMESTAMP and the session's time zone cannot be "
                                      "asked (" + (r.error ? r.error->message : std::string("no answer")) +
               "): its rows are not sent";
      }
      // The server rounds to whole seconds of its own clock.
      session_offset_ = (offset + (offset >= 0 ? 30 : -30)) / 60 * 60;
    }
    const std::int64_t local = ZoneAt(now, LocalZone()).offset;
    if (*session_offset_ == local) return std::nullopt;
    return std::string(station) + "_24h_pro: the time column is a TIMESTAMP, which the server gives in its session "
                                  "time zone (" + OffsetText(*session_offset_) + "), not in websrv's local zone (" +
           OffsetText(local) + "): its rows are not sent; set time_zone= in the data source's connection string "
                               "to websrv's zone (see README, \"A TIMESTAMP \"time\" column\")";
  }

  std::unique_ptr<DAOHelper> helper_;
  std::optional<std::int64_t> session_offset_;
};

class Registry final : public SiteDatabases {
 public:
  std::expected<std::unique_ptr<SiteConnection>, Error> Open(const std::string& datasource) const override {
    std::unique_ptr<DAOHelper> helper = NewDAOHelper(datasource);
    if (auto prepared = helper->PrepareDBConn(); !prepared) return std::unexpected(prepared.error());
    return std::make_unique<RegistryConnection>(std::move(helper));
  }
};

// Prints the finished batch text on standard output, a line of its own, on
// a thread of its own when it is large (it is written while the token is
// fetched and the batch is sent); all of it is out once this is gone.
class BackgroundPrint {
 public:
  BackgroundPrint(const SiteRunEnv& env, const BatchText& batch) : env_(env), batch_(batch) {
    if (batch.size() >= kLarge) {
      try {
        thread_ = std::thread([this] { Print(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: print it here.
      }
    }
    Print();
  }
  BackgroundPrint(const BackgroundPrint&) = delete;
  BackgroundPrint& operator=(const BackgroundPrint&) = delete;
  ~BackgroundPrint() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Print() {
    if (!env_.print) {
      PrintFileLine(batch_.spool().fd(), batch_.size());
      return;
    }
    // A caller's own sink takes lines: the text is read back for it.
    auto text = batch_.Text();
    env_.print(text ? *text : std::string());
  }

  static constexpr std::size_t kLarge = 1 << 20;
  const SiteRunEnv& env_;
  const BatchText& batch_;
  std::thread thread_;
};

// The web requests of a run, after the batch is made.
void TokenAndUpload(const DataPlatform& platform, const BatchFiles& batch, SiteRunResult& r) {
  auto started = Steady::now();
  r.token.made = true;
  auto token = platform.GetAccessToken();
  r.token.took = Since(started);
  if (!token) {
    r.token.error = token.error().message;
    return;
  }
  r.token.status = token->response.status;
  r.token.readError = token->response.readError;
  if (!token->plain) {
    // An object or array where the token should be: it cannot go into a
    // header, as the platform would not have meant it either.
    r.token.error = "invalid access token";
    return;
  }
  r.tokenReceived = !token->token.empty();

  started = Steady::now();
  r.upload.made = true;
  auto submitted = platform.SubmitBatchFile(token->token, r.platformDatabase, r.platformHost, batch);
  r.upload.took = Since(started);
  if (!submitted) {
    r.upload.error = submitted.error().message;
    return;
  }
  r.upload.status = submitted->response.status;
  r.upload.readError = submitted->response.readError;
  r.upload.retryAfterSeconds = submitted->response.retryAfterSeconds;
  r.op = std::move(submitted->op);
  r.message = std::move(submitted->message);
}

}  // namespace

const SiteDatabases& RegistryDatabases() {
  static const Registry registry;
  return registry;
}

std::string SiteRunResult::batchText() const {
  if (!batch) return {};
  auto text = batch->Text();
  return text ? std::move(*text) : std::string();
}

void SiteRunResult::DropBatch() { batch.reset(); }

bool SiteRunResult::AllStationsRead() const {
  for (const auto& s : stations) {
    if (!s.ok()) return false;
  }
  return true;
}

std::vector<std::string> SiteRunResult::Problems() const {
  std::vector<std::string> problems;
  if (openError) {
    problems.push_back("database: " + stdlog::Escape(*openError));
    return problems;
  }
  for (const auto& s : stations) {
    if (s.error) problems.push_back("station " + s.station + ": query failed: " + stdlog::Escape(*s.error));
  }
  if (spoolError) {
    problems.push_back("batch not sent: " + stdlog::Escape(*spoolError));
    return problems;
  }
  if (dryRun) return problems;
  if (token.error) {
    problems.push_back("access token: " + stdlog::Escape(*token.error));
    return problems;
  }
  if (!upload.made) return problems;
  if (upload.error) {
    problems.push_back("upload: " + stdlog::Escape(*upload.error));
  } else if (!upload.answered2xx()) {
    std::string p = "upload refused: HTTP " + std::to_string(upload.status);
    if (!message.empty()) p += ", message \"" + stdlog::EscapeCapped(message) + "\"";
    if (!tokenReceived) p += " (the token request gave no token, HTTP " + std::to_string(token.status) + ")";
    problems.push_back(std::move(p));
  }
  return problems;
}

std::string MakeQueryText(std::string_view station, std::string_view start, std::string_view end) {
  std::string text(kQueryTemplate);
  ReplaceAll(text, "$table$", std::string(station) + "_24h_pro");
  ReplaceAll(text, "$sta_time$", start);
  ReplaceAll(text, "$end_time$", end);
  return text;
}

std::string LocalDateTimeText(std::int64_t unix_seconds) {
  // The process's one local zone, as the rows and the schedule read it.
  return FormatDateTime(unix_seconds, LocalZone());
}

namespace {

std::mutex& PrintMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void PrintLine(std::string_view text) {
  std::scoped_lock lock(PrintMutex());
  WriteAll(STDOUT_FILENO, {text, "\n"});
}

void PrintFileLine(int fd, std::size_t size) {
  std::scoped_lock lock(PrintMutex());
  // A failed write to standard output is ignored, as for every line.
  (void)CopyFileBytes(fd, 0, size, STDOUT_FILENO);
  WriteAll(STDOUT_FILENO, {"\n"});
}

namespace {

// The common road of a run. `plan` is called once the database is open: it
// sets the run's now and fills each station's name, window and query text.
SiteRunResult Run(const SiteRunEnv& env, const SiteRow& site, bool skip_empty,
                  const std::function<void(SiteRunResult&)>& plan) {
  const auto started = Steady::now();
  SiteRunResult r;
  r.site = site.datasource;
  r.platformDatabase = site.platformDatabase;
  r.platformHost = site.platformHost;
  r.dryRun = env.dryRun;
  r.batchSummary = env.batchSummary;
  const LineSink print = env.print ? env.print : LineSink(PrintLine);
  {
    // The connection is opened first so that it goes last: it stays open
    // during both web requests and is closed after the answers are gone.
    const SiteDatabases& databases = env.databases ? *env.databases : RegistryDatabases();
    auto conn = databases.Open(site.datasource);
    if (!conn) {
      r.openError = conn.error().message;
      r.readTook = r.took = Since(started);
      return r;
    }

    plan(r);
    if (env.printRange && !env.dryRun) {
      const std::int64_t now = UnixSeconds(r.now);
      for (StationOutcome& s : r.stations) {
        if (!s.printRange) s.printRange = env.printRange(site, s, now);
      }
    }
    if (!env.dryRun) {
      auto batch = BatchText::Create(env.spoolDir);
      if (!batch) {
        // Nothing is read that could not be sent: the stations stay owed.
        r.spoolError = batch.error().message;
        r.readTook = r.took = Since(started);
        return r;
      }
      r.batch = std::move(*batch);
    }
    std::int64_t millis = 0;
    std::int64_t rows = 0;
    for (StationOutcome& s : r.stations) {
      print(s.query);
      ReadStation(**conn, s, r.batch.get(), millis);
      rows += s.rows;
    }
    r.readTook = Since(started);

    if (skip_empty && rows == 0) {
      r.skippedEmpty = true;
      r.batch.reset();
    } else if (!env.dryRun) {
      auto finished = r.batch->Finish();
      r.records = static_cast<std::int64_t>(r.batch->records());
      r.batchBytes = r.batch->size();
      if (!finished) {
        // A text cut short by a full disk is never sent.
        r.spoolError = finished.error().message;
      } else {
        std::optional<BackgroundPrint> printed;
        if (!env.batchSummary) printed.emplace(env, *r.batch);
        if (env.platform != nullptr) {
          TokenAndUpload(*env.platform, BatchFiles{r.batch->textFile(), r.batch->formFile()}, r);
          r.uploadUrl = env.platform->UploadUrl();
          r.tokenUrl = env.platform->TokenUrl();
        } else {
          r.token.made = true;
          r.token.error = "no data platform is configured";
        }
      }
    }
  }
  r.took = Since(started);
  return r;
}

}  // namespace

SiteRunResult RunSite(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations,
                      std::chrono::system_clock::time_point now) {
  return Run(env, site, /*skip_empty=*/false, [&](SiteRunResult& r) {
    r.now = now;
    const std::int64_t from = UnixSeconds(now) - 12 * 3600;
    const std::int64_t to = UnixSeconds(now) + 3600;
    r.windowStart = LocalDateTimeText(from);
    r.windowEnd = LocalDateTimeText(to);
    r.stations.reserve(stations.size());
    for (const auto& station : stations) {
      r.stations.push_back(StationOutcome{.station = station,
                                          .query = MakeQueryText(station, r.windowStart, r.windowEnd),
                                          .from = from,
                                          .to = to});
    }
  });
}

SiteRunResult RunSite(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations) {
  const Clock& clock = env.clock ? *env.clock : RealClock();
  return RunSite(env, site, stations, clock.Now());
}

SiteRunResult RunSiteWindows(const SiteRunEnv& env, const SiteRow& site, std::span<const StationWindow> windows,
                             std::chrono::system_clock::time_point now) {
  return Run(env, site, /*skip_empty=*/true, [&](SiteRunResult& r) {
    r.now = now;
    r.stations.reserve(windows.size());
    for (const auto& w : windows) {
      const std::string start = w.startText.empty() ? LocalDateTimeText(w.from) : w.startText;
      // The last second whole, to its last fraction at any precision of the
      // time column: the next window begins at the second after.
      const std::string end = w.endText.empty() ? LocalDateTimeText(w.to) + ".999999" : w.endText;
      if (r.windowStart.empty() || start < r.windowStart) r.windowStart = start;
      if (end > r.windowEnd) r.windowEnd = end;
      r.stations.push_back(
          StationOutcome{.station = w.station,
                         .query = MakeQueryText(w.station, start, end),
                         .from = w.from,
                         .to = w.to,
                         .printRange = w.prints});
    }
  });
}

}  // namespace websrv
