// Bucket prints of late rows: the pieces alone, then the client's prints of
// the rows a query returns against the server's aggregate, on a real MariaDB.
#include "websrv/run/late_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db-utils/DBConn.h"
#include "testing/mariadb_test.h"
#include "websrv/run/site_run.h"

namespace websrv {
namespace {


TEST(LateRowsTest, Crc32MatchesZlib) {
  const struct {
    std::string_view text;
    std::uint32_t want;
  } kCases[] = {
      {"", 0},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"2026-12-16 10:03:27", 0x71E25246u},
      {"2026-12-16 10:03:27.500", 0x209B0BCEu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, Crc32(c.text));
  }
}

TEST(LateRowsTest, WallSecondsReadOnlyWholeTimeTexts) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } kCases[] = {
      {"1970-01-01 00:00:00", 0},
      {"1970-01-01 00:15:00", 900},
      {"2026-12-16 10:03:27", 1797415407},
      {"2026-12-16 10:03:27.5", 1797415407},  // fractions are floored
      {"2026-12-16 10:03:27.999999", 1797415407},
      {"2024-02-29 12:00:00", 1709208000},
      {"1969-12-31 23:59:59", -1},
      {"0000-01-01 00:00:00", -62167219200},
      {"9999-12-31 23:59:59", 253402300799},
      {"0000-00-00 00:00:00", std::nullopt},  // the server's zero date
      {"2023-02-29 12:00:00", std::nullopt},
      {"2026-04-31 12:00:00", std::nullopt},
      {"2026-13-01 12:00:00", std::nullopt},
      {"2026-12-16 24:00:00", std::nullopt},
      {"2026-12-16 10:60:00", std::nullopt},
      {"2026-12-16 10:03:60", std::nullopt},
      {"2026-12-16 10:03:27.", std::nullopt},
      {"2026-12-16 10:03:27.1234567", std::nullopt},
      {"2026-12-16 10:03:27.5x", std::nullopt},
      {"2026-12-16 10:03:27 ", std::nullopt},
      {" 2026-12-16 10:03:27", std::nullopt},
      {"2026-12-16T10:03:27", std::nullopt},
      {"2026-12-16 10:03", std::nullopt},
      {"2026-12-16 1:03:27", std::nullopt},
      {"2026-1a-16 10:03:27", std::nullopt},
      {"+026-12-16 10:03:27", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, WallSecondsOfText(c.text));
    if (c.want) {
      EXPECT_EQ(std::string(c.text).substr(0, 19), WallText(*c.want));
    }
  }
}

TEST(LateRowsTest, BucketFloorsToAQuarterHourAlsoBefore1970) {
  const struct {
    std::int64_t wall, want;
  } kCases[] = {
      {0, 0}, {899, 0}, {900, 900}, {1797415407, 1797415200}, {-1, -900}, {-900, -900}, {-901, -1800},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wall);
    EXPECT_EQ(c.want, BucketOf(c.wall));
  }
}

TEST(LateRowsTest, AddCountsReadableTextsIntoTheirBucket) {
  StationPrints p;
  EXPECT_TRUE(p.Add("2026-12-16 10:00:00"));
  EXPECT_TRUE(p.Add("2026-12-16 10:14:59.999"));
  EXPECT_TRUE(p.Add("2026-12-16 10:15:00"));
  EXPECT_FALSE(p.Add("0000-00-00 00:00:00"));
  EXPECT_FALSE(p.Add(""));
  const std::int64_t b = 1797415200;  // 2026-12-16 10:00:00
  const std::map<std::int64_t, BucketPrint> want = {
      {b, {2, std::uint64_t{Crc32("2026-12-16 10:00:00")} + Crc32("2026-12-16 10:14:59.999")}},
      {b + 900, {1, Crc32("2026-12-16 10:15:00")}},
  };
  EXPECT_EQ(want, p.buckets);
  p.DropBefore(b + 1);
  EXPECT_EQ(1u, p.buckets.size());
  EXPECT_EQ(b + 900, p.buckets.begin()->first);
}

TEST(LateRowsTest, CompareSortsDifferingBucketsIntoChangedAndFell) {
  const BucketPrint a{3, 300}, a_added{4, 410}, a_removed{2, 190}, a_moved{3, 333};
  const struct {
    const char* name;
    std::map<std::int64_t, BucketPrint> delivered, server;
    std::vector<std::int64_t> changed, fell;
  } kCases[] = {
      {"equal", {{0, a}, {900, a}}, {{0, a}, {900, a}}, {}, {}},
      {"a row added", {{0, a}, {900, a}}, {{0, a}, {900, a_added}}, {900}, {}},
      {"a row removed", {{0, a}, {900, a}}, {{0, a_removed}, {900, a}}, {}, {0}},
      {"a row moved within its bucket", {{0, a}, {900, a}}, {{0, a}, {900, a_moved}}, {900}, {}},
      {"one removed, another added", {{0, a}}, {{0, {3, 301}}}, {0}, {}},
      {"not delivered, now on the server", {{0, a}}, {{0, a}, {1800, a}}, {1800}, {}},
      {"delivered, now gone from the server", {{0, a}, {1800, a}}, {{0, a}}, {}, {1800}},
      {"all at once", {{0, a}, {900, a}, {1800, a}}, {{0, a_moved}, {900, a_removed}, {2700, a}}, {0, 2700},
       {900, 1800}},
      {"outside the range", {{-900, a}, {3600, a}}, {{-900, a_added}, {3600, a_removed}}, {}, {}},
      {"both empty", {}, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const StationPrints delivered{c.delivered}, server{c.server};
    const PrintsDiff diff = Compare(delivered, server, 0, 3600);
    std::vector<std::int64_t> changed, fell;
    for (const auto& ch : diff.changed) {
      changed.push_back(ch.bucket);
      EXPECT_EQ(c.delivered.contains(ch.bucket) ? c.delivered.at(ch.bucket) : BucketPrint{}, ch.delivered);
      EXPECT_EQ(c.server.contains(ch.bucket) ? c.server.at(ch.bucket) : BucketPrint{}, ch.server);
    }
    for (const auto& ch : diff.fell) fell.push_back(ch.bucket);
    EXPECT_EQ(c.changed, changed);
    EXPECT_EQ(c.fell, fell);
  }
}

TEST(LateRowsTest, JsonRoundTripsEveryDigest) {
  const StationPrints kCases[] = {
      {},
      {{{1797415200, {1, Crc32("2026-12-16 10:03:27")}}}},
      {{{-62167219200, {0, 0}},
        {-900, {2, 1}},
        {0, {7, std::numeric_limits<std::uint64_t>::max()}},
        {253402299900, {std::int64_t{1} << 53, std::uint64_t{1} << 63}}}},
  };
  for (const auto& p : kCases) {
    const std::string text = PrintsToJson(p);
    SCOPED_TRACE(text);
    auto back = PrintsFromJson(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(p, *back);
  }
  EXPECT_EQ("[]", PrintsToJson({}));
  EXPECT_EQ("[[-900,2,\"1\"],[0,7,\"18446744073709551615\"]]",
            PrintsToJson({{{0, {7, std::numeric_limits<std::uint64_t>::max()}}, {-900, {2, 1}}}}));
}

TEST(LateRowsTest, JsonRefusesEverythingButItsOwnForm) {
  const struct {
    const char* text;
    const char* error;  // a part of the message
  } kCases[] = {
      {"", "not JSON"},
      {"[[900,1,\"5\"]", "not JSON"},
      {"[] x", "not JSON"},
      {"{}", "must be an array"},
      {"\"[]\"", "must be an array"},
      {"[900]", "element 0: must be an array"},
      {"[[900,1]]", "element 0: must be an array"},
      {"[[900,1,\"5\",4]]", "element 0: must be an array"},
      {"[[900,1,\"5\"],{}]", "element 1: must be an array"},
      {"[[901,1,\"5\"]]", "element 0: the bucket must be"},
      {"[[900.0,1,\"5\"]]", "the bucket must be"},
      {"[[9e2,1,\"5\"]]", "the bucket must be"},
      {"[[\"900\",1,\"5\"]]", "the bucket must be"},
      {"[[null,1,\"5\"]]", "the bucket must be"},
      {"[[253402300800,1,\"5\"]]", "the bucket must be"},  // year 10000
      {"[[99999999999999999999999,1,\"5\"]]", "the bucket must be"},
      {"[[900,-1,\"5\"]]", "the count must be"},
      {"[[900,1.5,\"5\"]]", "the count must be"},
      {"[[900,007,\"5\"]]", "the count must be"},
      {"[[900,9223372036854775807,\"5\"]]", "the count must be a whole number from 0 to 9007199254740992"},
      {"[[900,9007199254740993,\"5\"]]", "the count must be"},
      {"[[900,1,5]]", "the digest must be"},
      {"[[900,1,\"\"]]", "the digest must be"},
      {"[[900,1,\"05\"]]", "the digest must be"},
      {"[[900,1,\"-5\"]]", "the digest must be"},
      {"[[900,1,\" 5\"]]", "the digest must be"},
      {"[[900,1,\"5x\"]]", "the digest must be"},
      {"[[900,1,\"secret\"]]", "the digest must be"},
      {"[[\"secret\",1,\"5\"]]", "element 0: the bucket must be"},
      {"[\"secret\"", "not JSON"},
      {"[[900,1,\"18446744073709551616\"]]", "the digest must be"},
      {"[[900,1,\"99999999999999999999999999999999999999999\"]]", "the digest must be"},
      {"[[900,1,\"5\"],[0,1,\"5\"],[900,2,\"6\"]]", "element 2: the bucket 900 is there twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = PrintsFromJson(c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("bucket prints: ")) << got.error().message;
    EXPECT_NE(std::string::npos, got.error().message.find(c.error)) << got.error().message;
    EXPECT_EQ(std::string::npos, got.error().message.find("secret")) << "quotes the input";
  }
  // Cut anywhere, the text is refused.
  const std::string whole = PrintsToJson({{{0, {2, 12345}}, {900, {1, 6789}}}});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(whole.substr(0, n));
    EXPECT_FALSE(PrintsFromJson(whole.substr(0, n)));
  }
}

TEST(LateRowsTest, AggregateQueryNamesTheTableAndTheBucketAlignedRange) {
  EXPECT_EQ(
      "select (to_seconds(time) - 63964634400) div 900 * 900 + 1797415200 as b, count(*) as n, "
      "sum(crc32(cast(time as char))) as d from JY03_24h_pro "
      "where time>='2026-12-16 10:00:00' and time<'2026-12-19 10:00:00' group by b order by b",
      AggregateQueryText("JY03", 1797415200, 1797415200 + 72 * 3600));
}

// ---- against the server ----

// The rows of a cursor, as websrv's station queries give them.
class CursorRows final : public StationRows {
 public:
  explicit CursorRows(Cursor cursor) : cursor_(std::move(cursor)) {}
  const std::vector<std::string>& Columns() const override { return cursor_.Columns(); }
  bool Next(std::vector<SqlValue>& row) override {
    if (error_ || !cursor_.Next()) return false;
    if (auto read = ReadRowValues(cursor_, row); !read) {
      error_ = read.error().message;
      return false;
    }
    return true;
  }
  std::optional<std::string> Err() const override {
    if (error_) return error_;
    if (cursor_.Err()) return cursor_.Err()->message;
    return std::nullopt;
  }

 private:
  Cursor cursor_;
  std::optional<std::string> error_;
};

class LateRowsServerTest : public testing::MariaDbTest {
 protected:
  std::unique_ptr<DBConn> Open(const std::string& options) {
    auto handle = OpenDB("mysql", server_->Dsn(db_, options));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
    if (!handle) return nullptr;
    return NewDBConnWithDriverName(std::move(*handle), "mysql", "mysql");
  }
};

TEST_F(LateRowsServerTest, Crc32IsTheServersCrc32) {
  auto conn = Open("");
  ASSERT_TRUE(conn);
  for (std::string_view text : {"", "123456789", "2026-12-16 10:03:27", "2026-12-16 10:03:27.500"}) {
    SCOPED_TRACE(text);
    auto list = conn->GetRowListWithColumns("select crc32('" + std::string(text) + "')");
    ASSERT_FALSE(list.error) << list.error->message;
    ASSERT_EQ(1u, list.rows.size());
    EXPECT_EQ(std::to_string(Crc32(text)), list.rows[0][0].AsString("NULL"));
  }
}

// The client's prints of the texts a row query gives and the server's
// aggregate agree for every kind of time column and session zone; a row
// added, removed or moved within its bucket changes that bucket alone.
TEST_F(LateRowsServerTest, ClientAndServerPrintsAgreeAndShowEachChange) {
  const struct {
    const char* type;
    const char* zone;
  } kCases[] = {
      {"DATETIME", "+08:00"},  {"DATETIME", "+00:00"},  {"DATETIME(3)", "+08:00"},
      {"DATETIME(3)", "+00:00"}, {"TIMESTAMP", "+08:00"}, {"TIMESTAMP", "+00:00"},
  };
  // The range read: 2026-12-16 10:00 to 11:00, four buckets.
  const std::int64_t from = *WallSecondsOfText("2026-12-16 10:00:00");
  const std::int64_t to = from + 4 * kBucketSeconds;
  const char* kRows[] = {
      "2026-12-16 09:59:59.999",  // before the range
      "2026-12-16 10:00:00",     "2026-12-16 10:07:30",     "2026-12-16 10:14:59.999",
      "2026-12-16 10:15:00",     "2026-12-16 10:16:00",     "2026-12-16 10:31:00.250",
      "2026-12-16 10:32:00",     "2026-12-16 10:44:59",     "2026-12-16 10:50:00",
      "2026-12-16 11:00:00",  // the end, not in the range
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string table = "S" + std::to_string(++n);
    SCOPED_TRACE(std::string(c.type) + " in " + c.zone);
    std::string insert = "USE `" + db_ + "`; SET time_zone = '" + c.zone + "'; CREATE TABLE " + table +
                         "_24h_pro (id INT AUTO_INCREMENT PRIMARY KEY, time " + c.type +
                         " NULL, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE); INSERT INTO " + table +
                         "_24h_pro (time, RoverE, RoverN, RoverU) VALUES ";
    for (const char* t : kRows) insert += std::string(t == kRows[0] ? "" : ",") + "('" + t + "', 1, 2, 3)";
    ASSERT_TRUE(server_->Execute(insert));
    // The session zone of websrv's connection: the TIMESTAMP texts follow it.
    auto conn = Open(std::string("parseTime=true&loc=UTC&time_zone=") + c.zone);
    ASSERT_TRUE(conn);

    auto client_prints = [&]() {
      StationPrints p;
      auto cursor = conn->Query("select time, RoverE as e, RoverN as n, RoverU as u from " + table +
                                "_24h_pro where time>='" + WallText(from) + "' and time<'" + WallText(to) + "'");
      EXPECT_TRUE(cursor) << cursor.error().message;
      if (!cursor) return p;
      while (cursor->Next()) EXPECT_TRUE(p.Add(cursor->Text(0))) << cursor->Text(0);
      EXPECT_FALSE(cursor->Err());
      return p;
    };
    auto server_prints = [&]() -> StationPrints {
      auto cursor = conn->Query(AggregateQueryText(table, from, to));
      EXPECT_TRUE(cursor) << cursor.error().message;
      if (!cursor) return {};
      CursorRows rows(std::move(*cursor));
      auto p = ReadServerPrints(rows);
      EXPECT_TRUE(p) << p.error().message;
      return p.value_or(StationPrints{});
    };

    {
      // The cast to text is the result set's text, byte for byte.
      auto cursor = conn->Query("select time, cast(time as char) from " + table + "_24h_pro");
      ASSERT_TRUE(cursor) << cursor.error().message;
      int rows = 0;
      while (cursor->Next()) {
        ++rows;
        EXPECT_EQ(cursor->Text(0), cursor->Text(1));
        if (std::string_view(c.type) == "DATETIME(3)") {
          EXPECT_EQ(23u, cursor->Text(0).size()) << cursor->Text(0);
        }
      }
      EXPECT_EQ(static_cast<int>(std::size(kRows)), rows);
    }

    StationPrints delivered = client_prints();
    ASSERT_EQ(4u, delivered.buckets.size());
    EXPECT_EQ(3, delivered.buckets.at(from).count);  // 10:14:59.999 is the first bucket's
    EXPECT_EQ(delivered, server_prints());
    {
      // Ranges apart in one query: only their buckets.
      auto cursor = conn->Query(AggregateQueryText(table, {{from, from + 900}, {from + 1800, from + 2700}}));
      ASSERT_TRUE(cursor) << cursor.error().message;
      CursorRows rows(std::move(*cursor));
      auto two = ReadServerPrints(rows);
      ASSERT_TRUE(two) << two.error().message;
      EXPECT_EQ(two->buckets, (std::map<std::int64_t, BucketPrint>{{from, delivered.buckets.at(from)},
                                                                   {from + 1800, delivered.buckets.at(from + 1800)}}));
      // The sweep's count of the range, and its counts per bucket.
      auto total = conn->Query(RangeCountQueryText(table, {from, to}));
      ASSERT_TRUE(total) << total.error().message;
      CursorRows total_rows(std::move(*total));
      EXPECT_EQ(ReadRangeCount(total_rows).value_or(-1), 9);
      auto counted = conn->Query(BucketCountQueryText(table, {from, to}));
      ASSERT_TRUE(counted) << counted.error().message;
      CursorRows count_rows(std::move(*counted));
      auto counts = ReadServerPrints(count_rows);
      ASSERT_TRUE(counts) << counts.error().message;
      for (const auto& [b, p] : delivered.buckets) {
        EXPECT_EQ(counts->buckets.at(b), (BucketPrint{p.count, 0})) << WallText(b);
      }
    }

    const struct {
      const char* change;
      std::vector<std::int64_t> changed, fell;
    } kSteps[] = {
        {"INSERT INTO $_24h_pro (time) VALUES ('2026-12-16 10:20:00')", {from + 900}, {}},
        {"DELETE FROM $_24h_pro WHERE time = '2026-12-16 10:50:00'", {}, {from + 2700}},
        {"UPDATE $_24h_pro SET time = '2026-12-16 10:33:00' WHERE time = '2026-12-16 10:32:00'",
         {from + 1800},
         {}},
        // Rows outside the range change nothing.
        {"INSERT INTO $_24h_pro (time) VALUES ('2026-12-16 11:00:00'), ('2026-12-16 09:59:59')", {}, {}},
    };
    for (const auto& step : kSteps) {
      std::string sql = step.change;
      sql.replace(sql.find('$'), 1, table);
      SCOPED_TRACE(sql);
      ASSERT_TRUE(server_->Execute("USE `" + db_ + "`; SET time_zone = '" + c.zone + "'; " + sql));
      const StationPrints now = server_prints();
      EXPECT_EQ(client_prints(), now);
      const PrintsDiff diff = Compare(delivered, now, from, to);
      std::vector<std::int64_t> changed, fell;
      for (const auto& ch : diff.changed) changed.push_back(ch.bucket);
      for (const auto& ch : diff.fell) fell.push_back(ch.bucket);
      EXPECT_EQ(step.changed, changed);
      EXPECT_EQ(step.fell, fell);
      delivered = now;
    }
  }
}

// A cell that is no number, or NULL, is an error that names the cell, and so
// is any other result than the aggregate's.
TEST_F(LateRowsServerTest, ServerPrintsRefuseCellsThatAreNoNumbers) {
  auto conn = Open("parseTime=true");
  ASSERT_TRUE(conn);
  const struct {
    const char* sql;
    const char* error;  // empty: read
  } kCases[] = {
      {"select 900 as b, 2 as n, 4294967295 * 5 as d union all select 0, 1, 0", ""},
      {"select 900 as b, 2 as n, 18446744073709551616 + 7 as d", ""},  // the sum modulo 2^64
      {"select 900 as b, 1 as n, 2 as d union all select null, 1, 2", "column b of row 2: NULL"},
      {"select 900 as b, null as n, 2 as d", "column n of row 1: NULL"},
      {"select 900 as b, 1 as n, null as d", "column d of row 1: NULL"},
      {"select 'x' as b, 1 as n, 2 as d", "column b of row 1: is not a whole number"},
      {"select 900.5 as b, 1 as n, 2 as d", "column b of row 1: is not a whole number"},
      {"select 950 as b, 1 as n, 2 as d", "column b of row 1: is not a bucket"},
      {"select 900 as b, 0 as n, 2 as d", "column n of row 1: is below 1"},
      {"select 900 as b, 1 as n, -2 as d", "column d of row 1: is not a whole number"},
      {"select 900 as b, 1 as n, 2.5 as d", "column d of row 1: is not a whole number"},
      {"select now() as b, 1 as n, 2 as d", "column b of row 1: is not a whole number"},
      {"select 900 as b, 1 as n, 2 as d union all select 900, 1, 2", "column b of row 2: repeats a bucket"},
      {"select 900 as b, 1 as n", ""},  // counts alone: the digests are 0
      {"select 900 as b", "gave 1 columns, not 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto cursor = conn->Query(c.sql);
    ASSERT_TRUE(cursor) << cursor.error().message;
    CursorRows rows(std::move(*cursor));
    auto got = ReadServerPrints(rows);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(std::string::npos, got.error().message.find(c.error)) << got.error().message;
    }
  }
  auto cursor = conn->Query("select 900 as b, 2 as n, 18446744073709551616 + 7 as d");
  ASSERT_TRUE(cursor);
  CursorRows rows(std::move(*cursor));
  auto wrapped = ReadServerPrints(rows);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((std::map<std::int64_t, BucketPrint>{{900, {2, 7}}}), wrapped->buckets);
}

}  // namespace
}  // namespace websrv
