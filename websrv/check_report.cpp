// websrv-check's findings and reports.
#include "websrv/check_report.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "MyProj/PrjDBUtils/proj.daoHelper.h"
#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "db-utils/sqlValues.h"
#include "utils/utils_time.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/transmission.h"

namespace websrv {
namespace {

// Probes sites and the access-token request, and turns the findings into reports, each in a text
// and a one-line JSON form. For a dry run, CheckSite and CheckToken gather the facts and
// SiteProblems joins them into one verdict per site, which both dry-run writers call so that they
// agree. The writers for a real pass and for the delivery status do no probing: they format
// results handed to them. JSON is built by hand through the small Json helpers, and the text
// tables rely on the padding helpers. Nothing is kept between calls.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The separator depends on the text built so far, not on the position, so empty parts at the front
// leave no separator: "", "a" gives "a", while "a", "", "b" with ", " gives "a, , b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

// Widths count bytes, so a name with multi-byte UTF-8 characters gets less padding than its width
// on screen suggests. Text already at or over the width is returned whole, never cut.
std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// "1 row", "2 rows".
std::string Rows(std::int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// Tests whether a value is there, not whether it is non-zero, so the Unix time 0 still prints as a
// time.
std::string TimeText(const std::optional<std::int64_t>& unix_seconds) {
  return unix_seconds ? LocalDateTimeText(*unix_seconds) : "-";
}

// The remarks on one station for the operator, worst first.
std::vector<std::string> StationRemarks(const StationCheck& s) {
  std::vector<std::string> remarks;
  if (s.error) {
    remarks.push_back(s.rows == 0 ? "query failed: " + *s.error
                                  : "query broke off after " + Rows(s.rows) + ": " + *s.error);
  }
  if (s.unreadableTimes > 0) {
    remarks.push_back(Rows(s.unreadableTimes) +
                      " with a time the service cannot read and would send as 0001-01-01 (a NULL time, or the "
                      "connection string lacks parseTime=true)");
  }
  if (s.rows == 0 && !s.error) remarks.push_back("no rows in the window");
  return remarks;
}

// Small JSON builders: the report is flat enough that a document type would
// add nothing.
std::string JsonOpt(const std::optional<std::string>& text) { return text ? JsonQuote(*text) : "null"; }

std::string JsonBool(bool b) { return b ? "true" : "false"; }

// Commas go by index, unlike in Join, so empty strings keep their place: "", "a" becomes ["","a"].
std::string JsonList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonQuote(texts[i]);
  }
  return out + "]";
}

// A missing time becomes a bare null, not a quoted word, so a reader can tell it from text.
std::string JsonTime(const std::optional<std::int64_t>& unix_seconds) {
  return unix_seconds ? JsonQuote(LocalDateTimeText(*unix_seconds)) : "null";
}

// The message of one standard-log line with the header of flags 19
// ("2022/04/18 12:00:03 transmission.cpp:57: "), or none without one.
std::optional<std::string_view> LogMessage(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  std::string_view rest = line.substr(kShape.size());
  const size_t end = rest.find(": ");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view where = rest.substr(0, end);  // file:line
  const size_t colon = where.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == where.size()) return std::nullopt;
  if (where.find(' ') != std::string_view::npos) return std::nullopt;
  for (char c : where.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return rest.substr(end + 2);
}

// Length of the UTF-8 sequence at the start of `s`, 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const size_t n = Utf8Length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out + "\"";
}

StationCheck CheckStationRows(std::string_view station, const RowList& result) {
  StationCheck check;
  check.station = std::string(station);
  check.rows = static_cast<std::int64_t>(result.rows.size());
  if (result.error) check.error = result.error->message;
  for (const auto& row : result.rows) {
    for (size_t i = 0; i < row.size() && i < result.columns.size(); ++i) {
      if (result.columns[i] == "time") {
        // The job's own reading: whatever it cannot turn into a point in
        // time becomes the zero time.
        const ZonedTime t = row[i].AsDateTime(ZeroTime());
        if (t == ZeroTime()) {
          ++check.unreadableTimes;
          continue;
        }
        if (!check.first || t.seconds < *check.first) check.first = t.seconds;
        if (!check.last || t.seconds > *check.last) check.last = t.seconds;
      } else if (std::holds_alternative<std::monostate>(row[i].value)) {
        ++check.nulls;
      }
    }
  }
  return check;
}

SiteCheck CheckSite(const SiteRow& site, std::string_view start, std::string_view end) {
  SiteCheck check;
  check.site = site;
  if (auto rec = LookupDatasource(site.datasource)) check.database = MaskConnectString(rec->connectString);

  std::unique_ptr<DAOHelper> helper = NewDAOHelper(site.datasource);
  if (auto prepared = helper->PrepareDBConn(); !prepared) {
    check.error = prepared.error().message;
    return check;
  }
  for (const auto& station : site.scheduledStations) {
    RowList result = helper->Conn->GetRowListWithColumns(MakeQueryText(station, start, end));
    check.stations.push_back(CheckStationRows(station, result));
  }
  (void)helper->Close();
  return check;
}

TokenCheck CheckToken(const DataPlatformClient& platform) {
  TokenCheck check;
  check.apiBase = platform.settings().apiBase;
  check.settingsProblems = ValidateDataPlatformSettings(platform.settings());
  auto token = platform.GetAccessToken();
  if (!token) {
    check.error = token.error().message;
    return check;
  }
  check.received = !token->token.empty();
  check.status = token->response.status;
  return check;
}

std::vector<std::string> SiteProblems(const SiteCheck& site, const TokenCheck& token) {
  std::vector<std::string> problems;
  if (site.error) problems.push_back(*site.error);
  for (const auto& s : site.stations) {
    if (s.error) problems.push_back("station " + s.station + ": query failed: " + *s.error);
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
  out += "data source file: " + report.datasourceFile + "\n";

  for (const auto& site : report.sites) {
    out += "\nsite " + site.site.datasource + " (platform database " + site.site.platformDatabase + ", host " +
           site.site.platformHost + ")\n";
    if (site.error) {
      out += "  database: cannot be opened: " + *site.error + "\n";
      continue;
    }
    out += "  database: " + site.database + "\n";
    if (site.stations.empty()) {
      out += "  no stations: the service would upload an empty batch\n";
      continue;
    }
    size_t width = std::string_view("station").size();
    for (const auto& s : site.stations) width = std::max(width, s.station.size());
    out += "  " + PadRight("station", width) + "  rows  " + PadRight("first row time", 19) + "  " +
           PadRight("last row time", 19) + "  NULL values  remarks\n";
    for (const auto& s : site.stations) {
      std::string line = "  " + PadRight(s.station, width) + "  " + PadLeft(std::to_string(s.rows), 4) + "  " +
                         PadRight(TimeText(s.first), 19) + "  " + PadRight(TimeText(s.last), 19) + "  " +
                         PadLeft(std::to_string(s.nulls), 11) + "  " + Join(StationRemarks(s), "; ");
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }

  const TokenCheck& token = report.token;
  out += "\ndata platform: " + (token.apiBase.empty() ? std::string("(no address set)") : token.apiBase) + "\n";
  for (const auto& problem : token.settingsProblems) out += "  setting: " + problem + "\n";
  if (token.error) {
    out += "  access token: NOT received, the request got no answer: " + *token.error + "\n";
  } else if (!token.received) {
    out += "  access token: NOT received, the answer holds no token (HTTP " + std::to_string(token.status) + ")\n";
  } else {
    out += "  access token: received (HTTP " + std::to_string(token.status) + ")\n";
  }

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
    for (const auto& s : site.stations) {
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
             ",\"error\":" + JsonOpt(site.error) + ",\"ok\":" + JsonBool(problems.empty()) +
             ",\"problems\":" + JsonList(problems) + ",\"stations\":[" + stations + "]}";
  }
  const TokenCheck& t = report.token;
  return "{\"mode\":\"dry-run\",\"ok\":" + JsonBool(failed.empty()) + ",\"failed\":" + JsonList(failed) +
         ",\"window\":{\"start\":" + JsonQuote(report.windowStart) + ",\"end\":" + JsonQuote(report.windowEnd) +
         "},\"datasourceFile\":" + JsonQuote(report.datasourceFile) + ",\"sites\":[" + sites +
         "],\"token\":{\"apiBase\":" + JsonQuote(t.apiBase) + ",\"received\":" + JsonBool(t.received) +
         ",\"status\":" + std::to_string(t.status) + ",\"error\":" + JsonOpt(t.error) +
         ",\"settingsProblems\":" + JsonList(t.settingsProblems) + "}}";
}

SiteAnswer ReadSiteLog(std::string_view site, std::string_view log_text) {
  SiteAnswer answer;
  answer.site = std::string(site);
  while (!log_text.empty()) {
    const size_t nl = log_text.find('\n');
    std::string_view line = log_text.substr(0, nl);
    log_text.remove_prefix(nl == std::string_view::npos ? log_text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto message = LogMessage(line);
    if (!message) continue;
    auto after = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!message->starts_with(prefix)) return std::nullopt;
      return std::string(message->substr(prefix.size()));
    };
    if (auto v = after("mistake:")) {
      answer.mistakes.push_back(*v);
    } else if (auto v = after("op:")) {
      answer.op = *v;
    } else if (auto v = after("message:")) {
      answer.message = *v;
    } else if (after("Submitted data:")) {
      answer.answered = true;
    }
  }
  return answer;
}

std::string OnceText(const std::vector<SiteAnswer>& answers, std::string_view log_file) {
  std::string out = "websrv-check: one pass made as at the service's start-up, uploads included (log file: " +
                    std::string(log_file) + ")\n";
  size_t width = 0;
  for (const auto& a : answers) width = std::max(width, a.site.size());
  std::vector<std::string> failed;
  for (const auto& a : answers) {
    const std::string indent(2 + width + 2, ' ');
    if (a.answered) {
      out += "  " + PadRight(a.site, width) + "  answered: op " + Quoted(a.op) + ", message " + Quoted(a.message) +
             "\n";
      for (const auto& m : a.mistakes) out += indent + "note: " + m + "\n";
    } else {
      failed.push_back(a.site);
      out += "  " + PadRight(a.site, width) + "  NO ANSWER: " +
             (a.mistakes.empty() ? std::string("the run logged no upload") : Join(a.mistakes, "; ")) + "\n";
    }
  }
  const std::string count = std::to_string(answers.size());
  if (failed.empty()) {
    out += "result: OK, the data platform answered the upload of all " + count + " sites\n";
  } else {
    out += "result: FAILED, " + std::to_string(failed.size()) + " of " + count +
           " sites got no answer from the data platform: " + Join(failed, ", ") + "\n";
  }
  return out;
}

std::string OnceJson(const std::vector<SiteAnswer>& answers, std::string_view log_file) {
  std::vector<std::string> failed;
  std::string sites;
  for (const auto& a : answers) {
    if (!a.answered) failed.push_back(a.site);
    if (!sites.empty()) sites += ",";
    sites += "{\"site\":" + JsonQuote(a.site) + ",\"answered\":" + JsonBool(a.answered) + ",\"op\":" +
             JsonQuote(a.op) + ",\"message\":" + JsonQuote(a.message) + ",\"mistakes\":" + JsonList(a.mistakes) +
             "}";
  }
  return "{\"mode\":\"once\",\"ok\":" + JsonBool(failed.empty()) + ",\"failed\":" + JsonList(failed) +
         ",\"log\":" + JsonQuote(log_file) + ",\"sites\":[" + sites + "]}";
}

}  // namespace websrv
