// The completeness of delivery per station and day.
#include "websrv/check/completeness.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <variant>

#include "MyProj/wrapper/json_quote.h"
#include "db-utils/sqlValues.h"
#include "utils/escape.h"
#include "websrv/delivery/coverage_book.h"
#include "websrv/delivery/late_rows_plan.h"
#include "websrv/run/late_rows.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

// TO_DAYS('1970-01-01').
constexpr std::int64_t kToDaysAt1970 = 719528;

std::string DateOf(std::int64_t day) { return WallText(day * 86400).substr(0, 10); }

std::optional<std::int64_t> Whole(const SqlValue& v) {
  std::string text;
  if (const auto* b = std::get_if<SqlBytes>(&v.value)) text = b->data;
  else if (const auto* t = std::get_if<SqlText>(&v.value)) text = t->data;
  else if (const auto* i = std::get_if<std::int64_t>(&v.value)) return *i;
  else return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string Percent(const DayCell& c) {
  if (!c.server || *c.server == 0) return "-";
  char out[16];
  // Cut, not rounded: 1439 of 1440 is not 100.0.
  const double p = static_cast<double>(c.delivered) * 1000.0 / static_cast<double>(*c.server);
  std::snprintf(out, sizeof out, "%.1f", static_cast<double>(static_cast<std::int64_t>(p)) / 10.0);
  return out;
}

std::string VerdictText(const DayCell& c) {
  std::string v(VerdictWord(c.verdict));
  if (c.verdict == DayVerdict::kMissing || c.verdict == DayVerdict::kDeleted) v += " " + std::to_string(c.n);
  return v;
}

// The worst of a site's stations: the most rows missing, else a deleted
// day, else a station gap, else an unknown day; none when all is complete.
struct Worst {
  const StationDays* station = nullptr;
  std::int64_t missingDays = 0, missingRows = 0, gaps = 0, deleted = 0, unknown = 0;
};
Worst WorstOf(const SiteCompleteness& site) {
  Worst worst;
  auto rank = [](const Worst& w) {
    return std::make_tuple(w.missingRows, w.deleted, w.gaps, w.unknown);
  };
  for (const StationDays& s : site.stations) {
    Worst w{&s};
    for (const DayCell& c : s.days) {
      if (c.verdict == DayVerdict::kMissing) ++w.missingDays, w.missingRows += c.n;
      if (c.verdict == DayVerdict::kStationGap) ++w.gaps;
      if (c.verdict == DayVerdict::kDeleted) ++w.deleted;
      if (c.verdict == DayVerdict::kUnknown) ++w.unknown;
    }
    if (rank(w) > rank(worst)) worst = w;
  }
  return worst;
}

std::string WorstText(const Worst& w) {
  if (w.station == nullptr) return "complete";
  std::string out = "worst " + w.station->station + ": ";
  if (w.missingRows > 0) {
    return out + std::to_string(w.missingDays) + (w.missingDays == 1 ? " day" : " days") + " missing (" +
           std::to_string(w.missingRows) + " rows)";
  }
  if (w.deleted > 0) return out + std::to_string(w.deleted) + (w.deleted == 1 ? " day" : " days") + " with rows deleted";
  if (w.gaps > 0) return out + std::to_string(w.gaps) + (w.gaps == 1 ? " day" : " days") + " of station gap";
  if (w.station->error) return out + "database: " + stdlog::EscapeCapped(*w.station->error, 300);
  return out + std::to_string(w.unknown) + (w.unknown == 1 ? " day" : " days") + " unknown";
}

}  // namespace

std::string DayCountQueryText(std::string_view station, std::int64_t first_day, std::int64_t last_day) {
  std::string text = "select to_days(time) - " + std::to_string(kToDaysAt1970) + " as d, count(*) as n from ";
  text += station;
  text += "_24h_pro where time>='" + WallText(first_day * 86400) + "' and time<'" + WallText((last_day + 1) * 86400) +
          "' group by d order by d";
  return text;
}

std::expected<std::map<std::int64_t, std::int64_t>, Error> ReadDayCounts(StationRows& rows) {
  if (rows.Columns().size() != 2) {
    return std::unexpected(Error{"the day count query gave " + std::to_string(rows.Columns().size()) +
                                 " columns, not 2 (d, n)"});
  }
  std::map<std::int64_t, std::int64_t> days;
  std::vector<SqlValue> row;
  std::int64_t index = 0;
  while (rows.Next(row)) {
    ++index;
    const auto d = row.size() == 2 ? Whole(row[0]) : std::nullopt;
    const auto n = row.size() == 2 ? Whole(row[1]) : std::nullopt;
    if (!d || !n || *n < 0) {
      return std::unexpected(Error{"row " + std::to_string(index) + " of the day count query is not two whole numbers"});
    }
    if (!days.emplace(*d, *n).second) {
      return std::unexpected(Error{"row " + std::to_string(index) + " of the day count query repeats a day"});
    }
  }
  if (auto err = rows.Err()) return std::unexpected(Error{*err});
  return days;
}

std::pair<std::int64_t, std::int64_t> CompletenessPeriod(std::int64_t last_pass, std::int64_t days) {
  const std::int64_t last = WallDayOf(WallOf(last_pass - 1).value_or(0));
  return {last - std::max<std::int64_t>(days, 1) + 1, last};
}

CompletenessReport ComputeCompleteness(const CompletenessInput& in) {
  CompletenessReport report;
  const auto [first, last] = CompletenessPeriod(in.lastPass, in.days);
  const std::int64_t pass_wall = WallOf(in.lastPass).value_or(0);
  for (std::int64_t d = first; d <= last; ++d) report.dates.push_back(DateOf(d));
  for (const SiteRow& site : *in.sites) {
    SiteCompleteness sc{site.datasource, site.platformDatabase, {}};
    for (const auto& station : SiteStations(site)) {
      StationDays sd{station, std::nullopt, {}};
      auto found = in.server.find({site.datasource, station});
      const ServerDays* server = found == in.server.end() ? nullptr : &found->second;
      if (server && !*server) sd.error = server->error();
      const std::optional<StationState> st = in.state->Find(KeyOf(site, station));
      // The usual day: the median of the due days with rows.
      std::vector<std::int64_t> due_counts;
      if (server && *server) {
        for (const auto& [d, n] : **server) {
          if (d >= first && d <= last && (d + 1) * 86400 <= pass_wall && n > 0) due_counts.push_back(n);
        }
      }
      std::sort(due_counts.begin(), due_counts.end());
      const std::int64_t usual = due_counts.empty() ? 0 : due_counts[due_counts.size() / 2];
      for (std::int64_t d = first; d <= last; ++d) {
        DayCell c{DateOf(d), std::nullopt, 0, usual, DayVerdict::kUnknown, 0};
        if (server && *server) {
          auto n = (*server)->find(d);
          c.server = n == (*server)->end() ? 0 : n->second;
        }
        const bool known = st && st->ledger.since && d >= *st->ledger.since && !st->ledger.partial.contains(d);
        if (st) c.delivered = DeliveredOnDay(*st, d);
        if ((d + 1) * 86400 > pass_wall) {
          c.verdict = DayVerdict::kNotYetDue;
        } else if (!c.server || !known) {
          c.verdict = DayVerdict::kUnknown;
        } else if (*c.server < c.delivered) {
          c.verdict = DayVerdict::kDeleted;
          c.n = c.delivered - *c.server;
        } else if (*c.server > c.delivered) {
          c.verdict = DayVerdict::kMissing;
          c.n = *c.server - c.delivered;
        } else if (usual > 0 && *c.server < usual) {
          c.verdict = DayVerdict::kStationGap;
        } else {
          c.verdict = DayVerdict::kComplete;
        }
        sd.days.push_back(std::move(c));
      }
      sc.stations.push_back(std::move(sd));
    }
    report.sites.push_back(std::move(sc));
  }
  return report;
}

int CompletenessExitStatus(const CompletenessReport& report) {
  bool unreadable = false;
  for (const auto& site : report.sites) {
    for (const auto& s : site.stations) {
      if (s.error) unreadable = true;
      for (const auto& c : s.days) {
        if (c.verdict == DayVerdict::kMissing) return 1;
      }
    }
  }
  return unreadable ? 2 : 0;
}

std::string ResendCommand(const SiteCompleteness& site, const StationDays& station, const DayCell& day) {
  return "websrv-check -resend -site " + site.datasource + " -stations " + station.station + " -from '" + day.date +
         " 00:00:00' -to '" + day.date + " 23:59:59'";
}

std::string CompletenessText(const CompletenessReport& report, std::int64_t last_pass) {
  std::string out = "websrv-check -completeness: " + std::to_string(report.dates.size()) + " days, " +
                    (report.dates.empty() ? "" : report.dates.front() + " to " + report.dates.back()) +
                    " (last pass " + LocalDateTimeText(last_pass) + ")\n";
  for (const auto& site : report.sites) {
    out += "site " + stdlog::EscapeCapped(site.datasource, 200) + " (" + stdlog::EscapeCapped(site.platformDatabase, 200) +
           "): " + WorstText(WorstOf(site)) + "\n";
  }
  for (const auto& site : report.sites) {
    out += "\n" + stdlog::EscapeCapped(site.datasource, 200) + "\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-8s %-10s %10s %10s %6s  %s\n", "station", "day", "server", "delivered",
                  "%", "verdict");
    out += line;
    for (const auto& s : site.stations) {
      if (s.error) out += "  " + s.station + ": the database cannot be read: " + stdlog::EscapeCapped(*s.error, 300) + "\n";
      for (const auto& c : s.days) {
        const std::string server = c.server ? std::to_string(*c.server) : "?";
        std::snprintf(line, sizeof line, "  %-8s %-10s %10s %10lld %6s  %s\n", s.station.c_str(), c.date.c_str(),
                      server.c_str(), static_cast<long long>(c.delivered), Percent(c).c_str(),
                      VerdictText(c).c_str());
        out += line;
        if (c.verdict == DayVerdict::kMissing) out += "           resend: " + ResendCommand(site, s, c) + "\n";
      }
    }
  }
  return out;
}

std::string CompletenessJson(const CompletenessReport& report, std::int64_t last_pass) {
  std::string out = "{\"from\":" + JsonQuote(report.dates.empty() ? "" : report.dates.front()) +
                    ",\"to\":" + JsonQuote(report.dates.empty() ? "" : report.dates.back()) +
                    ",\"lastPass\":" + JsonQuote(LocalDateTimeText(last_pass)) + ",\"sites\":[";
  for (size_t i = 0; i < report.sites.size(); ++i) {
    const auto& site = report.sites[i];
    if (i > 0) out += ',';
    const Worst w = WorstOf(site);
    out += "{\"site\":" + JsonQuote(site.datasource) + ",\"platformDatabase\":" + JsonQuote(site.platformDatabase) +
           ",\"worst\":" + (w.station ? JsonQuote(w.station->station) : std::string("null")) +
           ",\"summary\":" + JsonQuote(WorstText(w)) + ",\"stations\":[";
    for (size_t j = 0; j < site.stations.size(); ++j) {
      const auto& s = site.stations[j];
      if (j > 0) out += ',';
      out += "{\"station\":" + JsonQuote(s.station) +
             ",\"error\":" + (s.error ? JsonQuote(stdlog::EscapeCapped(*s.error, 1000)) : std::string("null")) + ",\"days\":[";
      for (size_t k = 0; k < s.days.size(); ++k) {
        const auto& c = s.days[k];
        if (k > 0) out += ',';
        out += "{\"date\":\"" + c.date + "\",\"server\":" + (c.server ? std::to_string(*c.server) : "null") +
               ",\"delivered\":" + std::to_string(c.delivered) + ",\"verdict\":\"" + std::string(VerdictWord(c.verdict)) +
               "\",\"n\":" + std::to_string(c.n);
        if (c.verdict == DayVerdict::kMissing) out += ",\"resend\":" + JsonQuote(ResendCommand(site, s, c));
        out += '}';
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "],\"exit\":" + std::to_string(CompletenessExitStatus(report)) + "}";
  return out;
}

}  // namespace websrv
