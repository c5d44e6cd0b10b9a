// The site transfer job.
#include "websrv/transmission.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "MyProj/PrjDBUtils/proj.daoHelper.h"
#include "MyProj/wrapper/supervalue.h"
#include "websrv/batch_text.h"
#include "db-utils/DBConn.h"
#include "db-utils/sqlValues.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/clock.h"

namespace websrv {
namespace {

constexpr std::string_view kQueryTemplate =
    "select time, RoverE as e, RoverN as n, RoverU as u from $table$ where time>='$sta_time$' and "
    "time<='$end_time$'";
static_assert(kQueryTemplate.size() == 111);

TransmissionEnv& SharedTransmissionEnv() {
  static TransmissionEnv env;
  return env;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void SetTransmissionEnv(const TransmissionEnv& env) { SharedTransmissionEnv() = env; }

std::string MakeQueryText(std::string_view station, std::string_view start, std::string_view end) {
  std::string text(kQueryTemplate);
  ReplaceAll(text, "$table$", std::string(station) + "_24h_pro");
  ReplaceAll(text, "$sta_time$", start);
  ReplaceAll(text, "$end_time$", end);
  return text;
}

std::string LocalDateTimeText(std::int64_t unix_seconds) {
  // The C library's local time is the process's local zone (TZ, else /etc/localtime).
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void PrintLine(std::string_view text) {
  static std::mutex mu;
  std::scoped_lock lock(mu);
  WriteAll(STDOUT_FILENO, {text, "\n"});
}

void Transmission(const std::string& datasourceId, const std::vector<std::string>& stations,
                  const std::string& dataBase, const std::string& dataHost) {
  Transmission(SharedTransmissionEnv(), datasourceId, stations, dataBase, dataHost);
}

namespace {

// The records of one station: its rows as the server sends them, each one
// turned into records while the next ones arrive, so that no station's rows
// are held whole. A query that fails, or breaks off, is reported; the records
// of the rows that did arrive stay in the batch.
void AddStationRecords(DBConn& conn, const std::string& station, const std::string& query, BatchText& batch,
                       std::int64_t& millis) {
  auto cursor = conn.Query(query);
  if (!cursor) {
    stdlog::Output("mistake:" + cursor.error().message);
    return;
  }
  const std::vector<std::string>& columns = cursor->Columns();
  // Per column: the "time" column, or the record name <station>-<column>.
  std::vector<std::string> names;
  std::vector<char> is_time;
  for (const auto& column : columns) {
    is_time.push_back(column == "time");
    names.push_back(station + "-" + column);
  }
  std::vector<SqlValue> row;
  while (cursor->Next()) {
    if (auto read = ReadRowValues(*cursor, row); !read) {
      stdlog::Output("mistake:" + read.error().message);
      return;
    }
    for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
      if (is_time[i]) {
        millis = UnixMillisWrapping(row[i].AsDateTime(ZeroTime()));
        continue;
      }
      SuperValue record = batch.NewRecord();
      record.SetKeyValues({"sjbh", names[i]});
      record.SetKeyValues({"time", static_cast<long long>(millis)});
      record.SetKeyValues({"f1", row[i].AsString("")});
      record.SetKeyValues({"f2", "0"});
    }
  }
  if (cursor->Err()) stdlog::Output("mistake:" + cursor->Err()->message);
}

// Prints a line on a thread of its own when it is large, else at once.
class BackgroundPrint {
 public:
  explicit BackgroundPrint(std::string_view line) {
    if (line.size() >= kLarge) {
      try {
        thread_ = std::thread([line] { PrintLine(line); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: print it here.
      }
    }
    PrintLine(line);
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

void RunSite(const TransmissionEnv& env, const std::string& datasourceId, const std::vector<std::string>& stations,
             const std::string& dataBase, const std::string& dataHost) {
  // The helper is declared first so that it is released last: the database
  // connection stays open during both web requests and is closed after the
  // responses are gone.
  std::unique_ptr<DAOHelper> helper = NewDAOHelper(datasourceId);
  struct CloseAtEnd {
    DAOHelper& helper;
    ~CloseAtEnd() { (void)helper.Close(); }
  } close_at_end{*helper};

  if (auto prepared = helper->PrepareDBConn(); !prepared) {
    stdlog::Output("mistake:" + prepared.error().message);
    return;
  }

  const Clock& clock = env.clock ? *env.clock : RealClock();
  const std::string start = LocalDateTimeText(UnixSeconds(clock.Now()) - 12 * 3600);
  const std::string end = LocalDateTimeText(UnixSeconds(clock.Now()) + 3600);

  BatchText batch;
  std::int64_t millis = 0;
  for (const auto& station : stations) {
    const std::string query = MakeQueryText(station, start, end);
    PrintLine(query);
    AddStationRecords(*helper->Conn, station, query, batch, millis);
  }
  const std::string_view batch_text = batch.Finish();
  // Hundreds of megabytes take a while to reach standard output; they are
  // written while the token is fetched and the batch is sent, and all of
  // them are out before anything else of this run is written.
  BackgroundPrint printed(batch_text);

  const DataPlatformClient& platform = *env.platform;
  auto token = platform.GetAccessToken();
  if (!token) {
    printed.Wait();
    stdlog::Output("mistake:" + token.error().message);
    return;
  }
  auto submitted = platform.SubmitBatch(token->token, dataBase, dataHost, batch_text);
  printed.Wait();
  if (!submitted) {
    stdlog::Output("mistake:" + submitted.error().message);
    return;
  }
  stdlog::Output("op:" + submitted->op);
  stdlog::Output("message:" + submitted->message);
  stdlog::OutputParts({"Submitted data:", batch_text});
}

}  // namespace

void Transmission(const TransmissionEnv& env, const std::string& datasourceId,
                  const std::vector<std::string>& stations, const std::string& dataBase,
                  const std::string& dataHost) {
  RunSite(env, datasourceId, stations, dataBase, dataHost);
  // A large batch leaves hundreds of megabytes of freed heap behind; give it
  // back now rather than hold it idle until the next pass.
  malloc_trim(0);
}

}  // namespace websrv
