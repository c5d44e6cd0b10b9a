// The completeness page: its text (escaping, one cell per day, the tooltips'
// numbers, the legend, nothing fetched from outside) and what a real
// headless Chromium draws of it, read back from its screenshot at the cells'
// known places.
#include "websrv/check/completeness_html.h"

#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// ---- Reports made in code ----

// The `n` days from 1 January 2026 on, "YYYY-MM-DD": 62 reach 3 March.
std::vector<std::string> DaysFrom2026(int n) {
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<std::string> dates;
  int month = 0, day = 1;
  for (int i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-%02d-%02d", month + 1, day);
    dates.push_back(buf);
    if (++day > kMonthDays[month]) {
      day = 1;
      month = (month + 1) % 12;
    }
  }
  return dates;
}

DayCell Day(const std::string& date, DayVerdict verdict, std::optional<std::int64_t> server, std::int64_t delivered,
            std::int64_t usual = 1440, std::int64_t n = 0) {
  return {.date = date, .server = server, .delivered = delivered, .usual = usual, .verdict = verdict, .n = n};
}

// A station whose every day is complete: 1440 rows on the server, all delivered.
StationDays CompleteStation(const std::string& code, const std::vector<std::string>& dates) {
  StationDays s{code, std::nullopt, {}};
  for (const auto& d : dates) s.days.push_back(Day(d, DayVerdict::kComplete, 1440, 1440));
  return s;
}

const char kDbError[] = "Can't connect to server on '10.0.0.5' (111)";

// Two sites over 62 days with every verdict: pellagrove's KJ01 misses day 1,
// has a station gap on day 2, rows deleted on day 3 and its last day not yet
// due; marlbrook's MB07 could not be read (every day unknown) and MB08
// delivered nothing of its first day.
CompletenessReport SampleReport() {
  CompletenessReport r;
  r.dates = DaysFrom2026(62);
  r.generated = "2026-03-03 09:15:00 +08:00";
  r.version = "1.0.0";
  SiteCompleteness a{"pellagrove", "pg_platform", {}};
  StationDays kj01 = CompleteStation("KJ01", r.dates);
  kj01.days[1] = Day(r.dates[1], DayVerdict::kMissing, 1440, 1000, 1440, 440);
  kj01.days[2] = Day(r.dates[2], DayVerdict::kStationGap, 900, 900);
  kj01.days[3] = Day(r.dates[3], DayVerdict::kDeleted, 1400, 1440, 1440, 40);
  kj01.days[61] = Day(r.dates[61], DayVerdict::kNotYetDue, 560, 0);
  a.stations = {kj01, CompleteStation("KJ02", r.dates)};
  SiteCompleteness b{"marlbrook", "mb_platform", {}};
  StationDays mb07{"MB07", kDbError, {}};
  for (const auto& d : r.dates) mb07.days.push_back(Day(d, DayVerdict::kUnknown, std::nullopt, 1440));
  StationDays mb08 = CompleteStation("MB08", r.dates);
  mb08.days[0] = Day(r.dates[0], DayVerdict::kMissing, 1440, 0, 1440, 1440);
  b.stations = {mb07, mb08};
  r.sites = {a, b};
  return r;
}

// ---- Reading the page's text ----

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// What in `page` would reach outside it or run: a script, an element that
// loads (link, img, iframe, object, embed), an attribute that loads (src,
// href, srcset, action), a CSS url() other than a reference to a pattern of
// the page, an @import, a javascript:, file: or data: URL, and any http://
// or https:// at all but the SVG namespace. Attributes are looked for in
// tags only, outside their quoted values: an escaped outside text may well
// spell "src=" without being markup.
std::vector<std::string> OutsideReferences(const std::string& page) {
  std::vector<std::string> found;
  for (const char* bad : {"<script", "<link", "<img", "<iframe", "<object", "<embed", "@import", "javascript:"}) {
    if (page.find(bad) != std::string::npos) found.push_back(bad);
  }
  std::string rest = page;
  const std::string kNamespace = "xmlns=\"http://www.w3.org/2000/svg\"";
  for (auto at = rest.find(kNamespace); at != std::string::npos; at = rest.find(kNamespace)) {
    rest.erase(at, kNamespace.size());
  }
  for (const char* bad : {"http://", "https://", "file:", "data:"}) {
    if (rest.find(bad) != std::string::npos) found.push_back(bad);
  }
  for (auto at = page.find("url("); at != std::string::npos; at = page.find("url(", at + 4)) {
    if (page.compare(at, 5, "url(#") != 0) found.push_back(page.substr(at, 20));
  }
  for (auto open = page.find('<'); open != std::string::npos; open = page.find('<', open + 1)) {
    // The tag without its quoted values (escaped texts may stand there).
    std::string tag;
    char quote = 0;
    for (auto i = open; i < page.size() && (quote || page[i] != '>'); ++i) {
      if (quote) {
        if (page[i] == quote) quote = 0;
      } else if (page[i] == '"' || page[i] == '\'') {
        quote = page[i];
      } else {
        tag += page[i];
      }
    }
    for (const char* attr : {" src=", " href=", " srcset=", " action=", " xlink:href="}) {
      if (tag.find(attr) != std::string::npos) found.push_back(tag);
    }
  }
  return found;
}

// The tooltip whose first line is `first_line`, without its tags; empty when
// there is none.
std::string TooltipOf(const std::string& page, const std::string& first_line) {
  const auto at = page.find("<title>" + first_line + "\n");
  if (at == std::string::npos) return "";
  const auto start = at + 7;
  return page.substr(start, page.find("</title>", start) - start);
}

// Every text of the report that comes from outside holds the hostile text
// in turn: it comes out escaped wherever it shows, nothing of it is markup,
// and the page still reaches nothing outside.
TEST(CompletenessHtmlTest, EscapesEveryOutsideText) {
  const std::string kHostile = "<script>alert(1)</script>\"><img src=x onerror=alert(1)>&'\n<b>";
  const std::string kEscaped =
      "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&amp;&#39; &lt;b&gt;";
  const struct {
    const char* field;
    void (*set)(CompletenessReport&, const std::string&);
  } kCases[] = {
      {"station", [](CompletenessReport& r, const std::string& t) { r.sites[0].stations[0].station = t; }},
      {"datasource", [](CompletenessReport& r, const std::string& t) { r.sites[0].datasource = t; }},
      {"platformDatabase", [](CompletenessReport& r, const std::string& t) { r.sites[1].platformDatabase = t; }},
      {"error", [](CompletenessReport& r, const std::string& t) { r.sites[1].stations[0].error = t; }},
      {"version", [](CompletenessReport& r, const std::string& t) { r.version = t; }},
      {"generated", [](CompletenessReport& r, const std::string& t) { r.generated = t; }},
      {"a date",
       [](CompletenessReport& r, const std::string& t) { r.dates[5] = r.sites[0].stations[0].days[5].date = t; }},
      {"the first date", [](CompletenessReport& r, const std::string& t) { r.dates[0] = t; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    CompletenessReport report = SampleReport();
    c.set(report, kHostile);
    const std::string page = CompletenessHtml(report);
    EXPECT_THAT(page, HasSubstr(kEscaped));
    EXPECT_THAT(page, Not(HasSubstr("<b>")));
    EXPECT_THAT(page, Not(HasSubstr("alert(1)<")));
    EXPECT_THAT(OutsideReferences(page), ::testing::IsEmpty());
  }
}

TEST(CompletenessHtmlTest, ReachesNothingOutsideThePage) {
  const std::string page = CompletenessHtml(SampleReport());
  EXPECT_THAT(OutsideReferences(page), ::testing::IsEmpty());
  EXPECT_EQ(0, page.rfind("<!DOCTYPE html>\n", 0));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  // The patterns that url() names are the page's own.
  EXPECT_GT(Count(page, "url(#gap-stripes)"), 0);
  EXPECT_EQ(1, Count(page, "id=\"gap-stripes\""));
  // No font, no image, no script in any form, no event handler.
  EXPECT_THAT(page, Not(HasSubstr("@font-face")));
  std::string tags;
  for (auto open = page.find('<'); open != std::string::npos; open = page.find('<', open + 1)) {
    tags += page.substr(open, page.find('>', open) - open + 1);
  }
  for (const char* bad : {"<image", "<use", "<foreignObject", "<audio", "<video", " on"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(tags, Not(HasSubstr(bad)));
  }
}

// One square per day of each station, each with its tooltip; a station
// with a cell more than the report has dates keeps it.
TEST(CompletenessHtmlTest, DrawsOneRectPerCell) {
  CompletenessReport report = SampleReport();
  EXPECT_EQ(62 * 4, Count(CompletenessHtml(report), "<rect class=\"day\""));
  report.sites[1].stations[1].days.push_back(Day("2026-03-04", DayVerdict::kComplete, 1440, 1440));
  report.sites[0].stations.push_back(StationDays{"KJ09", std::nullopt, {}});  // no days at all
  const std::string page = CompletenessHtml(report);
  EXPECT_EQ(62 * 4 + 1, Count(page, "<rect class=\"day\""));
  EXPECT_EQ(62 * 4 + 1, Count(page, "<g><title>"));
  EXPECT_THAT(TooltipOf(page, "2026-03-04, station MB08"), HasSubstr("complete"));
  EXPECT_THAT(page, HasSubstr(">KJ09</text>"));
  // The page is wide enough for the extra column.
  EXPECT_GE(PageSize(report).x, CellCentre(report, 1, 1, 62).x + kCellWidth / 2 + kPageMargin);
  // Unknown days carry their mark, station gaps their stripes; the legend
  // shows each once more.
  EXPECT_EQ(62 + 1, Count(page, "<circle "));
  EXPECT_EQ(2, Count(page, "fill=\"url(#gap-stripes)\"/>"));  // one cell and the legend's swatch
}

TEST(CompletenessHtmlTest, TooltipsGiveTheNumbers) {
  const struct {
    const char* name;
    DayCell cell;
    std::string want;
  } kCases[] = {
      {"missing", Day("2026-01-02", DayVerdict::kMissing, 1440, 1000, 1440, 440),
       "missing 440 rows\nserver 1440 rows, delivered 1000 rows (69.4%)\nusual day 1440 rows"},
      // 1439 of 1440 is 99.93%: cut, not rounded up to a complete-looking 100.0%.
      {"missing one row", Day("2026-01-03", DayVerdict::kMissing, 1440, 1439, 1440, 1),
       "missing 1 row\nserver 1440 rows, delivered 1439 rows (99.9%)\nusual day 1440 rows"},
      {"deleted", Day("2026-01-04", DayVerdict::kDeleted, 1400, 1440, 1440, 40),
       "deleted: 40 rows fewer than delivered\nserver 1400 rows, delivered 1440 rows (102.8%)\nusual day 1440 rows"},
      {"station gap", Day("2026-01-05", DayVerdict::kStationGap, 900, 900),
       "station gap\nserver 900 rows, delivered 900 rows (100.0%)\nusual day 1440 rows"},
      {"complete, usual day not known", Day("2026-01-06", DayVerdict::kComplete, 1, 1, 0),
       "complete\nserver 1 row, delivered 1 row (100.0%)"},
      {"not yet due", Day("2026-01-07", DayVerdict::kNotYetDue, 560, 0),
       "not yet due\nserver 560 rows, delivered 0 rows (0.0%)\nusual day 1440 rows"},
      {"nothing on the server", Day("2026-01-08", DayVerdict::kComplete, 0, 0, 0),
       "complete\nserver 0 rows, delivered 0 rows"},
      {"unknown", Day("2026-01-09", DayVerdict::kUnknown, std::nullopt, 1440),
       "unknown\nserver not read, delivered 1440 rows\nusual day 1440 rows"},
  };
  CompletenessReport report;
  report.sites.push_back({"pellagrove", "pg_platform", {}});
  StationDays station{"KJ01", std::nullopt, {}};
  for (const auto& c : kCases) {
    report.dates.push_back(c.cell.date);
    station.days.push_back(c.cell);
  }
  report.sites[0].stations.push_back(station);
  const std::string page = CompletenessHtml(report);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cell.date + ", station KJ01\n" + c.want, TooltipOf(page, c.cell.date + ", station KJ01"));
  }
}

TEST(CompletenessHtmlTest, ShowsTheHeadingTheLegendAndEachSite) {
  const std::string page = CompletenessHtml(SampleReport());
  EXPECT_THAT(page, HasSubstr("2026-01-01 to 2026-03-03, 62 days"));
  EXPECT_THAT(page, HasSubstr("Made 2026-03-03 09:15:00 +08:00 by websrv-check 1.0.0"));
  EXPECT_THAT(page, HasSubstr("<h2>pellagrove <span class=\"db\">platform database pg_platform</span></h2>"));
  EXPECT_THAT(page, HasSubstr("<h2>marlbrook <span class=\"db\">platform database mb_platform</span></h2>"));
  EXPECT_THAT(page, HasSubstr(">server not read: Can&#39;t connect to server on &#39;10.0.0.5&#39; (111)<"));
  // The legend: every verdict's word beside a swatch of its colour.
  const auto legend_at = page.find("<svg class=\"legend\"");
  ASSERT_NE(std::string::npos, legend_at);
  const std::string legend = page.substr(legend_at, page.find("</svg>", legend_at) - legend_at);
  auto hex = [](Rgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return std::string(buf);
  };
  const struct {
    DayVerdict verdict;
    std::vector<std::string> fills;
  } kEntries[] = {
      {DayVerdict::kComplete, {hex(kCompleteColour)}},
      {DayVerdict::kMissing, {hex(kMissingNoneColour), hex(kMissingMostColour)}},
      {DayVerdict::kStationGap, {"url(#gap-stripes)"}},
      {DayVerdict::kDeleted, {hex(kDeletedColour)}},
      {DayVerdict::kNotYetDue, {hex(kNotYetDueColour)}},
      {DayVerdict::kUnknown, {hex(kUnknownColour)}},
  };
  for (const auto& e : kEntries) {
    SCOPED_TRACE(std::string(VerdictWord(e.verdict)));
    const auto word_at = legend.find(">" + std::string(VerdictWord(e.verdict)));
    ASSERT_NE(std::string::npos, word_at);
    const auto entry_at = legend.rfind("<g class=\"entry\">", word_at);
    const std::string entry = legend.substr(entry_at, word_at - entry_at);
    for (const auto& fill : e.fills) EXPECT_THAT(entry, HasSubstr("fill=\"" + fill + "\""));
  }
  // Each month over its first column: January over column 0, February
  // over 31, March over 59.
  const int left = kPageMargin + StationColumnWidth(SampleReport());
  for (int column : {0, 31, 59}) {
    SCOPED_TRACE(column);
    EXPECT_THAT(page, HasSubstr("<text class=\"mm\" x=\"" + std::to_string(left + column * (kCellWidth + kCellGap)) +
                                "\" y=\"13\">" + SampleReport().dates[column].substr(0, 7) + "</text>"));
  }
}

// A first column that a new month follows at once gets no month of its own:
// the two texts would run into each other.
TEST(CompletenessHtmlTest, LeavesOutAMonthThatWouldMeetTheNext) {
  CompletenessReport report;
  report.dates = {"2026-01-31", "2026-02-01", "2026-02-02"};
  report.sites.push_back({"pellagrove", "pg_platform", {}});
  const std::string page = CompletenessHtml(report);
  EXPECT_THAT(page, Not(HasSubstr(">2026-01</text>")));
  EXPECT_EQ(1, Count(page, ">2026-02</text>"));
  EXPECT_THAT(page, HasSubstr("no stations"));
  EXPECT_THAT(page, HasSubstr("2026-01-31 to 2026-02-02, 3 days"));
}

// A database's error can be long: the row shows its first kMaxErrorChars
// characters, cut between two characters of UTF-8, and the tooltip all of
// it; the page grows as wide as the row needs.
TEST(CompletenessHtmlTest, CutsALongErrorForItsRowAndKeepsItWholeInTheTooltip) {
  CompletenessReport report = SampleReport();
  const std::string kLong = std::string(kMaxErrorChars - 1, 'x') + "\xc3\xa9" + "tail of the error";
  report.sites[1].stations[0].error = kLong;
  const std::string page = CompletenessHtml(report);
  EXPECT_THAT(page, HasSubstr(">server not read: " + std::string(kMaxErrorChars - 1, 'x') + "\xc3\xa9...<title>"));
  EXPECT_THAT(page, HasSubstr("<title>server not read: " + kLong + "</title>"));
  EXPECT_GT(PageSize(report).x, PageSize(SampleReport()).x);
  EXPECT_GE(PageSize(report).x, static_cast<int>(kMaxErrorChars) * kCodeCharWidth);
}

TEST(CompletenessHtmlTest, HandlesAnEmptyReport) {
  const CompletenessReport report;
  const std::string page = CompletenessHtml(report);
  EXPECT_THAT(page, HasSubstr("no days"));
  EXPECT_THAT(page, HasSubstr("<h2>no sites</h2>"));
  EXPECT_THAT(page, HasSubstr("</html>"));
  EXPECT_EQ(kHeaderHeight + kLegendHeight + kSiteHeadingHeight, PageSize(report).y);
}

// A missing day is red however much of it arrived, darker the less did.
TEST(DayColourTest, GradesAMissingDayWithinRed) {
  const struct {
    const char* name;
    DayCell cell;
    Rgb want;
  } kCases[] = {
      {"nothing delivered", Day("d", DayVerdict::kMissing, 1440, 0), kMissingNoneColour},
      {"all but one row", Day("d", DayVerdict::kMissing, 1000000, 999999), kMissingMostColour},
      {"half", Day("d", DayVerdict::kMissing, 1440, 720),
       {(165 + 239 + 1) / 2, (15 + 59 + 1) / 2, (21 + 44 + 1) / 2}},
      {"server not read", Day("d", DayVerdict::kMissing, std::nullopt, 5), kMissingNoneColour},
      {"more than the server", Day("d", DayVerdict::kMissing, 10, 50), kMissingMostColour},
      {"complete", Day("d", DayVerdict::kComplete, 1, 1), kCompleteColour},
      {"deleted", Day("d", DayVerdict::kDeleted, 1, 2), kDeletedColour},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rgb got = DayColour(c.cell);
    EXPECT_EQ(c.want.r, got.r);
    EXPECT_EQ(c.want.g, got.g);
    EXPECT_EQ(c.want.b, got.b);
  }
}

// ---- The page in a real browser ----

struct Image {
  int width = 0, height = 0;
  std::vector<png_byte> rgb;  // rows of width * 3 bytes, top first
  Rgb At(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

std::expected<Image, std::string> ReadPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return std::unexpected(path + ": " + png.message);
  png.format = PNG_FORMAT_RGB;
  Image image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
    std::string error = path + ": " + png.message;
    png_image_free(&png);
    return std::unexpected(error);
  }
  return image;
}

constexpr std::chrono::seconds kChromiumLimit{60};

// Has headless Chromium draw `html_path` into a window of `size` and
// returns the screenshot. Chromium keeps its profile, cache and crash files
// in `dir` and runs in a network namespace of its own, where there is no
// network but a loopback that is down: besides the switches that keep it
// from calling home and resolving any host, its probes (a UDP connect to a
// public address to learn whether IPv6 works) find nothing to reach. It is
// killed when it takes longer than kChromiumLimit.
std::expected<Image, std::string> Screenshot(const std::string& dir, const std::string& html_path, PagePoint size) {
  const std::string chromium = testing::FindProgram("chromium");
  if (chromium.empty()) {
    return std::unexpected(
        "chromium is not installed: scripts/install-deps installs it (the Debian package chromium), as CI does");
  }
  const std::string unshare = testing::FindProgram("unshare");
  if (unshare.empty()) {
    return std::unexpected("unshare (util-linux) is not installed: it keeps chromium off the network");
  }
  std::vector<std::string> args = {unshare, "--net"};
  // Without root, a user namespace of its own lets unshare make the network one.
  if (geteuid() != 0) args.push_back("--map-root-user");
  const std::string png_path = dir + "/page.png";
  const std::string log_path = dir + "/chromium.log";
  args.insert(args.end(),
              {"--", chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
               "--force-device-scale-factor=1",
               "--window-size=" + std::to_string(size.x) + "," + std::to_string(size.y),
               "--user-data-dir=" + dir + "/profile", "--no-first-run", "--no-default-browser-check",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--metrics-recording-only", "--disable-default-apps", "--disable-extensions",
               "--host-resolver-rules=MAP * ~NOTFOUND", "--screenshot=" + png_path, "file://" + html_path});
  // unshare runs chromium in its own process (an exec, no fork): the pid is
  // chromium's, and the kernel kills it should this test die first.
  auto pid = testing::StartProcess({
      .args = args,
      .env = {{"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/config"}, {"XDG_CACHE_HOME", dir + "/cache"}},
      .out_path = log_path,
      .err_path = log_path,
  });
  if (!pid) return std::unexpected("cannot start chromium: " + pid.error().message);
  const auto deadline = std::chrono::steady_clock::now() + kChromiumLimit;
  int status = 0;
  while (waitpid(*pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(*pid, SIGKILL);
      testing::WaitGone(*pid, std::chrono::seconds(5));
      return std::unexpected("chromium took longer than " + std::to_string(kChromiumLimit.count()) +
                             " s and was killed; its output:\n" + testing::ReadTail(log_path, 3000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("chromium failed (wait status " + std::to_string(status) + "); its output:\n" +
                           testing::ReadTail(log_path, 3000));
  }
  auto image = ReadPng(png_path);
  if (!image) return std::unexpected(image.error() + "; chromium's output:\n" + testing::ReadTail(log_path, 3000));
  return image;
}

bool Near(Rgb got, Rgb want, int tolerance = 6) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

std::string Text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The kinds of colour a reader tells apart, told here without the page's
// own constants: a mix-up of two verdicts' colours is caught even when the
// constants agree with the page.
bool Green(Rgb c) { return c.g > 120 && c.r < 80 && c.b < 120; }
bool Red(Rgb c) { return c.r > 140 && c.g < 80 && c.b < 80; }
bool Amber(Rgb c) { return c.r > 200 && c.g > 110 && c.g < 190 && c.b < 60; }
bool GreyBlue(Rgb c) { return c.b > 140 && c.b > c.r + 40 && c.g > c.r; }
bool Grey(Rgb c, int low, int high) {
  return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) <= 8 && c.r >= low && c.r <= high;
}
bool LightGrey(Rgb c) { return Grey(c, 200, 240); }
bool DarkGrey(Rgb c) { return Grey(c, 50, 110); }
bool White(Rgb c) { return c.r >= 250 && c.g >= 250 && c.b >= 250; }

// The page of SampleReport as Chromium draws it: each verdict's cell in its
// colour and with its mark, where CellCentre says, with white between the
// cells; the error beside its row. Both sites and the last of 62 columns are
// looked at, so that a page off by a row or a column shows.
TEST(CompletenessHtmlBrowserTest, ChromiumDrawsEachVerdictWhereCellCentreSays) {
  const CompletenessReport report = SampleReport();
  TempDir dir;
  const std::string html = dir.Write("page.html", CompletenessHtml(report));
  const PagePoint size = PageSize(report);
  auto shot = Screenshot(dir.path(), html, size);
  if (!shot) FAIL() << shot.error();
  const Image& image = *shot;
  ASSERT_EQ(size.x, image.width);
  ASSERT_EQ(size.y, image.height);

  enum class Look { kSolid, kStriped, kDotted };
  const struct {
    const char* name;
    std::size_t site, station, day;
    Look look;
    bool (*kind)(Rgb);
  } kCells[] = {
      {"complete", 0, 0, 0, Look::kSolid, Green},
      {"missing, most delivered", 0, 0, 1, Look::kSolid, Red},
      {"station gap", 0, 0, 2, Look::kStriped, GreyBlue},
      {"deleted", 0, 0, 3, Look::kSolid, Amber},
      {"complete after", 0, 0, 4, Look::kSolid, Green},
      {"not yet due, last column", 0, 0, 61, Look::kSolid, LightGrey},
      {"complete, second station, last column", 0, 1, 61, Look::kSolid, Green},
      {"unknown, second site", 1, 0, 0, Look::kDotted, DarkGrey},
      {"unknown, last column", 1, 0, 61, Look::kDotted, DarkGrey},
      {"missing, nothing delivered", 1, 1, 0, Look::kSolid, Red},
      {"complete, last station", 1, 1, 30, Look::kSolid, Green},
  };
  const int half_w = kCellWidth / 2 - 1, half_h = kCellHeight / 2 - 1;
  for (const auto& c : kCells) {
    SCOPED_TRACE(c.name);
    const DayCell& cell = report.sites[c.site].stations[c.station].days[c.day];
    const Rgb want = DayColour(cell);
    const PagePoint at = CellCentre(report, c.site, c.station, c.day);
    ASSERT_LT(at.x + kCellWidth, image.width);
    ASSERT_LT(at.y + kCellHeight, image.height);
    // The white around the cell: right of it and below it.
    EXPECT_TRUE(White(image.At(at.x + kCellWidth / 2, at.y))) << Text(image.At(at.x + kCellWidth / 2, at.y));
    EXPECT_TRUE(White(image.At(at.x, at.y + kCellHeight / 2))) << Text(image.At(at.x, at.y + kCellHeight / 2));
    switch (c.look) {
      case Look::kSolid:
        // Every pixel of the cell, to its edges.
        for (int y = at.y - half_h - 1; y <= at.y + half_h; ++y) {
          for (int x = at.x - half_w - 1; x <= at.x + half_w; ++x) {
            const Rgb got = image.At(x, y);
            if (!Near(got, want) || !c.kind(got)) {
              ADD_FAILURE() << "pixel " << x << "," << y << " is " << Text(got) << ", want " << Text(want);
              y = at.y + half_h + 1;
              break;
            }
          }
        }
        break;
      case Look::kStriped: {
        // The ground and the stripes, each over a good part of the cell.
        int ground = 0, stripe = 0, total = 0;
        for (int y = at.y - half_h; y < at.y + half_h; ++y) {
          for (int x = at.x - half_w; x < at.x + half_w; ++x) {
            const Rgb got = image.At(x, y);
            ground += Near(got, kStationGapColour, 10) && c.kind(got);
            stripe += Near(got, kStationGapMarkColour, 10);
            ++total;
          }
        }
        EXPECT_GT(ground, total / 5) << ground << " of " << total;
        EXPECT_GT(stripe, total / 8) << stripe << " of " << total;
        break;
      }
      case Look::kDotted: {
        // The white dot in the middle, the dark grey at the corners.
        EXPECT_TRUE(Near(image.At(at.x, at.y), kUnknownMarkColour)) << Text(image.At(at.x, at.y));
        const PagePoint corners[] = {{at.x - half_w, at.y - half_h}, {at.x + half_w, at.y + half_h}};
        for (const PagePoint corner : corners) {
          const Rgb got = image.At(corner.x, corner.y);
          EXPECT_TRUE(Near(got, want) && c.kind(got)) << Text(got) << ", want " << Text(want);
        }
        break;
      }
    }
  }

  // MB07's error stands right of its row: dark red text where the page is
  // otherwise white.
  const PagePoint last = CellCentre(report, 1, 0, 61);
  int text_pixels = 0;
  for (int y = last.y - half_h; y <= last.y + half_h; ++y) {
    for (int x = last.x + kCellWidth; x < std::min(image.width, last.x + kCellWidth + 200); ++x) {
      const Rgb got = image.At(x, y);
      text_pixels += got.r > got.g + 60 && got.r > got.b + 60;
    }
  }
  EXPECT_GT(text_pixels, 20);
}

}  // namespace
}  // namespace websrv
