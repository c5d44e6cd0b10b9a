// One site run as a value: it reads the last twelve hours (and the coming
// hour) of every station of one site, turns each measured value into a
// record of one batch, prints each query and the batch on standard output,
// asks the data platform for a token and uploads the batch. What came of it
// (per station, per request, the batch) is returned; the log lines of the
// service, websrv-check's verdict and the tests all read that value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db-utils/sqlValues.h"
#include "utils/error.h"
#include "utils/file_env.h"
#include "websrv/run/late_rows.h"
#include "websrv/run/registry_databases.h"
#include "websrv/run/site_databases.h"
#include "websrv/run/sites.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {

class BatchText;
class Clock;
class DataPlatform;
struct StationOutcome;

// Writes one line (the text and a line end) of a run's standard output.
using LineSink = std::function<void(std::string_view line)>;

// What a run takes from the outside world. The pointees must outlive the run.
struct SiteRunEnv {
  const Clock* clock = nullptr;                  // for RunSite without a now; null: the system clock
  const DataPlatform* platform = nullptr;        // null only for a dry run
  const SiteDatabases* databases = nullptr;      // null: RegistryDatabases()
  LineSink print = nullptr;                      // standard output; empty: PrintLine
  // A dry run reads the rows and counts them but builds no batch, prints no
  // batch and makes no web request.
  bool dryRun = false;
  // For large sites (log.batch "summary"): the batch is not printed on
  // standard output, and the log says "Submitted data:" with the record and
  // byte counts in place of the batch.
  bool batchSummary = false;
  // Where a run's batch is spooled while it is made and sent (an unnamed
  // file, gone when the run ends); empty: the working directory.
  std::string spoolDir = {};
  // Through which the spools are made and written, and the delivery state
  // is saved; null: RealFileEnv().
  FileEnv* files = nullptr;
  // Which rows of a station's query are counted into its bucket prints
  // (StationOutcome::prints), given the site, the station's planned outcome
  // and the run's now (Unix seconds); empty or none: no prints. A window
  // that names its own range (StationWindow::prints) keeps that.
  std::function<std::optional<PrintRange>(const SiteRow&, const StationOutcome&, std::int64_t now)> printRange =
      nullptr;

  // `files`, or the system's.
  FileEnv& Files() const { return files != nullptr ? *files : RealFileEnv(); }
};

// What one station's query came to. (Every member has an initializer, so
// that tests may name only the members they need.)
struct StationOutcome {
  std::string station = {};
  std::string query = {};                            // the query text, as printed
  std::int64_t from = 0;                             // the window read, Unix seconds (both ends included)
  std::int64_t to = 0;
  std::int64_t rows = 0;                             // rows delivered, also those before a break
  std::int64_t nulls = 0;                            // NULL measured values (sent with "f1" empty)
  std::int64_t unreadableTimes = 0;                  // rows whose "time" cannot be read (sent as 0001-01-01)
  std::optional<std::int64_t> first = std::nullopt;  // earliest readable row time, Unix seconds
  std::optional<std::int64_t> last = std::nullopt;   // latest readable row time, Unix seconds
  std::optional<std::string> error = std::nullopt;   // the query failed or broke off: the client's message
  // The prints of the rows read whose wall-clock time lies in printRange
  // (SiteRunEnv::printRange); none asked: no range, no prints.
  std::optional<PrintRange> printRange = std::nullopt;
  StationPrints prints = {};

  bool ok() const { return !error; }
};

// What one web request came to.
struct RequestOutcome {
  bool made = false;                                    // the request was attempted
  long status = 0;                                      // HTTP status; 0 without an answer
  std::optional<std::string> error = std::nullopt;      // no answer, or refused before sending (the run ends)
  std::optional<std::string> readError = std::nullopt;  // the answer broke off or was too large (the run goes on)
  std::chrono::milliseconds took = {};
  // The answer's Retry-After (429 and 503), in seconds.
  std::optional<std::int64_t> retryAfterSeconds = std::nullopt;

  bool answered2xx() const { return !error && status >= 200 && status <= 299; }
};

struct SiteRunResult {
  std::string site = {};  // data source id
  std::string platformDatabase = {};
  std::string platformHost = {};
  bool dryRun = false;
  bool batchSummary = false;  // SiteRunEnv::batchSummary
  std::optional<std::string> openError = std::nullopt;  // the database could not be opened; nothing else happened
  // The batch's spool file could not be made or written (a full disk, a
  // directory websrv may not write): nothing was sent.
  std::optional<std::string> spoolError = std::nullopt;

  std::chrono::system_clock::time_point now = {};  // when the window was computed
  std::string windowStart = {};                    // local "YYYY-MM-DD hh:mm:ss" texts
  std::string windowEnd = {};
  std::vector<StationOutcome> stations = {};

  bool skippedEmpty = false;   // a catch-up or retry run that read no row and sent nothing
  std::int64_t records = 0;    // records in the batch
  std::size_t batchBytes = 0;  // bytes of the batch text

  RequestOutcome token = {};
  bool tokenReceived = false;  // a non-empty, usable token came back
  RequestOutcome upload = {};
  std::string uploadUrl = {};
  std::string tokenUrl = {};
  std::string op = {};  // of the upload's answer, as the platform gave them
  std::string message = {};

  std::chrono::milliseconds readTook = {};  // opening and the queries
  std::chrono::milliseconds took = {};      // the whole run

  // The batch text, as printed and uploaded, read back from its spool; ""
  // once dropped or when none was made.
  std::string batchText() const;
  // Closes the batch's spool file, which frees its room on disk.
  void DropBatch();

  // Every station's query succeeded to its end.
  bool AllStationsRead() const;
  // The upload was made and answered with a 2xx status.
  bool Uploaded() const { return upload.answered2xx(); }
  // The site's data arrived: opened, every query whole, upload answered 2xx
  // (or nothing to send).
  bool Delivered() const {
    return !openError && !spoolError && AllStationsRead() && (Uploaded() || skippedEmpty);
  }
  // Whether station `i`'s rows reached the platform in this run.
  bool StationDelivered(size_t i) const {
    return !openError && !spoolError && stations[i].ok() && (Uploaded() || skippedEmpty);
  }
  // Why the site's data did not (all) arrive, one text per reason, worst
  // first; empty when Delivered(). Texts from outside are escaped.
  std::vector<std::string> Problems() const;

  std::shared_ptr<BatchText> batch = {};  // shared so that the result stays copyable
};

// Makes one run for `site` with `stations` (the start-up or scheduled list)
// over the window from now - 12 h to now + 1 h, `now` being the moment the
// pass decided on (read once; the run never reads the clock for its window).
// Runs on the caller's thread; never throws for what a peer does.
SiteRunResult RunSite(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations,
                      std::chrono::system_clock::time_point now);
// As above with the now of env.clock, read once.
SiteRunResult RunSite(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations);

// The rows of one station that a catch-up or retry run reads: from `from`
// to `to`, Unix seconds, both ends included, `to` to the last fraction of its
// second (the query's end is "… hh:mm:ss.999999"), so that a window that
// ends at second s meets the next one, which begins at s + 1, exactly.
struct StationWindow {
  std::string station;
  std::int64_t from = 0;
  std::int64_t to = 0;
  // When set, the query's bounds as they stand, in place of the local texts
  // of from and to (the rows of whole buckets, by wall clock, fractions of
  // the last second included).
  std::string startText = {};
  std::string endText = {};
  // The rows to print, when the window names them itself.
  std::optional<PrintRange> prints = std::nullopt;
};

// A run over the given windows (catch-up and retry runs), each station's
// query reading its own window; `now` is the run's present. A run that read
// no row sends nothing: no batch line, no token, no upload (skippedEmpty).
SiteRunResult RunSiteWindows(const SiteRunEnv& env, const SiteRow& site, std::span<const StationWindow> windows,
                             std::chrono::system_clock::time_point now);

// The query text of one station for the window [start, end] (local
// "YYYY-MM-DD hh:mm:ss" texts).
std::string MakeQueryText(std::string_view station, std::string_view start, std::string_view end);

// Writes `text` and a line end to standard output in one go, so that lines of
// overlapping runs never mix, and without buffering: the process never ends
// by itself, so buffered output would never show.
void PrintLine(std::string_view text);
// As PrintLine, for a line whose text is the first `size` bytes of the file
// `fd` (a batch's spool), copied without passing through memory.
void PrintFileLine(int fd, std::size_t size);

}  // namespace websrv
