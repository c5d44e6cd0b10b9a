// The completeness report (completeness_report.h) as one HTML page that
// stands alone: inline CSS and inline SVG, no script, no font, no image and
// no reference to anything outside the page, so that it opens offline and
// from a file:// URL. One grid per site, its stations as rows and the days of
// the period as columns; each day is a coloured square whose tooltip gives
// the numbers.
//
// The layout has fixed sizes in CSS pixels, every text on one line in a box
// of fixed height, so that where a cell lands on the page follows from the
// report alone (CellCentre): the page's test finds the cells in a browser's
// screenshot. Every text that comes from outside (station codes, data source
// ids, database errors, the version, the time text) is HTML-escaped.
#pragma once

#include <cstddef>
#include <string>

#include "websrv/check/completeness_report.h"

namespace websrv {

// The page's geometry, in CSS pixels at zoom 1. From the top: the heading
// (title, period, time and version), the legend, then for each site its
// heading, the row of months and days over its columns, one row per station
// (at least one: a site without stations says so in it) and a space below.
// The station codes stand left of the grid in a column as wide as the
// longest code needs (StationColumnWidth); a station's error stands right of
// its row.
inline constexpr int kPageMargin = 12;         // left of the station codes, and right of the widest row
inline constexpr int kHeaderHeight = 80;
inline constexpr int kLegendHeight = 36;
inline constexpr int kSiteHeadingHeight = 36;
inline constexpr int kDayHeadHeight = 34;      // the month row and the day row over the columns
inline constexpr int kCellWidth = 16;
inline constexpr int kCellHeight = 16;
inline constexpr int kCellGap = 2;             // white between two cells, across and down
inline constexpr int kSiteBottomMargin = 12;
inline constexpr int kMinStationColumn = 72;
inline constexpr int kCodeCharWidth = 8;       // room for one character of a 12px monospace text
inline constexpr std::size_t kMaxErrorChars = 200;  // a longer error is cut for the row; its tooltip has it whole

// The colours of the cells, and of the marks drawn on the two verdicts that
// must not be told by colour alone.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
inline constexpr Rgb kCompleteColour{26, 152, 80};     // green
inline constexpr Rgb kMissingNoneColour{165, 15, 21};  // red: nothing of the day delivered
inline constexpr Rgb kMissingMostColour{239, 59, 44};  // red: all but a little delivered
inline constexpr Rgb kStationGapColour{111, 143, 174}; // grey-blue, under diagonal stripes
inline constexpr Rgb kStationGapMarkColour{44, 62, 80};
inline constexpr Rgb kDeletedColour{243, 156, 18};     // amber
inline constexpr Rgb kNotYetDueColour{221, 221, 221};  // light grey
inline constexpr Rgb kUnknownColour{77, 77, 77};       // dark grey, with a white dot in the middle
inline constexpr Rgb kUnknownMarkColour{255, 255, 255};

// The colour of a cell: by its verdict, and for a missing day graded from
// kMissingNoneColour to kMissingMostColour by the share of the server's rows
// that was delivered. For a station gap, the ground under its stripes.
Rgb DayColour(const DayCell& cell);

// The width of the column of station codes: room for the longest code of any
// site (a character outside ASCII counts twice), at least kMinStationColumn.
int StationColumnWidth(const CompletenessReport& report);

// A point on the page, in CSS pixels from its top-left corner at zoom 1.
struct PagePoint {
  int x = 0;
  int y = 0;
};

// The centre of the cell of `day_index` in the row of `station_index` of
// site `site_index` (indices into report.sites, its stations and their
// days). The cell covers the pixels from x - kCellWidth / 2 to
// x + kCellWidth / 2 - 1 across and from y - kCellHeight / 2 to
// y + kCellHeight / 2 - 1 down; the kCellGap pixels right of it and below it
// are white.
PagePoint CellCentre(const CompletenessReport& report, std::size_t site_index, std::size_t station_index,
                     std::size_t day_index);

// The size of the whole page: what a window needs to show all of it.
PagePoint PageSize(const CompletenessReport& report);

// The page. A station with more cells than the report has dates gets them
// all, in further columns without a heading: nothing given is left out.
std::string CompletenessHtml(const CompletenessReport& report);

}  // namespace websrv
