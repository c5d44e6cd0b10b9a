// websrv-check's findings and reports.
#include "websrv/check/check_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "date/tz.h"

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "MyProj/wrapper/json_quote.h"
#include "MyProj/wrapper/supervalue.h"
#include "utils/stdlog.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/schedule/clock.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// "1 row", "2 rows".
std::string Rows(std::int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

std::string TimeText(const std::optional<std::int64_t>& unix_seconds) {
  return unix_seconds ? LocalDateTimeText(*unix_seconds) : "-";
}

// The remarks on one station for the operator, worst first.
std::vector<std::string> StationRemarks(const StationOutcome& s) {
  std::vector<std::string> remarks;
  if (s.error) {
    const std::string error = stdlog::Escape(*s.error);
    remarks.push_back(s.rows == 0 ? "query failed: " + error : "query broke off after " + Rows(s.rows) + ": " + error);
  }
  if (s.unreadableTimes > 0) {
    remarks.push_back(Rows(s.unreadableTimes) +
                      " with a time the service cannot read and would send as 0001-01-01 (a NULL time, or the "
                      "connection string lacks parseTime=true)");
  }
  if (s.rows == 0 && !s.error) remarks.push_back("no rows in the window");
  return remarks;
}

// Small JSON builders for the one-line report. SuperValue's writer does not
// give this form: its compact form escapes every character from 128 up (as
// \U and eight digits beyond U+FFFF), its indented form spans lines, and it
// writes control characters other than \a to \r as they are.
std::string JsonOpt(const std::optional<std::string>& text) { return text ? JsonQuote(*text) : "null"; }

std::string JsonBool(bool b) { return b ? "true" : "false"; }

std::string JsonList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonQuote(texts[i]);
  }
  return out + "]";
}

std::string JsonTime(const std::optional<std::int64_t>& unix_seconds) {
  return unix_seconds ? JsonQuote(LocalDateTimeText(*unix_seconds)) : "null";
}

}  // namespace

SiteCheck CheckSite(const SiteRow& site, const Clock& clock) {
  SiteCheck check;
  check.site = site;
  if (auto rec = LookupDatasource(site.datasource)) check.database = MaskConnectString(rec->connectString);
  SiteRunEnv env{.clock = &clock, .print = [](std::string_view) {}, .dryRun = true};
  check.run = RunSite(env, site, site.scheduledStations);
  return check;
}

TokenCheck CheckToken(const DataPlatformClient& platform) {
  TokenCheck check;
  check.apiBase = platform.settings().apiBase;
  // The proxy the requests go through, as libcurl is told (credentials masked).
  check.proxy = ProxyFor(check.apiBase + "/", ProcessEnv);
  check.settingsProblems = ValidateDataPlatformSettings(platform.settings());
  auto token = platform.GetAccessToken();
  if (!token) {
    check.error = token.error().message;
    return check;
  }
  check.received = token->plain && !token->token.empty();
  check.status = token->response.status;
  check.readError = token->response.readError;
  if (!check.received && !token->response.readError) {
    // The platform's own words on why it gave no token.
    if (auto m = NewSVObjectFromBufIfErrThenNew(token->response.body).ValueByName("message")) {
      check.message = m->IsObject() || m->IsArray() ? m->AsJSONString(true) : m->ValueText();
    }
  }
  return check;
}

std::vector<std::string> SiteProblems(const SiteCheck& site, const TokenCheck& token) {
  std::vector<std::string> problems = site.run.Problems();
  for (const auto& s : site.run.stations) {
    if (s.unreadableTimes > 0) {
      problems.push_back("station " + s.station + ": " + Rows(s.unreadableTimes) +
                         " with a time the service cannot read");
    }
  }
  if (!token.received) problems.push_back("no access token from the data platform");
  return problems;
}

std::string DryRunText(const DryRunReport& report) {
  std::string out = "websrv-check: dry run (reads the databases and asks for an access token; uploads nothing)\n";
  out += "query window: " + report.windowStart + " to " + report.windowEnd + " (local time)\n";
  out += "time zone: " + report.timeZone + "\n";
  out += "data source file: " + report.datasourceFile + "\n";

  for (const auto& site : report.sites) {
    out += "\nsite " + site.site.datasource + " (platform database " + site.site.platformDatabase + ", host " +
           site.site.platformHost + ")\n";
    if (site.run.openError) {
      out += "  database: cannot be opened: " + stdlog::Escape(*site.run.openError) + "\n";
      continue;
    }
    out += "  database: " + site.database + "\n";
    const auto& stations = site.run.stations;
    if (stations.empty()) {
      out += "  no stations: the service would upload an empty batch\n";
      continue;
    }
    size_t width = std::string_view("station").size();
    for (const auto& s : stations) width = std::max(width, s.station.size());
    out += "  " + PadRight("station", width) + "  rows  " + PadRight("first row time", 19) + "  " +
           PadRight("last row time", 19) + "  NULL values  remarks\n";
    for (const auto& s : stations) {
      std::string line = "  " + PadRight(s.station, width) + "  " + PadLeft(std::to_string(s.rows), 4) + "  " +
                         PadRight(TimeText(s.first), 19) + "  " + PadRight(TimeText(s.last), 19) + "  " +
                         PadLeft(std::to_string(s.nulls), 11) + "  " + Join(StationRemarks(s), "; ");
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }

  const TokenCheck& token = report.token;
  out += "\ndata platform: " + (token.apiBase.empty() ? std::string("(no address set)") : token.apiBase) + "\n";
  out += "  proxy: " + stdlog::Escape(token.proxy) + "\n";
  for (const auto& problem : token.settingsProblems) out += "  setting: " + problem + "\n";
  const std::string status = "HTTP " + std::to_string(token.status);
  if (token.error) {
    out += "  access token: NOT received, the request got no answer: " + stdlog::Escape(*token.error) + "\n";
  } else if (!token.received) {
    out += "  access token: NOT received, the answer holds no token (" + status +
           (token.message.empty() ? std::string() : ", message " + Quoted(stdlog::EscapeCapped(token.message))) + ")\n";
  } else {
    out += "  access token: received (" + status + ")\n";
  }
  if (token.readError) out += "  access token answer: " + stdlog::Escape(*token.readError) + "\n";

  std::vector<std::string> failed;
  for (const auto& site : report.sites) {
    auto problems = SiteProblems(site, token);
    if (!problems.empty()) failed.push_back(site.site.datasource + ": " + Join(problems, "; "));
  }
  const std::string count = std::to_string(report.sites.size());
  if (failed.empty()) {
    out += "\nresult: OK, all " + count + " sites checked out; nothing was uploaded\n";
  } else {
    out += "\nresult: FAILED, " + std::to_string(failed.size()) + " of " + count +
           " sites would not forward their data:\n";
    for (const auto& line : failed) out += "  " + line + "\n";
  }
  return out;
}

std::string DryRunJson(const DryRunReport& report) {
  std::vector<std::string> failed;
  std::string sites;
  for (const auto& site : report.sites) {
    const auto problems = SiteProblems(site, report.token);
    if (!problems.empty()) failed.push_back(site.site.datasource);
    std::string stations;
    for (const auto& s : site.run.stations) {
      if (!stations.empty()) stations += ",";
      stations += "{\"station\":" + JsonQuote(s.station) + ",\"rows\":" + std::to_string(s.rows) +
                  ",\"first\":" + JsonTime(s.first) + ",\"last\":" + JsonTime(s.last) +
                  ",\"nulls\":" + std::to_string(s.nulls) +
                  ",\"unreadableTimes\":" + std::to_string(s.unreadableTimes) + ",\"error\":" + JsonOpt(s.error) +
                  "}";
    }
    if (!sites.empty()) sites += ",";
    sites += "{\"site\":" + JsonQuote(site.site.datasource) +
             ",\"platformDatabase\":" + JsonQuote(site.site.platformDatabase) +
             ",\"platformHost\":" + JsonQuote(site.site.platformHost) + ",\"database\":" + JsonQuote(site.database) +
             ",\"error\":" + JsonOpt(site.run.openError) + ",\"ok\":" + JsonBool(problems.empty()) +
             ",\"problems\":" + JsonList(problems) + ",\"stations\":[" + stations + "]}";
  }
  const TokenCheck& t = report.token;
  return "{\"mode\":\"dry-run\",\"ok\":" + JsonBool(failed.empty()) + ",\"failed\":" + JsonList(failed) +
         ",\"window\":{\"start\":" + JsonQuote(report.windowStart) + ",\"end\":" + JsonQuote(report.windowEnd) +
         "},\"timeZone\":" + JsonQuote(report.timeZone) + ",\"datasourceFile\":" + JsonQuote(report.datasourceFile) +
         ",\"sites\":[" + sites + "],\"token\":{\"apiBase\":" + JsonQuote(t.apiBase) + ",\"proxy\":" + JsonQuote(t.proxy) +
         ",\"received\":" + JsonBool(t.received) + ",\"status\":" + std::to_string(t.status) +
         ",\"message\":" + JsonQuote(t.message) + ",\"error\":" + JsonOpt(t.error) +
         ",\"readError\":" + JsonOpt(t.readError) + ",\"settingsProblems\":" + JsonList(t.settingsProblems) + "}}";
}

namespace {

// The kind of a run as the log's summary entry names it.
std::string_view KindText(RunKind kind) {
  switch (kind) {
    case RunKind::kStartup: return "start-up";
    case RunKind::kScheduled: return "pass";
    case RunKind::kCatchUp: return "catch-up";
    case RunKind::kRetry: return "retry";
    case RunKind::kLateRows: return "late rows";
    case RunKind::kResend: return "resend";
  }
  return "run";
}

// "catch-up 2026-12-15 03:00:00..14:59:59", as the summary entry begins.
std::string RunName(const PassRun& r) {
  std::string name(KindText(r.kind));
  const std::string& start = r.run.windowStart;
  const std::string& end = r.run.windowEnd;
  if (!start.empty()) {
    // The end's date only when it differs from the start's.
    const bool same_day = end.size() > 11 && end.substr(0, 10) == start.substr(0, 10);
    name += " " + start + ".." + (same_day ? end.substr(11) : end);
  }
  return name;
}

std::string Counted(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "1 run" or "4 runs (2 catch-up, 1 late rows, 1 start-up)", kinds in the
// order they first ran.
std::string RunsText(const OnceSite& site) {
  std::vector<std::pair<std::string_view, int>> kinds;
  for (const auto& r : site.runs) {
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == KindText(r.kind); });
    if (it == kinds.end()) it = kinds.insert(kinds.end(), {KindText(r.kind), 0});
    ++it->second;
  }
  std::string out = Counted(static_cast<std::int64_t>(site.runs.size()), "run", "runs");
  if (kinds.size() > 1) {
    out += " (";
    for (size_t i = 0; i < kinds.size(); ++i) {
      out += (i ? ", " : "") + std::to_string(kinds[i].second) + " " + std::string(kinds[i].first);
    }
    out += ")";
  }
  return out;
}

}  // namespace

bool OnceSite::Delivered() const {
  return std::all_of(runs.begin(), runs.end(), [](const PassRun& r) { return r.run.Delivered(); });
}

std::vector<std::string> OnceSite::Problems() const {
  if (runs.empty()) return {};
  // The window's own first, as a pass of one run says them; then those of
  // the other runs that the window did not meet too (a database that is
  // down fails every run alike), each named by its run.
  std::vector<std::string> problems = runs.back().run.Problems();
  const size_t own = problems.size();
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    for (const auto& problem : runs[i].run.Problems()) {
      if (std::find(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(own), problem) ==
          problems.begin() + static_cast<std::ptrdiff_t>(own)) {
        problems.push_back(RunName(runs[i]) + ": " + problem);
      }
    }
  }
  return problems;
}

const SiteRunResult* OnceSite::Window() const { return runs.empty() ? nullptr : &runs.back().run; }

std::int64_t OnceSite::Rows() const {
  std::int64_t n = 0;
  for (const auto& r : runs) {
    for (const auto& s : r.run.stations) n += s.rows;
  }
  return n;
}

std::int64_t OnceSite::Records() const {
  std::int64_t n = 0;
  for (const auto& r : runs) n += r.run.Uploaded() ? r.run.records : 0;
  return n;
}

std::int64_t OnceSite::Bytes() const {
  std::int64_t n = 0;
  for (const auto& r : runs) n += r.run.Uploaded() ? static_cast<std::int64_t>(r.run.batchBytes) : 0;
  return n;
}

std::vector<OnceSite> OnceSitesOf(const std::vector<PassRun>& runs) {
  std::vector<OnceSite> sites;
  for (const auto& r : runs) {
    auto it = std::find_if(sites.begin(), sites.end(), [&](const OnceSite& s) { return s.site == r.run.site; });
    if (it == sites.end()) it = sites.insert(sites.end(), OnceSite{.site = r.run.site, .runs = {}});
    it->runs.push_back(r);
  }
  return sites;
}

std::string OnceText(const OnceReport& report) {
  std::string out = "websrv-check: one pass made as at the service's start-up, uploads included (log file: " +
                    report.logFile + ", time zone: " + report.timeZone + ")\n";
  size_t width = 0;
  for (const auto& site : report.sites) width = std::max(width, site.site.size());
  std::vector<std::string> failed;
  for (const auto& site : report.sites) {
    std::string line = "  " + PadRight(site.site, width) + "  ";
    const std::string rows = Counted(site.Rows(), "row", "rows");
    const std::string records = Counted(site.Records(), "record", "records");
    const std::string bytes = Counted(site.Bytes(), "byte", "bytes");
    const SiteRunResult* window = site.Window();
    if (site.Delivered() && window != nullptr) {
      line += "delivered: " + RunsText(site) + ", " + rows + ", " + records + ", " + bytes + "; HTTP " +
              std::to_string(window->upload.status) + ", op " + Quoted(stdlog::EscapeCapped(window->op)) +
              ", message " + Quoted(stdlog::EscapeCapped(window->message));
    } else {
      failed.push_back(site.site);
      line += "FAILED: " + Join(site.Problems(), "; ") + "; " + RunsText(site) + ", " + rows + " read, " + records +
              " (" + bytes + ") delivered";
    }
    out += line + "\n";
  }
  const std::string count = std::to_string(report.sites.size());
  if (failed.empty()) {
    out += "result: OK, the data of all " + count + " sites was delivered\n";
  } else {
    out += "result: FAILED, " + std::to_string(failed.size()) + " of " + count +
           " sites did not deliver their data: " + Join(failed, ", ") + "\n";
  }
  return out;
}

std::string OnceJson(const OnceReport& report) {
  std::vector<std::string> failed;
  std::string sites;
  for (const auto& site : report.sites) {
    if (!site.Delivered()) failed.push_back(site.site);
    const SiteRunResult empty;
    const SiteRunResult& r = site.Window() ? *site.Window() : empty;
    std::string stations;
    for (const auto& s : r.stations) {
      if (!stations.empty()) stations += ",";
      stations += "{\"station\":" + JsonQuote(s.station) + ",\"rows\":" + std::to_string(s.rows) +
                  ",\"error\":" + JsonOpt(s.error) + "}";
    }
    std::string runs;
    for (const auto& run : site.runs) {
      std::int64_t rows = 0;
      for (const auto& s : run.run.stations) rows += s.rows;
      const bool took = run.run.Uploaded();
      if (!runs.empty()) runs += ",";
      runs += "{\"kind\":" + JsonQuote(KindText(run.kind)) + ",\"start\":" + JsonQuote(run.run.windowStart) +
              ",\"end\":" + JsonQuote(run.run.windowEnd) + ",\"delivered\":" + JsonBool(run.run.Delivered()) +
              ",\"nothingToSend\":" + JsonBool(run.run.skippedEmpty) + ",\"rows\":" + std::to_string(rows) +
              ",\"records\":" + std::to_string(took ? run.run.records : 0) +
              ",\"bytes\":" + std::to_string(took ? run.run.batchBytes : 0) +
              ",\"uploadStatus\":" + std::to_string(run.run.upload.status) +
              ",\"problems\":" + JsonList(run.run.Problems()) + "}";
    }
    if (!sites.empty()) sites += ",";
    sites += "{\"site\":" + JsonQuote(site.site) + ",\"delivered\":" + JsonBool(site.Delivered()) +
             ",\"problems\":" + JsonList(site.Problems()) + ",\"openError\":" + JsonOpt(r.openError) +
             ",\"stations\":[" + stations + "],\"runCount\":" + std::to_string(site.runs.size()) +
             ",\"rows\":" + std::to_string(site.Rows()) + ",\"records\":" + std::to_string(site.Records()) +
             ",\"bytes\":" + std::to_string(site.Bytes()) + ",\"tokenStatus\":" + std::to_string(r.token.status) +
             ",\"tokenError\":" + JsonOpt(r.token.error) + ",\"uploadStatus\":" + std::to_string(r.upload.status) +
             ",\"uploadError\":" + JsonOpt(r.upload.error) + ",\"op\":" + JsonQuote(r.op) +
             ",\"message\":" + JsonQuote(r.message) + ",\"seconds\":" +
             std::to_string(static_cast<double>(r.took.count()) / 1000) + ",\"runs\":[" + runs + "]}";
  }
  return "{\"mode\":\"once\",\"ok\":" + JsonBool(failed.empty()) + ",\"failed\":" + JsonList(failed) +
         ",\"log\":" + JsonQuote(report.logFile) + ",\"timeZone\":" + JsonQuote(report.timeZone) + ",\"sites\":[" +
         sites + "]}";
}

namespace {

std::string Behind(std::int64_t seconds) {
  const std::int64_t minutes = seconds / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

std::string Time(std::optional<std::int64_t> t) {
  return t ? LocalDateTimeText(*t) : std::string();
}

}  // namespace

std::string StatusText(const DeliveryStatusView& view, std::string_view state_file) {
  std::string out = "websrv-check: how far each station's rows have reached the data platform (state file " +
                    std::string(state_file) + ", now " + LocalDateTimeText(view.now) + ", time zone " +
                    TimeZoneText() + ")\n";
  std::vector<std::string> late;
  for (const auto& site : view.sites) {
    out += "\nsite " + site.site + " (platform database " + site.platformDatabase + ")";
    if (site.nextRetry) out += ", retry at " + LocalDateTimeText(*site.nextRetry);
    out += "\n  station  delivered up to      behind     owed\n";
    for (const auto& st : site.stations) {
      std::string owed = st.owed ? "owes " + LocalDateTimeText(st.owedFrom) + " to " + LocalDateTimeText(st.owedUntil)
                                 : (st.firstDue ? "first due " + Time(st.firstDue) : std::string("none"));
      if (st.late) owed += ", LATE";
      std::string line = "  " + PadRight(st.key.station, 7) + "  " +
                         PadRight(st.coveredUntil ? LocalDateTimeText(*st.coveredUntil) : "never", 19) + "  " +
                         PadRight(st.coveredUntil ? Behind(st.behindSeconds) : "-", 9) + "  " + owed +
                         (st.lastLateRun ? "; late rows: " + std::to_string(st.lastLateRows) + " sent " +
                                               LocalDateTimeText(*st.lastLateRun) + " (" +
                                               std::to_string(st.lateRowsSent) + " in all)"
                                         : std::string()) +
                         (st.lastResend ? "; last resend: " + LocalDateTimeText(*st.lastResend) + ", " +
                                              std::to_string(st.lastResendRows) + " rows"
                                        : std::string()) +
                         (st.unreadableTimes > 0 ? "; " + std::to_string(st.unreadableTimes) +
                                                       " rows of the last run had no readable time (sent as "
                                                       "0001-01-01)"
                                                 : std::string()) +
                         (st.lastError ? "; last error: " + stdlog::Escape(*st.lastError) : std::string());
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
      if (st.late) late.push_back(site.site + " " + st.key.station);
    }
  }
  if (!view.resends.empty() || !view.resendNotes.empty()) {
    out += "\nresend requests (websrv-check -resend)\n";
    for (const auto& r : view.resends) {
      out += "  " + r.id + "  " + stdlog::Escape(r.datasource) + "  " + r.fromText + ".." + r.toText + "  " +
             Join(r.stations, ",") + "  " + std::string(ResendStatusName(r.status));
      if (r.status == ResendRequest::Status::kDone) out += ", " + std::to_string(r.rowsSent) + " rows sent";
      if (!r.reason.empty()) out += ": " + stdlog::Escape(r.reason);
      if (r.status == ResendRequest::Status::kQueued && r.nextTry) out += "; next try " + LocalDateTimeText(*r.nextTry);
      out += "\n";
    }
    for (const auto& note : view.resendNotes) out += "  " + stdlog::Escape(note) + "\n";
  }
  if (view.stateWriteError) out += "\nthe delivery state cannot be written: " + stdlog::Escape(*view.stateWriteError) + "\n";
  if (late.empty()) {
    out += "\nresult: OK, no station is late\n";
  } else {
    out += "\nresult: LATE, " + std::to_string(late.size()) + (late.size() == 1 ? " station was" : " stations were") +
           " not delivered by a pass more than an hour past: " + Join(late, ", ") + "\n";
  }
  return out;
}

std::string StatusJson(const DeliveryStatusView& view, std::string_view state_file) {
  std::string stations;
  for (const auto& site : view.sites) {
    for (const auto& st : site.stations) {
      if (!stations.empty()) stations += ",";
      // RFC 3339 with the offset, so that no reader has to guess the zone.
      auto time = [](std::optional<std::int64_t> t) {
        return t ? JsonQuote(LocalRfc3339Text(*t)) : std::string("null");
      };
      stations += "{\"site\":" + JsonQuote(site.site) + ",\"platformDatabase\":" + JsonQuote(site.platformDatabase) +
                  ",\"station\":" + JsonQuote(st.key.station) + ",\"coveredUntil\":" + time(st.coveredUntil) +
                  ",\"behindSeconds\":" + std::to_string(st.behindSeconds) + ",\"owed\":" + JsonBool(st.owed) +
                  ",\"owedFrom\":" + (st.owed ? time(st.owedFrom) : "null") + ",\"owedUntil\":" +
                  (st.owed ? time(st.owedUntil) : "null") + ",\"firstDue\":" + time(st.firstDue) +
                  ",\"late\":" + JsonBool(st.late) + ",\"lastError\":" + JsonOpt(st.lastError) +
                  ",\"retryAt\":" + time(st.retryAt) + ",\"lateRowsSent\":" + std::to_string(st.lateRowsSent) +
                  ",\"lastLateRun\":" + time(st.lastLateRun) + ",\"lastLateRows\":" + std::to_string(st.lastLateRows) +
                  ",\"resentRows\":" + std::to_string(st.resentRows) + ",\"lastResend\":" + time(st.lastResend) +
                  ",\"lastResendRows\":" + std::to_string(st.lastResendRows) +
                  ",\"unreadableTimes\":" + std::to_string(st.unreadableTimes) + "}";
    }
  }
  std::string resends;
  for (const auto& r : view.resends) {
    if (!resends.empty()) resends += ",";
    auto time = [](std::optional<std::int64_t> t) {
      return t ? JsonQuote(LocalRfc3339Text(*t)) : std::string("null");
    };
    resends += "{\"id\":" + JsonQuote(r.id) + ",\"site\":" + JsonQuote(r.datasource) +
               ",\"stations\":" + JsonList(r.stations) + ",\"from\":" + time(r.from) + ",\"to\":" + time(r.to) +
               ",\"status\":" + JsonQuote(ResendStatusName(r.status)) + ",\"reason\":" + JsonQuote(r.reason) +
               ",\"attempts\":" + std::to_string(r.attempts) + ",\"nextTry\":" + time(r.nextTry) +
               ",\"endedAt\":" + time(r.endedAt) + ",\"rowsSent\":" + std::to_string(r.rowsSent) + "}";
  }
  return "{\"mode\":\"status\",\"ok\":" + JsonBool(!view.AnyLate()) + ",\"stateFile\":" + JsonQuote(state_file) +
         ",\"now\":" + JsonQuote(LocalRfc3339Text(view.now)) + ",\"stations\":[" + stations + "],\"resends\":[" +
         resends + "],\"resendNotes\":" + JsonList(view.resendNotes) + "}";
}

}  // namespace websrv
