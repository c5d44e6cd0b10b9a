// The resend requests: an operator's request is checked with one clear line
// for each mistake, its stretch read in the zone given and cut into runs
// that meet exactly, its file read back strictly, and the queue of files
// beside the state file follows nothing planted there and loses nothing
// when a write fails.
#include "websrv/delivery/resend_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fault_env.h"
#include "testing/test_io.h"
#include "websrv/delivery/delivery_state.h"

namespace websrv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kH = 3600;
// 2026-04-18 12:00:00 in Shanghai (04:00:00 UTC): "now" of most cases.
constexpr std::int64_t kNow = 1776484800;
// 2026-04-01 00:00:00 in Shanghai, and in UTC.
constexpr std::int64_t kApr1Shanghai = 1774972800;
constexpr std::int64_t kApr1Utc = 1775001600;
// 2026-03-29 01:00:00 UTC: Berlin's clock goes from 02:00 CET to 03:00 CEST.
constexpr std::int64_t kBerlinSpring = 1774746000;
// 2026-10-25 00:30:00 UTC: 02:30 CEST, the first of Berlin's two 02:30s;
// the second, 02:30 CET, comes an hour later.
constexpr std::int64_t kBerlinAutumn0230 = 1792888200;
// 2026-11-01 00:00:00 UTC, a "now" after both changes.
constexpr std::int64_t kNowNovember = 1793491200;

const TimeZone kShanghai = FindZone("Asia/Shanghai");
const TimeZone kBerlin = FindZone("Europe/Berlin");
const TimeZone kUtc = TimeZone();

bool IsId(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MakeResendRequestTest, EachMistakeIsRefusedWithOneLineThatSaysWhatIsRight) {
  const std::string long_site(300, 'x');
  const struct {
    const char* name;
    ResendArgs args;
    std::string want;
  } kCases[] = {
      {"unknown site",
       {"x", "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""},
       "-site \"x\": no site of the site table reads this data source (sites: pellagrove, quinmere, tarnwick)"},
      {"a site with control characters is shown escaped",
       {"pella\ngrove\x1b[2J", "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""},
       "-site \"pella\\ngrove\\u001b[2J\": no site of the site table reads this data source (sites: pellagrove, "
       "quinmere, tarnwick)"},
      {"a long site is cut",
       {long_site, "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""},
       "-site \"" + std::string(128, 'x') +
           "\xE2\x80\xA6 (172 bytes more)\": no site of the site table reads this data source (sites: pellagrove, "
           "quinmere, tarnwick)"},
      {"no site",
       {"", "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""},
       "-site is missing: give the data source of a site (sites: pellagrove, quinmere, tarnwick)"},
      {"unknown station",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", "JY03,JY99"},
       "-stations: the site \"pellagrove\" has no station \"JY99\" (its stations: JY03, JY05, JY06, JY08, JY04)"},
      {"a station of another site",
       {"quinmere", "2026-04-01 00:00:00", "2026-04-02 00:00:00", "JY03"},
       "-stations: the site \"quinmere\" has no station \"JY03\" (its stations: JY13, JY15, JY20)"},
      {"a blank is part of the code",
       {"quinmere", "2026-04-01 00:00:00", "2026-04-02 00:00:00", "JY13, JY15"},
       "-stations: the site \"quinmere\" has no station \" JY15\" (its stations: JY13, JY15, JY20)"},
      {"a station twice",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", "JY03,JY05,JY03"},
       "-stations: \"JY03\" is given twice: give each station once"},
      {"an empty element",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", "JY03,,JY05"},
       "-stations \"JY03,,JY05\": element 2 is empty: give station codes separated by commas, e.g. JY03,JY05"},
      {"a comma at the end",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", "JY03,"},
       "-stations \"JY03,\": element 2 is empty: give station codes separated by commas, e.g. JY03,JY05"},
      {"no -from",
       {"pellagrove", "", "2026-04-02 00:00:00", ""},
       "-from is missing: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"no -to",
       {"pellagrove", "2026-04-01 00:00:00", "", ""},
       "-to is missing: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"30 February does not roll into March",
       {"pellagrove", "2026-02-30 00:00:00", "2026-03-03 00:00:00", ""},
       "-from \"2026-02-30 00:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"29 February of a year that has none",
       {"pellagrove", "2026-02-28 00:00:00", "2026-02-29 00:00:00", ""},
       "-to \"2026-02-29 00:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"24:00:00",
       {"pellagrove", "2026-04-01 24:00:00", "2026-04-02 00:00:00", ""},
       "-from \"2026-04-01 24:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"a date alone",
       {"pellagrove", "2026-04-01", "2026-04-02 00:00:00", ""},
       "-from \"2026-04-01\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"another form that the database layer would read",
       {"pellagrove", "2026/04/01 00:00:00", "2026-04-02 00:00:00", ""},
       "-from \"2026/04/01 00:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"a fraction",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00.5", ""},
       "-to \"2026-04-02 00:00:00.5\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"one-digit hour",
       {"pellagrove", "2026-04-01 0:00:00", "2026-04-02 00:00:00", ""},
       "-from \"2026-04-01 0:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"trailing text",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00 CST", ""},
       "-to \"2026-04-02 00:00:00 CST\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"a control character in a time",
       {"pellagrove", "2026-04-01\n00:00:00", "2026-04-02 00:00:00", ""},
       "-from \"2026-04-01\\n00:00:00\" is no time: give it as 'YYYY-MM-DD hh:mm:ss' in the local zone"},
      {"before 2000",
       {"pellagrove", "1999-12-31 00:00:00", "2000-01-02 00:00:00", ""},
       "-from \"1999-12-31 00:00:00\" lies outside 2000-01-01 to 2200-01-01 (UTC): give a time within them"},
      {"-from equal to -to",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-01 00:00:00", ""},
       "-from \"2026-04-01 00:00:00\" is not before -to \"2026-04-01 00:00:00\": give the stretch's start as -from "
       "and its end as -to"},
      {"-from after -to",
       {"pellagrove", "2026-04-02 00:00:00", "2026-04-01 00:00:00", ""},
       "-from \"2026-04-02 00:00:00\" is not before -to \"2026-04-01 00:00:00\": give the stretch's start as -from "
       "and its end as -to"},
      {"31 days and a second",
       {"pellagrove", "2026-03-01 00:00:00", "2026-04-01 00:00:01", ""},
       "-from \"2026-03-01 00:00:00\" to -to \"2026-04-01 00:00:01\" is longer than 31 days: resend at most 31 days "
       "at a time"},
      {"-to a second more than an hour ahead",
       {"pellagrove", "2026-04-18 00:00:00", "2026-04-18 13:00:01", ""},
       "-to \"2026-04-18 13:00:01\" lies more than an hour after now (2026-04-18 12:00:00): give one at most an hour "
       "ahead"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto made = MakeResendRequest(c.args, BuiltInSites(), kNow, kShanghai);
    ASSERT_FALSE(made) << ResendRequestToJson(*made);
    EXPECT_EQ(made.error().message, c.want);
    EXPECT_EQ(made.error().message.find('\n'), std::string::npos);
  }
  // A request file keeps its times to 2000-2200: a clock outside them is
  // refused before it is written into one.
  auto made = MakeResendRequest({"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""}, BuiltInSites(),
                                kLatestStateTime + 30 * kDay, kUtc);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "the clock reads 2200-01-31 00:00:00, outside 2000 to 2200: set the clock right first");
}

// The stretch in Unix seconds, from the wall clock of the zone given, and
// the stations in the order they go.
TEST(MakeResendRequestTest, ReadsTheStretchInTheZoneGiven) {
  const struct {
    const char* name;
    ResendArgs args;
    TimeZone zone;
    std::int64_t now;
    std::vector<std::string> stations;
    std::int64_t from, to;
  } kCases[] = {
      {"all of a site's stations: start-up ones, then the scheduled passes' that are new",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""},
       kShanghai,
       kNow,
       {"JY03", "JY05", "JY06", "JY08", "JY04"},
       kApr1Shanghai,
       kApr1Shanghai + kDay},
      {"the same texts in UTC are eight hours later",
       {"pellagrove", "2026-04-01 00:00:00", "2026-04-02 00:00:00", ""},
       kUtc,
       kNow,
       {"JY03", "JY05", "JY06", "JY08", "JY04"},
       kApr1Utc,
       kApr1Utc + kDay},
      {"some stations, in the order given",
       {"pellagrove", "2026-04-01 08:30:15", "2026-04-01 09:00:00", "JY05,JY04"},
       kShanghai,
       kNow,
       {"JY05", "JY04"},
       kApr1Shanghai + 8 * kH + 30 * 60 + 15,
       kApr1Shanghai + 9 * kH},
      {"exactly 31 days",
       {"quinmere", "2026-03-01 00:00:00", "2026-04-01 00:00:00", "JY20"},
       kShanghai,
       kNow,
       {"JY20"},
       kApr1Shanghai - 31 * kDay,
       kApr1Shanghai},
      {"-to exactly an hour ahead",
       {"quinmere", "2026-04-18 11:00:00", "2026-04-18 13:00:00", ""},
       kShanghai,
       kNow,
       {"JY13", "JY15", "JY20"},
       kNow - kH,
       kNow + kH},
      {"-to an hour ahead in UTC",
       {"quinmere", "2026-04-18 04:00:00", "2026-04-18 05:00:00", ""},
       kUtc,
       kNow,
       {"JY13", "JY15", "JY20"},
       kNow,
       kNow + kH},
      {"a leap day",
       {"tarnwick", "2028-02-29 00:00:00", "2028-02-29 23:59:59", "JY12"},
       kUtc,
       1835395200 + kDay,  // 2028-03-01 00:00:00 UTC
       {"JY12"},
       1835395200,
       1835395200 + kDay - 1},
      // Berlin's clock skips 02:00 to 03:00 on 2026-03-29: 02:30:00 stands for
      // the moment of the change, so the stretch holds every row whose time
      // text lies between the two texts (none was written with 02:xx).
      {"a -from that the clock skipped begins at the change",
       {"tarnwick", "2026-03-29 02:30:00", "2026-03-29 04:00:00", ""},
       kBerlin,
       kNowNovember,
       {"JY12", "JY17", "JY19"},
       kBerlinSpring,
       kBerlinSpring + kH},
      {"a -to that the clock skipped ends the second before the change",
       {"tarnwick", "2026-03-29 01:00:00", "2026-03-29 02:30:00", ""},
       kBerlin,
       kNowNovember,
       {"JY12", "JY17", "JY19"},
       kBerlinSpring - kH,
       kBerlinSpring - 1},
      {"the hour of the change is one hour long",
       {"tarnwick", "2026-03-29 01:00:00", "2026-03-29 03:00:00", ""},
       kBerlin,
       kNowNovember,
       {"JY12", "JY17", "JY19"},
       kBerlinSpring - kH,
       kBerlinSpring},
      // On 2026-10-25 it goes back from 03:00 CEST to 02:00 CET: 02:30 comes
      // twice, and the stretch takes both.
      {"a time that came twice: -from the first, -to the second",
       {"tarnwick", "2026-10-25 02:30:00", "2026-10-25 02:30:00", ""},
       kBerlin,
       kNowNovember,
       {"JY12", "JY17", "JY19"},
       kBerlinAutumn0230,
       kBerlinAutumn0230 + kH},
  };
  std::set<std::string> ids;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto made = MakeResendRequest(c.args, BuiltInSites(), c.now, c.zone);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(IsId(made->id)) << made->id;
    ids.insert(made->id);
    EXPECT_EQ(made->datasource, c.args.site);
    EXPECT_EQ(made->stations, c.stations);
    EXPECT_EQ(made->from, c.from);
    EXPECT_EQ(made->to, c.to);
    EXPECT_EQ(made->fromText, c.args.from);
    EXPECT_EQ(made->toText, c.args.to);
    EXPECT_EQ(made->requestedAt, c.now);
    EXPECT_EQ(made->status, ResendRequest::Status::kQueued);
    EXPECT_EQ(made->attempts, 0);
    EXPECT_FALSE(made->nextTry);
    EXPECT_FALSE(made->endedAt);
    EXPECT_EQ(made->reason, "");
    auto back = ResendRequestFromJson(ResendRequestToJson(*made));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *made);
  }
  EXPECT_EQ(ids.size(), std::size(kCases)) << "every request has an id of its own";
}

TEST(ResendSlicesTest, RunsOfTwelveHoursMeetExactly) {
  constexpr std::int64_t kT = kApr1Shanghai;
  using Slices = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const struct {
    const char* name;
    std::int64_t from, to;
    Slices want;  // empty: only the general checks below
    std::size_t count;
  } kCases[] = {
      {"five seconds", kT, kT + 4, {{kT, kT + 4}}, 1},
      {"one second", kT, kT, {{kT, kT}}, 1},
      {"twelve hours", kT, kT + 12 * kH - 1, {{kT, kT + 12 * kH - 1}}, 1},
      {"twelve hours and a second", kT, kT + 12 * kH, {{kT, kT + 12 * kH - 1}, {kT + 12 * kH, kT + 12 * kH}}, 2},
      {"a day as the request gives it, its last second included",
       kT,
       kT + kDay,
       {{kT, kT + 12 * kH - 1}, {kT + 12 * kH, kT + kDay - 1}, {kT + kDay, kT + kDay}},
       3},
      {"31 days, from an odd second", kT + 7, kT + 7 + 31 * kDay, {}, 63},
      {"nothing when the end lies before the start", kT, kT - 1, {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Slices got = ResendSlices(c.from, c.to);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    ASSERT_EQ(got.size(), c.count);
    if (got.empty()) continue;
    EXPECT_EQ(got.front().first, c.from);
    EXPECT_EQ(got.back().second, c.to);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(got[i].first, got[i].second) << "slice " << i;
      EXPECT_LE(got[i].second - got[i].first + 1, 12 * kH) << "slice " << i;
      if (i > 0) {
        EXPECT_EQ(got[i].first, got[i - 1].second + 1) << "no gap and no overlap before slice " << i;
      }
    }
  }
}

ResendRequest SampleRequest(std::string id = "3f9a0c1b2d4e5f60", std::int64_t requested_at = kNow) {
  ResendRequest r;
  r.id = std::move(id);
  r.datasource = "pellagrove";
  r.stations = {"JY03", "JY05"};
  r.from = kApr1Shanghai;
  r.to = kApr1Shanghai + kDay;
  r.fromText = "2026-04-01 00:00:00";
  r.toText = "2026-04-02 00:00:00";
  r.requestedAt = requested_at;
  return r;
}

// What Python's strict json module reads from `text`: datasource and reason
// as hexadecimal UTF-8. Error: its complaint.
std::expected<std::string, std::string> ReadWithPython(const testing::TempDir& dir, const std::string& text) {
  const std::string path = dir.Write("request.json", text);
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys\n"
      "d = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"))\n"
      "print(d[\"datasource\"].encode().hex(), d[\"reason\"].encode().hex())' " +
      path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::unexpected("cannot start python3");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::unexpected("python3 refused the text: " + out);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(ResendRequestJsonTest, EveryMemberRoundTripsAndStandardReadersTakeTheText) {
  testing::TempDir dir;
  ResendRequest queued = SampleRequest();
  queued.attempts = 3;
  queued.nextTry = kNow + 600;
  queued.reason = "station JY03: query failed: \"quotes\" \\ 50%41 \x01\x1b[2J\n U+2028 \xE2\x80\xA8 中文";
  ResendRequest done = SampleRequest("00000000000000ff");
  done.status = ResendRequest::Status::kDone;
  done.endedAt = kNow + 60;
  done.rowsSent = (std::int64_t{1} << 53);
  done.datasource = "Date(1650000000)";
  ResendRequest failed = SampleRequest("ffffffffffffffff");
  failed.status = ResendRequest::Status::kFailed;
  failed.endedAt = kNow;
  failed.datasource = "/Date(1)/";
  failed.reason = "";
  for (const ResendRequest* r : {&queued, &done, &failed}) {
    SCOPED_TRACE(r->id);
    const std::string text = ResendRequestToJson(*r);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
    auto back = ResendRequestFromJson(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *r);
    auto python = ReadWithPython(dir, text);
    ASSERT_TRUE(python) << python.error();
    EXPECT_EQ(*python, Hex(r->datasource) + " " + Hex(r->reason) + "\n");
  }

  // Long and broken texts are kept as the state keeps them.
  ResendRequest odd = SampleRequest();
  odd.reason = std::string(5000, 'r');
  odd.datasource = "bad \xff UTF-8";
  auto back = ResendRequestFromJson(ResendRequestToJson(odd));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->reason, CapStateText(odd.reason));
  EXPECT_LE(back->reason.size(), kMaxStateText);
  EXPECT_EQ(back->datasource, "bad \xEF\xBF\xBD UTF-8");
}

TEST(ResendRequestJsonTest, StrictReadingNamesTheWrongMemberWithoutQuotingIt) {
  const std::string good = ResendRequestToJson(SampleRequest());
  // `good` with the first `from` replaced by `to`.
  auto with = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string t0 = std::to_string(kApr1Shanghai);
  const std::string t1 = std::to_string(kApr1Shanghai + kDay);
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } kCases[] = {
      {"not JSON", "{\"version\":1,", "not JSON (line 1, column "},
      {"an array", "[1]", "not a resend request of version 1"},
      {"another version", with("\"version\":1", "\"version\":2"), "not a resend request of version 1"},
      {"id in capitals", with("3f9a0c1b2d4e5f60", "3F9A0C1B2D4E5F60"),
       "\"id\" must be 16 lowercase hexadecimal digits"},
      {"id that leads elsewhere", with("3f9a0c1b2d4e5f60", "../../etc/passwd"),
       "\"id\" must be 16 lowercase hexadecimal digits"},
      {"id too short", with("3f9a0c1b2d4e5f60", "3f9a"), "\"id\" must be 16 lowercase hexadecimal digits"},
      {"id a number", with("\"3f9a0c1b2d4e5f60\"", "3"), "\"id\" must be a text"},
      {"id missing", with("\"id\":\"3f9a0c1b2d4e5f60\",", ""), "\"id\" is missing"},
      {"empty data source", with("\"pellagrove\"", "\"\""), "\"datasource\" must not be empty"},
      {"no stations", with("[\"JY03\",\"JY05\"]", "[]"), "\"stations\" must be a non-empty array of station codes"},
      {"stations a text", with("[\"JY03\",\"JY05\"]", "\"JY03\""),
       "\"stations\" must be a non-empty array of station codes"},
      {"a station that is no code", with("\"JY05\"", "\"JY05;DROP\""),
       "\"stations\"[1] must be a station code (1 to 64 letters, digits or _)"},
      {"a station twice", with("\"JY05\"", "\"JY03\""), "\"stations\"[1] repeats \"stations\"[0]"},
      {"from a fraction", with("\"from\":" + t0, "\"from\":" + t0 + ".0"),
       "\"from\" must be a whole number from 946684800 to 7258118400"},
      {"from a text", with("\"from\":" + t0, "\"from\":\"" + t0 + "\""),
       "\"from\" must be a whole number from 946684800 to 7258118400"},
      {"to beyond 2200", with("\"to\":" + t1, "\"to\":7258118401"),
       "\"to\" must be a whole number from 946684800 to 7258118400"},
      {"to missing", with(",\"to\":" + t1, ""), "\"to\" is missing"},
      {"to not after from", with("\"to\":" + t1, "\"to\":" + t0), "\"from\" must lie before \"to\""},
      {"a stretch of 32 days", with("\"to\":" + t1, "\"to\":" + std::to_string(kApr1Shanghai + 32 * kDay)),
       "\"to\" must lie at most 31 days after \"from\""},
      {"a text of another form", with("\"2026-04-01 00:00:00\"", "\"2026-04-01T00:00:00\""),
       "\"fromText\" must be a text of the form YYYY-MM-DD hh:mm:ss"},
      {"requestedAt before 2000", with("\"requestedAt\":" + std::to_string(kNow), "\"requestedAt\":0"),
       "\"requestedAt\" must be a whole number from 946684800 to 7258118400"},
      {"an unknown status", with("\"queued\"", "\"running\""), "\"status\" must be \"queued\", \"done\" or \"failed\""},
      {"reason a number", with("\"reason\":\"\"", "\"reason\":5"), "\"reason\" must be a text"},
      {"attempts negative", with("\"attempts\":0", "\"attempts\":-1"),
       "\"attempts\" must be a whole number from 0 to 9007199254740992"},
      {"rowsSent beyond 64 bits", with("\"rowsSent\":0", "\"rowsSent\":99999999999999999999"),
       "\"rowsSent\" must be a whole number from 0 to 9007199254740992"},
      {"nextTry null", with("\"attempts\":0", "\"attempts\":0,\"nextTry\":null"),
       "\"nextTry\" must be a whole number from 946684800 to 7258118400"},
      {"done without endedAt", with("\"queued\"", "\"done\""),
       "\"endedAt\" must be set for a request done or failed, and only then"},
      {"queued with endedAt", with("\"attempts\":0", "\"attempts\":0,\"endedAt\":" + std::to_string(kNow)),
       "\"endedAt\" must be set for a request done or failed, and only then"},
      {"a member twice", with("\"from\":" + t0, "\"from\":" + t0 + ",\"from\":" + t1), "\"from\" is given twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = ResendRequestFromJson(c.text);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, ::testing::StartsWith(c.want));
    EXPECT_EQ(read.error().kind, ErrorKind::kParse);
    for (const char* secret : {"DROP", "passwd", "running", "99999999999999999999"}) {
      EXPECT_THAT(read.error().message, Not(HasSubstr(secret)));
    }
  }
  // Members it does not know, and the order of members, do not matter.
  EXPECT_TRUE(ResendRequestFromJson(with("{\"version\":1,", "{\"note\":{\"x\":[1]},\"version\":1,")));
}

class ResendQueueTest : public ::testing::Test {
 protected:
  std::string StatePath() const { return dir_.path() + "/websrv.state.json"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> Ids(const ResendQueue::Listing& listing) {
    std::vector<std::string> ids;
    for (const auto& r : listing.requests) ids.push_back(r.id);
    return ids;
  }

  testing::TempDir dir_;
};

TEST_F(ResendQueueTest, PutListUpdateAndRemove) {
  ResendQueue queue(StatePath());
  EXPECT_EQ(queue.PathFor("3f9a0c1b2d4e5f60"), StatePath() + ".resend-3f9a0c1b2d4e5f60.json");
  auto empty = queue.List();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->requests.empty());

  // Oldest first; at the same second, by id.
  ASSERT_TRUE(queue.Put(SampleRequest("bbbbbbbbbbbbbbbb", kNow)));
  ASSERT_TRUE(queue.Put(SampleRequest("cccccccccccccccc", kNow - 10)));
  ASSERT_TRUE(queue.Put(SampleRequest("aaaaaaaaaaaaaaaa", kNow)));
  auto listed = queue.List();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_THAT(Ids(*listed), ElementsAre("cccccccccccccccc", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(listed->notes.empty()) << ::testing::PrintToString(listed->notes);
  EXPECT_EQ(listed->requests[1], SampleRequest("aaaaaaaaaaaaaaaa", kNow));
  struct stat st {};
  ASSERT_EQ(::stat(queue.PathFor("aaaaaaaaaaaaaaaa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An update replaces the file whole.
  ResendRequest done = SampleRequest("aaaaaaaaaaaaaaaa", kNow);
  done.status = ResendRequest::Status::kDone;
  done.attempts = 2;
  done.endedAt = kNow + 100;
  done.rowsSent = 1440;
  ASSERT_TRUE(queue.Put(done));
  listed = queue.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->requests.size(), 3u);
  EXPECT_EQ(listed->requests[1], done);

  ASSERT_TRUE(queue.Remove("cccccccccccccccc"));
  EXPECT_TRUE(queue.Remove("cccccccccccccccc")) << "a request removed already is no error";
  auto bad = queue.Remove("../websrv.state");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\"../websrv.state\" is no request id (16 lowercase hexadecimal digits)");
  listed = queue.List();
  ASSERT_TRUE(listed);
  EXPECT_THAT(Ids(*listed), ElementsAre("aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"));
  EXPECT_THAT(Names(), ElementsAre("websrv.state.json.resend-aaaaaaaaaaaaaaaa.json",
                                   "websrv.state.json.resend-bbbbbbbbbbbbbbbb.json"));

  // A state path without a directory names files in the working directory.
  EXPECT_EQ(ResendQueue("websrv.state.json").PathFor("3f9a0c1b2d4e5f60"),
            "websrv.state.json.resend-3f9a0c1b2d4e5f60.json");
}

TEST_F(ResendQueueTest, ARequestThatCouldNotBeReadBackIsNotPut) {
  ResendQueue queue(StatePath());
  ResendRequest planted = SampleRequest("../../tmp/x00000");
  auto put = queue.Put(planted);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message,
            "request \"../../tmp/x00000\": \"id\" must be 16 lowercase hexadecimal digits");
  ResendRequest no_stations = SampleRequest();
  no_stations.stations.clear();
  put = queue.Put(no_stations);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message,
            "request 3f9a0c1b2d4e5f60: \"stations\" must be a non-empty array of station codes");
  EXPECT_TRUE(Names().empty());
}

// Whatever is planted under a request's name is left alone with one note,
// and the requests beside it are still listed.
TEST_F(ResendQueueTest, PlantedAndBrokenFilesAreLeftAloneWithANote) {
  ResendQueue queue(StatePath());
  ASSERT_TRUE(queue.Put(SampleRequest("1111111111111111")));
  ASSERT_TRUE(queue.Put(SampleRequest("2222222222222222", kNow + 1)));
  const std::string content_mark = "SECRET-CONTENT";

  // A link to a good request elsewhere, of the id of its name.
  testing::TempDir elsewhere;
  ResendQueue other(elsewhere.path() + "/websrv.state.json");
  ASSERT_TRUE(other.Put(SampleRequest("3333333333333333")));
  fs::create_symlink(other.PathFor("3333333333333333"), queue.PathFor("3333333333333333"));
  // A FIFO without a writer: opening it for reading would wait for ever.
  ASSERT_EQ(::mkfifo(queue.PathFor("4444444444444444").c_str(), 0600), 0);
  // A good request that anybody may rewrite.
  ASSERT_TRUE(queue.Put(SampleRequest("5555555555555555")));
  ASSERT_EQ(::chmod(queue.PathFor("5555555555555555").c_str(), 0666), 0);
  // A broken file, and one that holds another request.
  dir_.Write(fs::path(queue.PathFor("6666666666666666")).filename().string(), "{\"version\":1," + content_mark);
  dir_.Write(fs::path(queue.PathFor("7777777777777777")).filename().string(),
             ResendRequestToJson(SampleRequest("1111111111111111")));
  for (const char* id : {"6666666666666666", "7777777777777777"}) {
    ASSERT_EQ(::chmod(queue.PathFor(id).c_str(), 0600), 0);
  }
  // Too large to read.
  dir_.Write(fs::path(queue.PathFor("8888888888888888")).filename().string(), std::string(65 * 1024, ' '));
  ASSERT_EQ(::chmod(queue.PathFor("8888888888888888").c_str(), 0600), 0);
  // A directory.
  fs::create_directory(queue.PathFor("9999999999999999"));
  // Names of other kinds, never looked at: a write's temporary file, an id
  // in capitals, another state file's request, a name with more after it.
  for (const char* name : {"websrv.state.json.resend-aaaaaaaaaaaaaaaa.json.tmp-AbC123",
                           "websrv.state.json.resend-AAAAAAAAAAAAAAAA.json", "other.json.resend-aaaaaaaaaaaaaaaa.json",
                           "websrv.state.json.resend-aaaaaaaaaaaaaaaa.json~", "websrv.state.json.resend-aaaa.json",
                           "websrv.state.json"}) {
    dir_.Write(name, content_mark);
  }
  std::vector<std::string> want_notes = {
      "3333333333333333.json: not a regular file (a symbolic link); left alone",
      "4444444444444444.json: not a regular file (a FIFO); left alone",
      "5555555555555555.json: writable by its group or others (mode 0666): make it 0600; left alone",
      "6666666666666666.json: not JSON (line 1, column ",
      "7777777777777777.json: holds the id of another request; left alone",
      "8888888888888888.json: larger than 64 KiB; left alone",
      "9999999999999999.json: not a regular file (a directory); left alone",
  };
  if (::geteuid() == 0) {
    ASSERT_TRUE(queue.Put(SampleRequest("abababababababab")));
    ASSERT_EQ(::chown(queue.PathFor("abababababababab").c_str(), 65534, 65534), 0);
    want_notes.push_back("abababababababab.json: owned by another user (uid 65534); left alone");
  }

  auto listed = queue.List();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_THAT(Ids(*listed), ElementsAre("1111111111111111", "2222222222222222"));
  ASSERT_EQ(listed->notes.size(), want_notes.size()) << ::testing::PrintToString(listed->notes);
  for (std::size_t i = 0; i < want_notes.size(); ++i) {
    SCOPED_TRACE(want_notes[i]);
    EXPECT_THAT(listed->notes[i], ::testing::StartsWith(StatePath() + ".resend-" + want_notes[i]));
    EXPECT_THAT(listed->notes[i], ::testing::EndsWith("; left alone"));
    EXPECT_THAT(listed->notes[i], Not(HasSubstr(content_mark)));
  }
  // Nothing was changed or followed: the link and its target stand.
  EXPECT_TRUE(fs::is_symlink(queue.PathFor("3333333333333333")));
  EXPECT_TRUE(other.List()->requests.size() == 1);
  EXPECT_EQ(testing::ReadWholeFile(dir_.path() + "/websrv.state.json"), content_mark);

  // Pruning leaves them alone too.
  auto pruned = queue.Prune(kNow + 365 * kDay);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 0u);
  EXPECT_TRUE(fs::exists(queue.PathFor("6666666666666666")));
}

TEST_F(ResendQueueTest, ADirectoryThatCannotBeReadIsTheOnlyError) {
  EXPECT_TRUE(ResendQueue(dir_.path() + "/missing/websrv.state.json").List()) << "nothing is queued there";
  const std::string file = dir_.Write("plain", "");
  auto listed = ResendQueue(file + "/websrv.state.json").List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "open " + file + ": Not a directory");
  EXPECT_EQ(listed.error().kind, ErrorKind::kIO);
}

TEST_F(ResendQueueTest, PruneKeepsQueuedRequestsAndTheLastFiftyEndedWithinThirtyDays) {
  ResendQueue queue(StatePath());
  const std::int64_t now = kNow + 40 * kDay;
  auto id = [](int n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016x", n);
    return std::string(buf);
  };
  // Queued ones, however old: never pruned.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(queue.Put(SampleRequest(id(n), kNow - 100 + n)));
  // 60 ended within the last 30 days, the first the oldest; done and failed
  // alike.
  for (int n = 100; n < 160; ++n) {
    ResendRequest r = SampleRequest(id(n), kNow);
    r.status = n % 2 ? ResendRequest::Status::kDone : ResendRequest::Status::kFailed;
    r.endedAt = now - 29 * kDay + (n - 100) * kH;
    ASSERT_TRUE(queue.Put(r));
  }
  // Ended 30 days ago exactly (kept, if among the last 50: it is not) and
  // more than 30 days ago.
  ResendRequest month = SampleRequest(id(200), kNow);
  month.status = ResendRequest::Status::kDone;
  month.endedAt = now - 30 * kDay;
  ResendRequest older = month;
  older.id = id(201);
  older.endedAt = now - 30 * kDay - 1;
  ASSERT_TRUE(queue.Put(month));
  ASSERT_TRUE(queue.Put(older));

  auto pruned = queue.Prune(now);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 12u);
  auto listed = queue.List();
  ASSERT_TRUE(listed);
  std::vector<std::string> want = {id(0), id(1), id(2)};
  for (int n = 110; n < 160; ++n) want.push_back(id(n));
  std::vector<std::string> got = Ids(*listed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // With few ended, only age counts: 30 days exactly stays, a second more goes.
  testing::TempDir small;
  ResendQueue few(small.path() + "/websrv.state.json");
  ASSERT_TRUE(few.Put(month));
  ASSERT_TRUE(few.Put(older));
  ASSERT_TRUE(few.Put(SampleRequest(id(1))));
  pruned = few.Prune(now);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  listed = few.List();
  ASSERT_TRUE(listed);
  got = Ids(*listed);
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(id(1), id(200)));
}

// A write that fails at any step leaves the request's file as it was, and
// no temporary file; the error says which step and file.
TEST_F(ResendQueueTest, AFailedWriteOrRemovalLeavesTheOldFile) {
  using Op = testing::FaultFileEnv::Op;
  const struct {
    Op op;
    const char* error;  // how the error begins, before the file's name
  } kCases[] = {
      {Op::kCreate, "create "}, {Op::kWrite, "write "}, {Op::kChmod, "chmod "},
      {Op::kSync, "fsync "},    {Op::kClose, "close "}, {Op::kRename, "rename "},
  };
  const ResendRequest old_request = SampleRequest();
  ResendRequest new_request = old_request;
  new_request.attempts = 1;
  new_request.reason = "station JY03: query failed";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    testing::TempDir dir;
    testing::FaultFileEnv env;
    ResendQueue queue(dir.path() + "/websrv.state.json", env);
    ASSERT_TRUE(queue.Put(old_request));
    env.Inject({.op = c.op, .err = EIO});
    auto put = queue.Put(new_request);
    ASSERT_FALSE(put);
    EXPECT_THAT(put.error().message, ::testing::StartsWith(c.error + queue.PathFor(old_request.id) + ".tmp-"));
    EXPECT_THAT(put.error().message, ::testing::EndsWith(": Input/output error"));
    auto listed = queue.List();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->requests.size(), 1u);
    EXPECT_EQ(listed->requests[0], old_request);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";
  }

  testing::FaultFileEnv env;
  ResendQueue queue(StatePath(), env);
  ASSERT_TRUE(queue.Put(old_request));
  env.Inject({.op = Op::kRemove, .err = EACCES});
  auto removed = queue.Remove(old_request.id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "remove " + queue.PathFor(old_request.id) + ": Permission denied");
  EXPECT_TRUE(queue.List()->requests.size() == 1);
}

}  // namespace
}  // namespace websrv
