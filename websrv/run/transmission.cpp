// The site transfer job: a site run and its log lines.
#include "websrv/run/transmission.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>

#include "utils/stdlog.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/run/batch_text.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

void Mistake(std::string_view text) { stdlog::Output("mistake:" + stdlog::Escape(text)); }

}  // namespace

void WriteSiteRunLog(const SiteRunResult& r) {
  if (r.openError) return Mistake(*r.openError);
  for (const auto& s : r.stations) {
    if (s.error) Mistake(*s.error);
  }
  if (r.spoolError) return Mistake(*r.spoolError + "; the batch was not sent");
  if (r.dryRun) return;
  if (r.token.readError) Mistake(*r.token.readError);
  if (r.token.error) return Mistake(*r.token.error);
  // An answer outside 2xx is said with its status; the upload is still made
  // with whatever token the answer gave.
  if (r.token.made && (r.token.status < 200 || r.token.status > 299)) {
    Mistake("POST " + r.tokenUrl + ": HTTP " + std::to_string(r.token.status));
  }
  if (!r.upload.made) return;
  if (r.upload.error) return Mistake(*r.upload.error);
  if (r.upload.readError) Mistake(*r.upload.readError);
  stdlog::Output("op:" + stdlog::EscapeCapped(r.op));
  stdlog::Output("message:" + stdlog::EscapeCapped(r.message));
  if (r.Uploaded() && r.batchSummary) {
    stdlog::Output("Submitted data:" + std::to_string(r.records) + " records, " + std::to_string(r.batchBytes) +
                   " bytes");
  } else if (r.Uploaded()) {
    if (r.batch) {
      stdlog::OutputFile("Submitted data:", r.batch->spool().fd(), r.batchBytes);
    } else {
      stdlog::Output("Submitted data:");
    }
  } else {
    Mistake("POST " + r.uploadUrl + ": HTTP " + std::to_string(r.upload.status));
  }
}

namespace {

std::string Bytes(std::size_t n) {
  char buf[32];
  if (n >= 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  } else if (n >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%zu B", n);
  }
  return buf;
}

std::string SecondsText(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000);
  return buf;
}

}  // namespace

std::string RunSummary(std::string_view kind, const SiteRunResult& r, std::optional<std::int64_t> next_retry) {
  std::string out = "run:" + stdlog::Escape(r.site) + " " + std::string(kind);
  if (!r.windowStart.empty()) {
    // The end's date only when it differs from the start's.
    const std::string end =
        r.windowEnd.substr(0, 10) == r.windowStart.substr(0, 10) ? r.windowEnd.substr(11) : r.windowEnd;
    out += " " + r.windowStart + ".." + end;
  }
  out += ": ";
  if (r.Delivered()) {
    out += r.skippedEmpty ? "nothing to send" : "delivered";
  } else {
    out += "not delivered: ";
    const auto problems = r.Problems();
    for (size_t i = 0; i < problems.size(); ++i) out += (i ? ", " : "") + problems[i];
  }
  // One entry per station, though a run may read two windows of one.
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> read;  // rows, unreadable times
  for (const auto& s : r.stations) {
    if (!s.ok()) continue;
    auto it = std::find_if(read.begin(), read.end(), [&](const auto& e) { return e.first == s.station; });
    if (it == read.end()) it = read.insert(read.end(), {s.station, {0, 0}});
    it->second.first += s.rows;
    it->second.second += s.unreadableTimes;
  }
  std::string rows;
  for (const auto& [station, n] : read) {
    rows += (rows.empty() ? "" : ", ") + station + " " + std::to_string(n.first) + " rows";
    if (n.second > 0) rows += " (" + std::to_string(n.second) + " without a readable time, sent as 0001-01-01)";
  }
  if (!rows.empty()) out += "; " + rows;
  if (r.token.made) {
    out += "; " + std::to_string(r.records) + " records, " + Bytes(r.batchBytes) + "; token ";
    out += r.token.error ? std::string("no answer") : "HTTP " + std::to_string(r.token.status);
    if (r.upload.made) {
      out += ", upload ";
      out += r.upload.error ? std::string("no answer") : "HTTP " + std::to_string(r.upload.status);
    }
    out += " in " + SecondsText(r.token.took + r.upload.took);
  }
  if (next_retry) out += "; next retry " + ShortLocalTime(*next_retry, *next_retry);
  return out;
}

void WriteRunSummary(std::string_view kind, const SiteRunResult& run, std::optional<std::int64_t> next_retry,
                     std::source_location where) {
  stdlog::OutputAt(run.Delivered() ? stdlog::Priority::kInfo : stdlog::Priority::kWarning,
                   RunSummary(kind, run, next_retry), where);
}

namespace {

// Logs a finished run and frees its batch.
SiteRunResult Logged(SiteRunResult result) {
  WriteSiteRunLog(result);
  result.DropBatch();
  // A large batch leaves hundreds of megabytes of freed heap behind; give it
  // back now rather than hold it idle until the next pass.
  malloc_trim(0);
  return result;
}

}  // namespace

SiteRunResult Transmission(const SiteRunEnv& env, const std::string& datasourceId,
                           const std::vector<std::string>& stations, const std::string& dataBase,
                           const std::string& dataHost) {
  const SiteRow site{datasourceId, stations, stations, dataBase, dataHost};
  return Logged(RunSite(env, site, stations));
}

SiteRunResult Transmission(const SiteRunEnv& env, const SiteRow& site, std::span<const std::string> stations,
                           std::chrono::system_clock::time_point now) {
  return Logged(RunSite(env, site, stations, now));
}

SiteRunResult TransmissionWindows(const SiteRunEnv& env, const SiteRow& site, std::span<const StationWindow> windows,
                                  std::chrono::system_clock::time_point now) {
  return Logged(RunSiteWindows(env, site, windows, now));
}


}  // namespace websrv
