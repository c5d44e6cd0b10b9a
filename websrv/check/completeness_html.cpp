// The completeness report as one HTML page: see completeness_html.h.
#include "websrv/check/completeness_html.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace websrv {
namespace {

constexpr int kCellPitchX = kCellWidth + kCellGap;
constexpr int kCellPitchY = kCellHeight + kCellGap;
// Between the last column and a station's error text.
constexpr int kErrorGap = 12;
// The hatch that marks a station gap, defined once in the legend's SVG and
// used by every grid (the ids of inline SVGs are the document's).
constexpr const char kGapPattern[] = "gap-stripes";
constexpr const char kErrorPrefix[] = "server not read: ";

// The text for the page: control characters (a database's error may hold
// line ends and worse) become spaces, and & < > " ' their references, so
// that no outside text can open a tag or leave an attribute.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
  }
  return out;
}

// How many monospace characters `text` takes: one per ASCII character, two
// per other one (most of those a station code could hold are CJK, and as
// wide as two), counted by the lead bytes of UTF-8.
int TextWidthInChars(std::string_view text) {
  int width = 0;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      width += 1;
    } else if (u >= 0xc0) {
      width += 2;
    }
  }
  return width;
}

// The first `max_chars` characters of `text`, cut between two characters of
// UTF-8, and "..." after them when anything was cut.
std::string Cut(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && chars++ == max_chars) {
      return std::string(text.substr(0, i)) + "...";
    }
  }
  return std::string(text);
}

std::string Hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
  return buf;
}

std::string Rows(std::int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// The share delivered of what the server holds, in percent, cut (not
// rounded) to tenths so that a day short of one row never shows 100.0%;
// empty when the server holds nothing.
std::string Percent(std::int64_t delivered, std::int64_t server) {
  if (server <= 0 || delivered < 0) return "";
  std::int64_t tenths = 0;
  if (delivered <= INT64_MAX / 1000) {
    tenths = delivered * 1000 / server;
  } else {
    tenths = static_cast<std::int64_t>(static_cast<long double>(delivered) * 1000 / server);
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

// The columns of the grid: one per date, and more for a station with more
// cells than dates.
std::size_t Columns(const CompletenessReport& report) {
  std::size_t columns = report.dates.size();
  for (const auto& site : report.sites) {
    for (const auto& station : site.stations) columns = std::max(columns, station.days.size());
  }
  return columns;
}

int GridLeft(const CompletenessReport& report) { return kPageMargin + StationColumnWidth(report); }

int GridWidth(std::size_t columns) {
  return columns == 0 ? 0 : static_cast<int>(columns) * kCellPitchX - kCellGap;
}

std::string ErrorText(const StationDays& station) {
  return station.error ? kErrorPrefix + Cut(*station.error, kMaxErrorChars) : std::string();
}

// The rows drawn for a site: a site without stations gets one, which says so.
int RowsDrawn(const SiteCompleteness& site) { return std::max<int>(1, static_cast<int>(site.stations.size())); }

int SiteSvgHeight(const SiteCompleteness& site) {
  return kDayHeadHeight + RowsDrawn(site) * kCellPitchY - kCellGap + kSiteBottomMargin;
}

int SiteHeight(const SiteCompleteness& site) { return kSiteHeadingHeight + SiteSvgHeight(site); }

int SiteSvgWidth(const CompletenessReport& report, const SiteCompleteness& site) {
  const int grid_right = GridLeft(report) + GridWidth(Columns(report));
  int right = grid_right;
  for (const auto& station : site.stations) {
    if (station.error) {
      right = std::max(right, grid_right + kErrorGap + TextWidthInChars(ErrorText(station)) * kCodeCharWidth);
    }
  }
  if (site.stations.empty()) right = std::max(right, GridLeft(report) + 12 * kCodeCharWidth);
  return right + kPageMargin;
}

int SitesTop() { return kHeaderHeight + kLegendHeight; }

// The legend's entries: the swatches of each, its word and, in its tooltip,
// what the word means.
struct LegendEntry {
  std::vector<std::string> swatches;  // fill values
  std::string label;
  std::string meaning;
  bool dot = false;                   // the unknown day's mark
};

std::vector<LegendEntry> LegendEntries() {
  const std::string gap = std::string("url(#") + kGapPattern + ")";
  return {
      {{Hex(kCompleteColour)}, "complete", "every row the server holds that day was delivered"},
      {{Hex(kMissingNoneColour), Hex(kMissingMostColour)},
       "missing (darker: less delivered)",
       "the server holds rows of the day that were not delivered"},
      {{gap}, "station gap", "the station recorded less than its usual day, and all of it was delivered"},
      {{Hex(kDeletedColour)}, "deleted", "the server holds fewer rows of the day than were delivered"},
      {{Hex(kNotYetDueColour)}, "not yet due", "the day's rows are not due at the platform yet"},
      {{Hex(kUnknownColour)}, "unknown (server not read)", "the server's count of the day could not be read", true},
  };
}

// Room for one character of the legend's 12px sans-serif texts.
constexpr int kLegendCharWidth = 7;
constexpr int kLegendSwatchGap = 4;
constexpr int kLegendLabelGap = 6;
constexpr int kLegendEntryGap = 20;

int LegendEntryWidth(const LegendEntry& e) {
  const int swatches = static_cast<int>(e.swatches.size());
  return swatches * kCellWidth + (swatches - 1) * kLegendSwatchGap + kLegendLabelGap +
         TextWidthInChars(e.label) * kLegendCharWidth + kLegendEntryGap;
}

int LegendWidth() {
  int width = kPageMargin;
  for (const auto& e : LegendEntries()) width += LegendEntryWidth(e);
  return width + kPageMargin;
}

std::string Num(int n) { return std::to_string(n); }

std::string RectTag(int x, int y, const std::string& fill, const char* cls) {
  std::string out = "<rect";
  if (cls) out += std::string(" class=\"") + cls + "\"";
  out += " x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(kCellWidth) + "\" height=\"" +
         Num(kCellHeight) + "\" fill=\"" + fill + "\"/>";
  return out;
}

std::string DotTag(int x, int y) {
  return "<circle cx=\"" + Num(x + kCellWidth / 2) + "\" cy=\"" + Num(y + kCellHeight / 2) +
         "\" r=\"3\" fill=\"" + Hex(kUnknownMarkColour) + "\"/>";
}

std::string Legend() {
  std::string out = "<svg class=\"legend\" width=\"" + Num(LegendWidth()) + "\" height=\"" + Num(kLegendHeight) +
                    "\">\n";
  // A tile of the ground with one dark stripe, turned by 45 degrees: the
  // stripes run diagonally through every station gap's cell.
  out += std::string("<defs><pattern id=\"") + kGapPattern +
         "\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
         "<rect width=\"6\" height=\"6\" fill=\"" + Hex(kStationGapColour) + "\"/>"
         "<rect width=\"2\" height=\"6\" fill=\"" + Hex(kStationGapMarkColour) + "\"/></pattern></defs>\n";
  const int y = (kLegendHeight - kCellHeight) / 2;
  int x = kPageMargin;
  for (const auto& e : LegendEntries()) {
    out += "<g class=\"entry\"><title>" + Escaped(e.meaning) + "</title>";
    int sx = x;
    for (const auto& fill : e.swatches) {
      out += RectTag(sx, y, fill, "swatch");
      if (e.dot) out += DotTag(sx, y);
      sx += kCellWidth + kLegendSwatchGap;
    }
    sx += kLegendLabelGap - kLegendSwatchGap;
    out += "<text x=\"" + Num(sx) + "\" y=\"" + Num(y + 12) + "\">" + Escaped(e.label) + "</text></g>\n";
    x += LegendEntryWidth(e);
  }
  return out + "</svg>\n";
}

// The tooltip of a cell: where and what, then the numbers.
std::string Tooltip(const std::string& station, const DayCell& cell) {
  std::string verdict(VerdictWord(cell.verdict));
  if (cell.verdict == DayVerdict::kMissing) verdict += " " + Rows(cell.n);
  if (cell.verdict == DayVerdict::kDeleted) verdict += ": " + Rows(cell.n) + " fewer than delivered";
  std::string numbers;
  if (cell.server) {
    numbers = "server " + Rows(*cell.server) + ", delivered " + Rows(cell.delivered);
    const std::string percent = Percent(cell.delivered, *cell.server);
    if (!percent.empty()) numbers += " (" + percent + ")";
  } else {
    numbers = "server not read, delivered " + Rows(cell.delivered);
  }
  std::vector<std::string> lines = {cell.date + ", station " + station, verdict, numbers};
  if (cell.usual > 0) lines.push_back("usual day " + Rows(cell.usual));
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + Escaped(line);
  return out;
}

std::string Cell(int x, int y, const std::string& station, const DayCell& cell) {
  const std::string fill = cell.verdict == DayVerdict::kStationGap ? std::string("url(#") + kGapPattern + ")"
                                                                   : Hex(DayColour(cell));
  std::string out = "<g><title>" + Tooltip(station, cell) + "</title>" + RectTag(x, y, fill, "day");
  if (cell.verdict == DayVerdict::kUnknown) out += DotTag(x, y);
  return out + "</g>\n";
}

// The month and day over the columns: the day of the month over each, the
// year and month over the first column and the first of each month (not over
// the first column when a month begins right after it: the two would meet).
std::string DayHeadings(const CompletenessReport& report, int grid_left) {
  std::string out;
  const int month_y = 13, day_y = 29;
  std::vector<std::size_t> month_columns;
  for (std::size_t i = 0; i < report.dates.size(); ++i) {
    const std::string& date = report.dates[i];
    const bool calendar_day = date.size() == 10 && date[4] == '-' && date[7] == '-';
    const int x = grid_left + static_cast<int>(i) * kCellPitchX;
    out += "<text class=\"dd\" x=\"" + Num(x + kCellWidth / 2) + "\" y=\"" + Num(day_y) + "\">" +
           Escaped(calendar_day ? date.substr(8) : date) + "</text>\n";
    if (calendar_day && (i == 0 || date.substr(8) == "01")) month_columns.push_back(i);
  }
  for (std::size_t k = 0; k < month_columns.size(); ++k) {
    const std::size_t i = month_columns[k];
    if (k + 1 < month_columns.size() && month_columns[k + 1] - i < 3) continue;
    const int x = grid_left + static_cast<int>(i) * kCellPitchX;
    out += "<text class=\"mm\" x=\"" + Num(x) + "\" y=\"" + Num(month_y) + "\">" +
           Escaped(report.dates[i].substr(0, 7)) + "</text>\n";
  }
  return out;
}

std::string Site(const CompletenessReport& report, const SiteCompleteness& site) {
  std::string out = "<section>\n<h2>" + Escaped(site.datasource) + " <span class=\"db\">platform database " +
                    Escaped(site.platformDatabase) + "</span></h2>\n";
  const int grid_left = GridLeft(report);
  const int grid_right = grid_left + GridWidth(Columns(report));
  out += "<svg class=\"grid\" width=\"" + Num(SiteSvgWidth(report, site)) + "\" height=\"" +
         Num(SiteSvgHeight(site)) + "\">\n";
  out += DayHeadings(report, grid_left);
  if (site.stations.empty()) {
    out += "<text class=\"code\" x=\"" + Num(grid_left) + "\" y=\"" + Num(kDayHeadHeight + 12) +
           "\">no stations</text>\n";
  }
  for (std::size_t s = 0; s < site.stations.size(); ++s) {
    const StationDays& station = site.stations[s];
    const int y = kDayHeadHeight + static_cast<int>(s) * kCellPitchY;
    out += "<text class=\"code\" x=\"" + Num(kPageMargin) + "\" y=\"" + Num(y + 12) + "\">" +
           Escaped(station.station) + "</text>\n";
    for (std::size_t d = 0; d < station.days.size(); ++d) {
      out += Cell(grid_left + static_cast<int>(d) * kCellPitchX, y, station.station, station.days[d]);
    }
    if (station.error) {
      out += "<text class=\"err\" x=\"" + Num(grid_right + kErrorGap) + "\" y=\"" + Num(y + 12) + "\">" +
             Escaped(ErrorText(station)) + "<title>" + Escaped(kErrorPrefix + *station.error) + "</title></text>\n";
    }
  }
  return out + "</svg>\n</section>\n";
}

// Every box of text has a fixed height and keeps its text on one line, so
// that no text, however long, moves the grids below it.
std::string Style() {
  const std::string px = "px";
  return "*{box-sizing:border-box}\n"
         "html,body{margin:0;padding:0;background:#fff;color:#222;font-family:sans-serif}\n"
         ".head{height:" + Num(kHeaderHeight) + px + ";padding:10px " + Num(kPageMargin) + px +
         " 0;overflow:hidden;white-space:nowrap}\n"
         "h1{margin:0;font-size:20px;line-height:28px;font-weight:bold}\n"
         ".head p{margin:0;font-size:13px;line-height:18px}\n"
         "h2{margin:0;height:" + Num(kSiteHeadingHeight) + px + ";padding:0 " + Num(kPageMargin) + px +
         ";font-size:16px;line-height:" + Num(kSiteHeadingHeight) + px + ";overflow:hidden;white-space:nowrap}\n"
         "h2 .db{font-weight:normal;color:#555;margin-left:12px}\n"
         "svg{display:block}\n"
         "svg text{font-size:12px}\n"
         "text.code,text.err{font-family:monospace}\n"
         "text.err{fill:#a50f15}\n"
         "text.dd{font-size:10px;text-anchor:middle;fill:#555}\n"
         "text.mm{font-size:10px;fill:#555}\n";
}

}  // namespace

Rgb DayColour(const DayCell& cell) {
  switch (cell.verdict) {
    case DayVerdict::kComplete:
      return kCompleteColour;
    case DayVerdict::kMissing: {
      double share = 0;
      if (cell.server && *cell.server > 0) {
        share = std::clamp(static_cast<double>(cell.delivered) / static_cast<double>(*cell.server), 0.0, 1.0);
      }
      auto mix = [share](int none, int most) { return static_cast<int>(none + (most - none) * share + 0.5); };
      return {mix(kMissingNoneColour.r, kMissingMostColour.r), mix(kMissingNoneColour.g, kMissingMostColour.g),
              mix(kMissingNoneColour.b, kMissingMostColour.b)};
    }
    case DayVerdict::kStationGap:
      return kStationGapColour;
    case DayVerdict::kDeleted:
      return kDeletedColour;
    case DayVerdict::kNotYetDue:
      return kNotYetDueColour;
    case DayVerdict::kUnknown:
      return kUnknownColour;
  }
  return kUnknownColour;
}

int StationColumnWidth(const CompletenessReport& report) {
  int chars = 0;
  for (const auto& site : report.sites) {
    for (const auto& station : site.stations) chars = std::max(chars, TextWidthInChars(station.station));
  }
  return std::max(kMinStationColumn, chars * kCodeCharWidth + kPageMargin);
}

PagePoint CellCentre(const CompletenessReport& report, std::size_t site_index, std::size_t station_index,
                     std::size_t day_index) {
  int top = SitesTop();
  for (std::size_t i = 0; i < site_index && i < report.sites.size(); ++i) top += SiteHeight(report.sites[i]);
  return {GridLeft(report) + static_cast<int>(day_index) * kCellPitchX + kCellWidth / 2,
          top + kSiteHeadingHeight + kDayHeadHeight + static_cast<int>(station_index) * kCellPitchY +
              kCellHeight / 2};
}

PagePoint PageSize(const CompletenessReport& report) {
  int width = LegendWidth();
  int height = SitesTop();
  for (const auto& site : report.sites) {
    width = std::max(width, SiteSvgWidth(report, site));
    height += SiteHeight(site);
  }
  if (report.sites.empty()) height += kSiteHeadingHeight;
  return {width, height};
}

std::string CompletenessHtml(const CompletenessReport& report) {
  const std::string period = report.dates.empty() ? "no days"
                             : report.dates.size() == 1
                                 ? report.dates.front() + ", 1 day"
                                 : report.dates.front() + " to " + report.dates.back() + ", " +
                                       std::to_string(report.dates.size()) + " days";
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing may be fetched: should a text ever slip through unescaped,
      // it still loads nothing and runs nothing.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<title>websrv completeness: " +
      Escaped(period) + "</title>\n<style>\n" + Style() + "</style>\n</head>\n<body>\n";
  out += "<div class=\"head\">\n<h1>Rows delivered to the platform against rows on the database server</h1>\n";
  out += "<p>Local calendar days " + Escaped(period) + "</p>\n";
  out += "<p>Made " + Escaped(report.generated) + " by websrv-check " + Escaped(report.version) + "</p>\n</div>\n";
  out += Legend();
  if (report.sites.empty()) out += "<h2>no sites</h2>\n";
  for (const auto& site : report.sites) out += Site(report, site);
  return out + "</body>\n</html>\n";
}

}  // namespace websrv
