// One site run, returned as a value.
#include "websrv/run/site_run.h"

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
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/run/batch_text.h"
#include "websrv/run/query_window.h"
#include "websrv/schedule/clock.h"
#include "websrv/run/spool.h"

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
SiteRunResult RunStations(const SiteRunEnv& env, const SiteRow& site, bool skip_empty,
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
      auto batch = BatchText::Create(env.spoolDir, env.Files());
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
  return RunStations(env, site, /*skip_empty=*/false, [&](SiteRunResult& r) {
    r.now = now;
    const auto [from, to] = WindowAt(UnixSeconds(now));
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
  return RunStations(env, site, /*skip_empty=*/true, [&](SiteRunResult& r) {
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
