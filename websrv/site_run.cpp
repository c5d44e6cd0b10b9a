// One site run, returned as a value.
#include "websrv/site_run.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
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

// Reads one station's rows as the server sends them. Each row is turned into
// records while the next ones arrive (unless `batch` is null: a dry run), so
// no station's rows are held whole. A query that fails or breaks off keeps
// the records of the rows that did arrive.
void ReadStation(SiteConnection& conn, StationOutcome& out, BatchText* batch, std::int64_t& millis) {
  auto cursor = conn.Query(out.station, out.query);
  if (!cursor) {
    out.error = cursor.error().message;
    return;
  }
  StationRows& rows = **cursor;
  const std::vector<std::string>& columns = rows.Columns();
  // Per column: the "time" column, or the record name <station>-<column>.
  std::vector<std::string> names;
  std::vector<char> is_time;
  for (const auto& column : columns) {
    is_time.push_back(column == "time");
    names.push_back(out.station + "-" + column);
  }
  const ZonedTime zero = ZeroTime();
  std::vector<SqlValue> row;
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
      SuperValue record = batch->NewRecord();
      record.SetKeyValues({"sjbh", names[i]});
      record.SetKeyValues({"time", static_cast<long long>(millis)});
      record.SetKeyValues({"f1", row[i].AsString("")});
      record.SetKeyValues({"f2", "0"});
    }
  }
  if (auto err = rows.Err()) out.error = std::move(*err);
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
    return std::make_unique<CursorRows>(std::move(*cursor), std::move(refused));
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

// Prints a line on a thread of its own when it is large, else at once.
class BackgroundPrint {
 public:
  BackgroundPrint(const LineSink& print, std::string_view line, bool wanted = true) {
    if (!wanted) return;
    if (line.size() >= kLarge) {
      try {
        thread_ = std::thread([&print, line] { print(line); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: print it here.
      }
    }
    print(line);
  }
  BackgroundPrint(const BackgroundPrint&) = delete;
  BackgroundPrint& operator=(const BackgroundPrint&) = delete;
  ~BackgroundPrint() { Wait(); }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kLarge = 1 << 20;
  std::thread thread_;
};

// The web requests of a run, after the batch is made.
void TokenAndUpload(const DataPlatform& platform, std::string_view batch_text, SiteRunResult& r) {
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
  auto submitted = platform.SubmitBatch(token->token, r.platformDatabase, r.platformHost, batch_text);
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

std::string_view SiteRunResult::batchText() const { return batch ? batch->Finish() : std::string_view(); }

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
    if (!message.empty()) p += ", message \"" + stdlog::Escape(message) + "\"";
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

void PrintLine(std::string_view text) {
  static std::mutex mu;
  std::scoped_lock lock(mu);
  WriteAll(STDOUT_FILENO, {text, "\n"});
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
    if (!env.dryRun) r.batch = std::make_shared<BatchText>();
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
      const std::string_view batch_text = r.batch->Finish();
      r.records = static_cast<std::int64_t>(r.batch->records());
      r.batchBytes = batch_text.size();
      // Hundreds of megabytes take a while to reach standard output; they
      // are written while the token is fetched and the batch is sent, and
      // all of them are out before the run returns.
      BackgroundPrint printed(print, env.batchSummary ? std::string_view() : batch_text, !env.batchSummary);
      if (env.platform != nullptr) {
        TokenAndUpload(*env.platform, batch_text, r);
        r.uploadUrl = env.platform->UploadUrl();
        r.tokenUrl = env.platform->TokenUrl();
      } else {
        r.token.made = true;
        r.token.error = "no data platform is configured";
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
      const std::string end = w.endText.empty() ? LocalDateTimeText(w.to) : w.endText;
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
