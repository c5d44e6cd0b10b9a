// The database connection against a private MariaDB server: rows, time
// columns, connect errors, TLS, time-outs, the query's deadline and
// reconnects.
#include "db-utils/DBConn.h"

#include <date/tz.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/drip_proxy.h"
#include "testing/mariadb_server.h"
#include "testing/mariadb_test.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "testing/tls_files.h"
#include "utils/utils_time.h"

namespace websrv {
namespace {

using std::chrono::milliseconds;
using testing::MariaDbServer;
using Cell = std::optional<std::string>;  // nullopt: SQL NULL
constexpr std::nullopt_t kNull = std::nullopt;

using ScopedTz = testing::PinnedTimeZone;

// The bytes of a value as the text protocol delivered them; fails the test on
// any other kind.
Cell AsCell(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v.value)) return kNull;
  if (auto* b = std::get_if<SqlBytes>(&v.value)) return b->data;
  ADD_FAILURE() << "value is neither NULL nor bytes (index " << v.value.index() << ")";
  return kNull;
}

std::vector<std::vector<Cell>> AsCells(const RowList& list) {
  std::vector<std::vector<Cell>> out;
  for (const auto& row : list.rows) {
    std::vector<Cell> cells;
    for (const auto& v : row) cells.push_back(AsCell(v));
    out.push_back(std::move(cells));
  }
  return out;
}

std::unique_ptr<DBConn> MustOpen(const std::string& dsn) {
  auto handle = OpenDB("mysql", dsn);
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
  if (!handle) return nullptr;
  return NewDBConnWithDriverName(std::move(*handle), "mysql", "mysql");
}

// ---- no server ----

TEST(DBConnClientTest, TimeOutsReachTheClientWithDefaultsWhenAbsent) {
  const struct {
    const char* options;
    ClientTimeouts want;  // whole seconds: connect, read, write
  } kCases[] = {
      {"", {30, 900, 900}},
      {"readTimeout=10s", {30, 10, 900}},
      {"timeout=1500ms&readTimeout=2s&writeTimeout=1m", {2, 2, 60}},
      {"timeout=0&readTimeout=0&writeTimeout=0", {0, 0, 0}},  // given as none, none it is
      {"writeTimeout=1ms&timeout=59s", {59, 900, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    auto o = ParseConnectString(std::string("u:p@tcp(h)/db?") + c.options);
    ASSERT_TRUE(o) << o.error().message;
    ClientTimeouts got = ClientTimeoutsForTesting(*o);
    EXPECT_EQ(c.want.connect, got.connect);
    EXPECT_EQ(c.want.read, got.read);
    EXPECT_EQ(c.want.write, got.write);
  }
}

TEST(OpenDBTest, ChecksTheDriverAndDoesNotContactTheServer) {
  const struct {
    const char* driver;
    const char* want;
  } kDrivers[] = {
      {"postgres", "sql: unknown driver \"postgres\" (drivername must be \"mysql\")"},
      {"", "sql: unknown driver \"\" (drivername must be \"mysql\")"},
      {"MySQL", "sql: unknown driver \"MySQL\" (drivername must be \"mysql\")"},  // the name as written
  };
  for (const auto& c : kDrivers) {
    SCOPED_TRACE(c.driver);
    auto bad = OpenDB(c.driver, "/db");
    ASSERT_FALSE(bad);
    EXPECT_EQ(c.want, bad.error().message);
  }

  // Nothing listens on loopback port 1: opening succeeds, the first query fails.
  auto conn = MustOpen("u:pw@tcp(127.0.0.1:1)/db?timeout=2s");
  ASSERT_TRUE(conn);
  auto list = conn->GetRowListWithColumns("SELECT 1");
  ASSERT_TRUE(list.error);
  EXPECT_NE(std::string::npos, list.error->message.find("Error 200")) << list.error->message;
  EXPECT_TRUE(list.rows.empty());
  EXPECT_TRUE(list.columns.empty());
}

// OpenDB reads the connection string before anything else: its error is the
// parser's, word for word, and shows no password either.
TEST(OpenDBTest, GivesTheConnectStringErrorUnchanged) {
  const char* kMalformed[] = {
      "u:s3cret@tcp(h)",
      "u:s3cret@tcp(h:99999)/db",
      "u:s3cret@udp(h)/db",
      "u:s3cret@tcp(h)/db?foo=1",
      "u:s3cret@tcp(h)/db?loc=Asia/Shanghai",
      "u:s3cret@tcp(h)/db?readTimeout=-1s",
      "u:s3cret@tcp(h)/db?tlsCA=ca.pem",
  };
  for (const char* dsn : kMalformed) {
    SCOPED_TRACE(dsn);
    auto parsed = ParseConnectString(dsn);
    ASSERT_FALSE(parsed);
    auto opened = OpenDB("mysql", dsn);
    ASSERT_FALSE(opened);
    EXPECT_EQ(parsed.error().message, opened.error().message);
    EXPECT_EQ(std::string::npos, opened.error().message.find("s3cret")) << opened.error().message;
  }
}

// ---- against a real server ----

class DBConnServerTest : public testing::MariaDbTest {
 protected:
  // The connection id of the server connection that `conn` keeps idle.
  std::string ConnectionId(DBConn& conn) {
    auto list = conn.GetRowListWithColumns("SELECT CONNECTION_ID()");
    EXPECT_FALSE(list.error);
    if (list.rows.size() != 1) return "";
    return AsCell(list.rows[0][0]).value_or("");
  }
};

TEST_F(DBConnServerTest, ReturnsRowsAndColumnNames) {
  Exec("USE `" + db_ + "`;"
       "CREATE TABLE stations (time DATETIME, RoverE VARCHAR(20), RoverN VARCHAR(20), b BIT(1));"
       "INSERT INTO stations VALUES ('2022-04-01 08:00:00', '1.5', NULL, b'1'),"
       "                            ('2022-04-01 09:00:00', '', 'x', b'0');");
  auto conn = MustOpen(server_->Dsn(db_));
  ASSERT_TRUE(conn);
  const struct {
    const char* sql;
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
    const char* error;  // part of the error, or null
  } kCases[] = {
      {"SELECT time, RoverE AS e FROM stations ORDER BY time",
       {"time", "e"},
       {{"2022-04-01 08:00:00", "1.5"}, {"2022-04-01 09:00:00", ""}},
       nullptr},
      {"SELECT RoverN, RoverE FROM stations ORDER BY time", {"RoverN", "RoverE"}, {{kNull, "1.5"}, {"x", ""}}, nullptr},
      {"SELECT NULL AS n, '' AS empty", {"n", "empty"}, {{kNull, ""}}, nullptr},
      {"SELECT b FROM stations ORDER BY time", {"b"}, {{std::string(1, '\x01')}, {std::string(1, '\x00')}}, nullptr},
      {"SELECT time FROM stations WHERE 1 = 0", {"time"}, {}, nullptr},
      {"SELECT * FROM missing_table", {}, {}, "Error 1146 (42S02): Table '"},
      {"SELEC 1", {}, {}, "Error 1064 (42000)"},
      {"SELECT nope FROM stations", {}, {}, "Error 1054"},
      {"DO 1", {}, {}, nullptr},  // no result set
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    RowList list = conn->GetRowListWithColumns(c.sql);
    if (c.error) {
      ASSERT_TRUE(list.error);
      EXPECT_NE(std::string::npos, list.error->message.find(c.error)) << list.error->message;
    } else {
      EXPECT_FALSE(list.error) << list.error->message;
    }
    EXPECT_EQ(c.columns, list.columns);
    EXPECT_EQ(c.rows, AsCells(list));
    for (const auto& row : list.rows) EXPECT_EQ(list.columns.size(), row.size());
  }
}

TEST_F(DBConnServerTest, ReadsTimeColumnsAsTimeValuesWhenAsked) {
  Exec("USE `" + db_ + "`;"
       "CREATE TABLE times (dt DATETIME(3), d DATE, z DATETIME, gap DATETIME, n DATETIME, s VARCHAR(30));"
       "INSERT INTO times VALUES ('2022-04-01 08:00:00.250', '2022-04-01', '0000-00-00 00:00:00',"
       "                          '2022-03-13 02:30:00', NULL, '2022-04-01 08:00:00');");
  const auto* shanghai = FindZone("Asia/Shanghai");
  const auto* new_york = FindZone("America/New_York");
  ASSERT_NE(nullptr, shanghai);
  ASSERT_NE(nullptr, new_york);
  // POSIX rules of the same offsets, as TZ may give them.
  const TimeZone china_rule = TimeZone::FromPosixRule("CST-8").value_or(TimeZone());
  const TimeZone us_rule = TimeZone::FromPosixRule("EST5EDT,M3.2.0,M11.1.0").value_or(TimeZone());
  const std::int64_t k0800Utc = 1648800000;  // 2022-04-01 08:00:00 UTC
  const std::int64_t kDayUtc = 1648771200;   // 2022-04-01 00:00:00 UTC
  struct Want {
    std::optional<ZonedTime> time;  // else the bytes below (nullopt: NULL)
    Cell bytes;
  };
  const struct {
    const char* tz;
    const char* options;
    std::vector<Want> want;  // dt, d, z, gap, n, s
  } kCases[] = {
      {"Asia/Shanghai", "",
       {{{}, "2022-04-01 08:00:00.250"},
        {{}, "2022-04-01"},
        {{}, "0000-00-00 00:00:00"},
        {{}, "2022-03-13 02:30:00"},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},
      {"Asia/Shanghai", "parseTime=false&loc=Local",
       {{{}, "2022-04-01 08:00:00.250"},
        {{}, "2022-04-01"},
        {{}, "0000-00-00 00:00:00"},
        {{}, "2022-03-13 02:30:00"},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},
      {"Asia/Shanghai", "parseTime=true",
       {{ZonedTime{k0800Utc, 250000000, nullptr}, {}},
        {ZonedTime{kDayUtc, 0, nullptr}, {}},
        {ZeroTime(), {}},
        {ZonedTime{1647138600, 0, nullptr}, {}},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},  // text columns stay bytes
      {"Asia/Shanghai", "parseTime=true&loc=Local",
       {{ZonedTime{k0800Utc - 8 * 3600, 250000000, shanghai}, {}},
        {ZonedTime{kDayUtc - 8 * 3600, 0, shanghai}, {}},
        {ZeroTime(), {}},
        {ZonedTime{1647138600 - 8 * 3600, 0, shanghai}, {}},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},
      {"CST-8", "parseTime=true&loc=Local",
       {{ZonedTime{k0800Utc - 8 * 3600, 250000000, china_rule}, {}},
        {ZonedTime{kDayUtc - 8 * 3600, 0, china_rule}, {}},
        {ZeroTime(), {}},
        {ZonedTime{1647138600 - 8 * 3600, 0, china_rule}, {}},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},
      {"EST5EDT,M3.2.0,M11.1.0", "parseTime=true&loc=Local",
       {{ZonedTime{k0800Utc + 4 * 3600, 250000000, us_rule}, {}},
        {ZonedTime{kDayUtc + 4 * 3600, 0, us_rule}, {}},
        {ZeroTime(), {}},
        {ZonedTime{1647138600 + 5 * 3600, 0, us_rule}, {}},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},
      {"Asia/Shanghai", "parseTime=true&loc=America%2FNew_York",
       {{ZonedTime{k0800Utc + 4 * 3600, 250000000, new_york}, {}},
        {ZonedTime{kDayUtc + 4 * 3600, 0, new_york}, {}},
        {ZeroTime(), {}},
        // 02:30 does not exist that night: read with the offset before the gap (-5h).
        {ZonedTime{1647138600 + 5 * 3600, 0, new_york}, {}},
        {{}, kNull},
        {{}, "2022-04-01 08:00:00"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz + " " + c.options);
    ScopedTz tz(c.tz);
    auto conn = MustOpen(server_->Dsn(db_, c.options));
    ASSERT_TRUE(conn);
    RowList list = conn->GetRowListWithColumns("SELECT dt, d, z, gap, n, s FROM times");
    ASSERT_FALSE(list.error) << list.error->message;
    ASSERT_EQ(1u, list.rows.size());
    ASSERT_EQ(c.want.size(), list.rows[0].size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(list.columns[i]);
      const SqlValue& v = list.rows[0][i];
      if (c.want[i].time) {
        const ZonedTime* t = std::get_if<ZonedTime>(&v.value);
        ASSERT_NE(nullptr, t) << "kind " << v.value.index();
        EXPECT_EQ(c.want[i].time->seconds, t->seconds);
        EXPECT_EQ(c.want[i].time->nanos, t->nanos);
        EXPECT_EQ(c.want[i].time->zone, t->zone);
      } else {
        EXPECT_EQ(c.want[i].bytes, AsCell(v));
      }
    }
  }
}

// Rows read one by one into one reused row: no value of an earlier row may
// linger (a NULL after a text), and times in one result that lie on both
// sides of a change of the zone's offset each get their own offset.
TEST_F(DBConnServerTest, StreamedRowsReuseTheRowAndFollowZoneChanges) {
  Exec("USE `" + db_ + "`;"
       "CREATE TABLE r (id INT PRIMARY KEY, t DATETIME, v VARCHAR(60));"
       "INSERT INTO r VALUES (1, '2024-03-30 12:00:00', 'abc'), (2, '2024-07-01 12:00:00', NULL),"
       " (3, '2024-03-30 13:00:00', 'a value longer than the sixteen bytes of a short text'),"
       " (4, '2024-10-27 02:30:00', ''), (5, '2024-10-28 12:00:00', 'x'), (6, NULL, 'y');");
  const struct {
    std::optional<std::int64_t> seconds;  // nullopt: NULL
    Cell v;
  } kWant[] = {
      {1711796400, "abc"},                                                   // CET, +1
      {1719828000, kNull},                                                   // CEST, +2
      {1711800000, "a value longer than the sixteen bytes of a short text"},  // back to +1
      {1729989000, ""},  // the repeated hour: the first (summer) offset
      {1730113200, "x"},
      {std::nullopt, "y"},
  };
  // Berlin by name, and by the POSIX rule of its present offsets through TZ.
  const struct {
    const char* tz;
    const char* options;
  } kZones[] = {
      {"UTC", "parseTime=true&loc=Europe%2FBerlin"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "parseTime=true&loc=Local"},
  };
  for (const auto& z : kZones) {
    SCOPED_TRACE(std::string("TZ=") + z.tz + " " + z.options);
    ScopedTz tz(z.tz);
    auto conn = MustOpen(server_->Dsn(db_, z.options));
    ASSERT_TRUE(conn);
    const TimeZone zone = std::string(z.options).ends_with("Local") ? LocalZone() : FindZone("Europe/Berlin");
    ASSERT_NE(TimeZone(), zone);
    auto cursor = conn->Query("SELECT t, v FROM r ORDER BY id");
    ASSERT_TRUE(cursor) << cursor.error().message;
    std::vector<SqlValue> row;
    for (const auto& want : kWant) {
      SCOPED_TRACE(want.v.value_or("NULL"));
      ASSERT_TRUE(cursor->Next());
      auto read = ReadRowValues(*cursor, row);
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_EQ(2u, row.size());
      const ZonedTime* t = std::get_if<ZonedTime>(&row[0].value);
      if (want.seconds) {
        ASSERT_NE(nullptr, t) << "kind " << row[0].value.index();
        EXPECT_EQ(*want.seconds, t->seconds);
        EXPECT_EQ(zone, t->zone);
      } else {
        EXPECT_EQ(nullptr, t);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(row[0].value));
      }
      EXPECT_EQ(want.v, AsCell(row[1]));
    }
    EXPECT_FALSE(cursor->Next());
    EXPECT_FALSE(cursor->Err());
  }
}

// Text gives the server's bytes whatever the connection parses: the same
// time text with and without parsed times, fractions as the column has them.
TEST_F(DBConnServerTest, TextGivesTheServersBytesOfTheCurrentRow) {
  Exec("USE `" + db_ + "`;"
       "CREATE TABLE r (id INT PRIMARY KEY, t DATETIME(3), v VARCHAR(60));"
       "INSERT INTO r VALUES (1, '2026-12-16 10:03:27.5', 'abc'), (2, NULL, ''),"
       " (3, '2026-12-16 10:03:28', 'a value longer than the sixteen bytes of a short text');");
  const struct {
    Cell t, v;
  } kWant[] = {
      {"2026-12-16 10:03:27.500", "abc"},
      {kNull, ""},
      {"2026-12-16 10:03:28.000", "a value longer than the sixteen bytes of a short text"},
  };
  for (const char* options : {"", "parseTime=true&loc=UTC"}) {
    SCOPED_TRACE(options);
    auto conn = MustOpen(server_->Dsn(db_, options));
    ASSERT_TRUE(conn);
    auto cursor = conn->Query("SELECT t, v FROM r ORDER BY id");
    ASSERT_TRUE(cursor) << cursor.error().message;
    EXPECT_EQ("", cursor->Text(0));  // before the first row
    std::vector<SqlValue> row;
    for (const auto& want : kWant) {
      ASSERT_TRUE(cursor->Next());
      ASSERT_TRUE(ReadRowValues(*cursor, row));  // reading the values leaves the bytes alone
      EXPECT_EQ(want.t.value_or(""), cursor->Text(0));
      EXPECT_EQ(want.v.value_or(""), cursor->Text(1));
      EXPECT_EQ("", cursor->Text(2));  // no such column
    }
    EXPECT_FALSE(cursor->Next());
    EXPECT_EQ("", cursor->Text(0));  // after the end
  }
  EXPECT_EQ("", Cursor().Text(0));
}

TEST_F(DBConnServerTest, ConnectsWithAnyPasswordAndReportsConnectErrors) {
  const std::string user = "u" + db_.substr(db_.size() - 6);
  const std::string password = "p:a@ss/w?rd@";
  Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "';"
       "GRANT SELECT ON `" + db_ + "`.* TO '" + user + "'@'%';");
  const std::string socket_dsn =
      user + ":" + password + "@unix(" + server_->socket_path() + ")/" + db_;
  const struct {
    std::string dsn;
    const char* error;  // part of the error, or null
  } kCases[] = {
      {server_->DsnFor(user, password, db_), nullptr},
      {socket_dsn, nullptr},
      {server_->SocketDsn(db_), nullptr},
      {server_->DsnFor(user, "wrong:pass@", db_), "Error 1045 (28000): Access denied"},
      {server_->DsnFor(user, "", db_), "Error 1045"},
      {server_->DsnFor(user, password, db_ + "_missing"), "Error 1044"},
      {server_->Dsn(db_, "tls=true"), "SSL"},  // the test server offers no TLS
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(MaskConnectString(c.dsn));
    auto conn = MustOpen(c.dsn);
    ASSERT_TRUE(conn);
    RowList list = conn->GetRowListWithColumns("SELECT CURRENT_USER() LIKE 'u%' OR CURRENT_USER() LIKE 'root%'");
    if (c.error) {
      ASSERT_TRUE(list.error);
      EXPECT_NE(std::string::npos, list.error->message.find(c.error)) << list.error->message;
      EXPECT_EQ(std::string::npos, list.error->message.find(password)) << list.error->message;
      EXPECT_TRUE(list.columns.empty());
    } else {
      ASSERT_FALSE(list.error) << list.error->message;
      EXPECT_EQ((std::vector<std::vector<Cell>>{{"1"}}), AsCells(list));
    }
  }
  Exec("DROP USER '" + user + "'@'%'");
}

TEST_F(DBConnServerTest, PassesTheCharsetOption) {
  Exec("USE `" + db_ + "`; CREATE TABLE t (s VARCHAR(10) CHARACTER SET utf8mb4); INSERT INTO t VALUES ('\xC3\xA9');");
  const struct {
    const char* options;
    std::string want;
  } kCases[] = {
      {"", "\xC3\xA9"},
      {"charset=utf8mb4", "\xC3\xA9"},
      {"charset=latin1", "\xE9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    auto conn = MustOpen(server_->Dsn(db_, c.options));
    ASSERT_TRUE(conn);
    RowList list = conn->GetRowListWithColumns("SELECT s FROM t");
    ASSERT_FALSE(list.error) << list.error->message;
    EXPECT_EQ((std::vector<std::vector<Cell>>{{c.want}}), AsCells(list));
  }
}

TEST_F(DBConnServerTest, CutOffResultKeepsRowsAndReportsTheError) {
  auto conn = MustOpen(server_->Dsn(db_));
  ASSERT_TRUE(conn);
  // A slow, wide result: the server sends rows in packets as they are made.
  const char* kSlow = "SELECT seq, REPEAT('x', 1000) AS pad FROM seq_1_to_4000 WHERE SLEEP(0.005) = 0";

  // Through the cursor: a few rows, then the connection is killed.
  {
    std::string id = ConnectionId(*conn);
    ASSERT_FALSE(id.empty());
    auto cursor = conn->Query(kSlow);
    ASSERT_TRUE(cursor) << cursor.error().message;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(cursor->Next());
      auto row = GetRowValues(*cursor);
      ASSERT_TRUE(row) << row.error().message;
      EXPECT_EQ(std::to_string(i + 1), AsCell((*row)[0]));
    }
    Exec("KILL CONNECTION " + id);
    int more = 0;
    while (cursor->Next()) ++more;
    ASSERT_TRUE(cursor->Err());
    EXPECT_LT(more, 3995);
    EXPECT_NE(std::string::npos, cursor->Err()->message.find("Error ")) << cursor->Err()->message;
    EXPECT_FALSE(GetRowValues(*cursor));  // no current row after the end
  }

  // Through GetRowListWithColumns: killed while it reads.
  {
    std::string id = ConnectionId(*conn);
    ASSERT_FALSE(id.empty());
    RowList list;
    std::thread reader([&] { list = conn->GetRowListWithColumns(kSlow); });
    bool killed = false;
    for (int i = 0; i < 200 && !killed; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      auto t = server_->QueryRows("SELECT TIME_MS FROM information_schema.PROCESSLIST WHERE ID = " + id +
                                  " AND INFO LIKE 'SELECT seq%'");
      if (t && !t->empty() && std::stod((*t)[0][0]) > 600) {
        killed = bool(server_->Execute("KILL CONNECTION " + id));
      }
    }
    reader.join();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(list.error) << "a cut-off result must not look complete";
    EXPECT_EQ((std::vector<std::string>{"seq", "pad"}), list.columns);
    EXPECT_GT(list.rows.size(), 0u);
    EXPECT_LT(list.rows.size(), 4000u);
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
      ASSERT_EQ(std::to_string(i + 1), AsCell(list.rows[i][0]));
    }
  }

  // The handle recovers: the next query gets a fresh connection.
  RowList after = conn->GetRowListWithColumns("SELECT 1");
  EXPECT_FALSE(after.error) << after.error->message;
}

TEST_F(DBConnServerTest, ReconnectsAfterTheServerClosedAnIdleConnection) {
  auto conn = MustOpen(server_->Dsn(db_));
  ASSERT_TRUE(conn);
  RowList set = conn->GetRowListWithColumns("SET SESSION wait_timeout = 1");
  ASSERT_FALSE(set.error) << set.error->message;
  std::string before = ConnectionId(*conn);
  ASSERT_FALSE(before.empty());
  // The server drops the idle connection after a second; wait until it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    auto rows = server_->QueryRows("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + before);
    ASSERT_TRUE(rows) << rows.error().message;
    gone = (*rows)[0][0] == "0";
    if (!gone) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(gone) << "the server kept the idle connection " << before;
  RowList list = conn->GetRowListWithColumns("SELECT CONNECTION_ID()");
  ASSERT_FALSE(list.error) << list.error->message;
  ASSERT_EQ(1u, list.rows.size());
  EXPECT_NE(before, AsCell(list.rows[0][0]));
}

TEST_F(DBConnServerTest, ReadsTwoResultsAtOnceAndRefusesQueriesAfterClose) {
  auto conn = MustOpen(server_->Dsn(db_));
  ASSERT_TRUE(conn);
  auto a = conn->Query("SELECT seq FROM seq_1_to_3");
  auto b = conn->Query("SELECT seq * 10 AS s FROM seq_1_to_3");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  std::vector<Cell> got;
  while (a->Next() && b->Next()) {
    got.push_back(AsCell((*GetRowValues(*a))[0]));
    got.push_back(AsCell((*GetRowValues(*b))[0]));
  }
  EXPECT_EQ((std::vector<Cell>{"1", "10", "2", "20", "3", "30"}), got);

  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  RowList list = conn->GetRowListWithColumns("SELECT 1");
  ASSERT_TRUE(list.error);
  EXPECT_EQ("sql: database is closed", list.error->message);
}

// A private server: this test stops and kills it.
TEST(DBConnPrivateServerTest, RecoversWhenTheServerComesBack) {
  auto server = MariaDbServer::Create();
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& s = **server;
  auto conn = MustOpen(s.Dsn("mysql", "timeout=5s"));
  ASSERT_TRUE(conn);
  RowList first = conn->GetRowListWithColumns("SELECT 1");
  ASSERT_FALSE(first.error) << first.error->message;

  ASSERT_TRUE(s.Kill());
  RowList down = conn->GetRowListWithColumns("SELECT 1");
  ASSERT_TRUE(down.error);
  EXPECT_NE(std::string::npos, down.error->message.find("Error 20")) << down.error->message;

  ASSERT_TRUE(s.Start());
  RowList again = conn->GetRowListWithColumns("SELECT 1");
  EXPECT_FALSE(again.error) << again.error->message;

  ASSERT_TRUE(s.Stop());
  ASSERT_TRUE(s.Start());
  RowList after_stop = conn->GetRowListWithColumns("SELECT 2");
  EXPECT_FALSE(after_stop.error) << after_stop.error->message;
}

// A path as an option value: "/" ends the address part of a connection
// string, so it travels as %2F (and "%" as %25).
std::string EscapeOptionValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '/') {
      out += "%2F";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// A private server with a CA of its own that takes no connection without
// TLS. Its certificate names 127.0.0.1 only.
TEST(DBConnTlsTest, TrustsTheGivenCAAndStillChecksTheHostName) {
  testing::TempDir certs;
  auto tls = testing::MakeTlsFiles(certs.path(), "IP:127.0.0.1");
  ASSERT_TRUE(tls) << tls.error().message;
  auto other = testing::MakeTlsFiles(certs.path(), "IP:127.0.0.1");  // a CA that did not sign it
  ASSERT_TRUE(other) << other.error().message;
  auto server = MariaDbServer::Create({.server_args = {"--ssl-ca=" + tls->ca, "--ssl-cert=" + tls->cert,
                                                       "--ssl-key=" + tls->key, "--require-secure-transport=ON"}});
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& s = **server;
  const std::string ca = "tlsCA=" + EscapeOptionValue(tls->ca);
  const std::string fifo = certs.path() + "/ca-fifo.pem";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600)) << std::strerror(errno);
  const std::string by_name = "root:" + s.root_password() + "@tcp(localhost:" + std::to_string(s.port()) + ")/mysql";
  const struct {
    std::string dsn;
    std::vector<std::string> error;  // parts of the error; empty: it connects over TLS
  } kCases[] = {
      {s.Dsn("mysql", "tls=true&" + ca), {}},
      {s.Dsn("mysql", ca + "&tls=true&timeout=10s"), {}},
      {s.Dsn("mysql", "tls=skip-verify"), {}},
      // The system's store does not know the server's CA, nor does another CA.
      {s.Dsn("mysql", "tls=true"), {"Error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain"}},
      {s.Dsn("mysql", "tls=true&tlsCA=" + EscapeOptionValue(other->ca)),
       {"Error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain"}},
      // The right CA, but the certificate is not for the name connected to.
      {by_name + "?tls=true&" + ca, {"Error 2026 (HY000): TLS/SSL error: Validation of SSL server certificate failed"}},
      {s.Dsn("mysql", "tls=true&tlsCA=" + EscapeOptionValue(certs.path() + "/missing.pem")),
       {"option tlsCA cannot be read: " + certs.path() + "/missing.pem: No such file or directory"}},
      // A FIFO would hold the connect in open() for good; a directory is no CA.
      {s.Dsn("mysql", "tls=true&tlsCA=" + EscapeOptionValue(fifo)), {"option tlsCA is not a regular file: " + fifo}},
      {s.Dsn("mysql", "tls=true&tlsCA=" + EscapeOptionValue(certs.path())),
       {"option tlsCA is not a regular file: " + certs.path()}},
      // Without TLS the server refuses, in the words it uses for a wrong password.
      {s.Dsn("mysql"), {"Error 1045 (28000): Access denied for user 'root'@'127.0.0.1' (using password: YES)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(MaskConnectString(c.dsn));
    auto conn = MustOpen(c.dsn);
    ASSERT_TRUE(conn);
    RowList list = conn->GetRowListWithColumns(
        "SELECT VARIABLE_VALUE <> '' FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'");
    if (c.error.empty()) {
      ASSERT_FALSE(list.error) << list.error->message;
      EXPECT_EQ((std::vector<std::vector<Cell>>{{"1"}}), AsCells(list));
    } else {
      ASSERT_TRUE(list.error);
      for (const auto& part : c.error) {
        EXPECT_NE(std::string::npos, list.error->message.find(part)) << list.error->message;
      }
      EXPECT_EQ(std::string::npos, list.error->message.find(s.root_password())) << list.error->message;
    }
  }
}

// A private server whose own zone is UTC, as servers often are, holding
// TIMESTAMP values: the server shows them in the session's zone, and a
// station's local times need the session in the station's zone.
TEST(DBConnTimeZoneTest, SetsTheSessionZoneOnEveryConnectionAndReportsARefusedOne) {
  auto server = MariaDbServer::Create({.server_args = {"--default-time-zone=+00:00"}});
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& s = **server;
  ASSERT_TRUE(s.LoadTimeZone("Asia/Shanghai"));
  auto db = s.CreateDatabase();
  ASSERT_TRUE(db) << db.error().message;
  // Stored as 2022-04-01 00:00:00 UTC, 08:00 in Shanghai.
  auto made = s.Execute("USE `" + *db + "`; CREATE TABLE ts (t TIMESTAMP NULL); "
                        "INSERT INTO ts VALUES ('2022-04-01 00:00:00')");
  ASSERT_TRUE(made) << made.error().message;
  const std::int64_t kStoredUtc = 1648771200;
  // As the job reads a station: local times, the window in local time.
  const std::string kQuery = "SELECT t, t >= '2022-04-01 08:00:00' AS in_window FROM ts";
  const struct {
    const char* time_zone;  // the option's text; empty: none
    std::int64_t seconds;   // the time read with parseTime=true&loc=Asia/Shanghai
    const char* in_window;
  } kCases[] = {
      {"", kStoredUtc - 8 * 3600, "0"},  // UTC texts read as Shanghai's: 8 hours early
      {"time_zone=%2B00:00", kStoredUtc - 8 * 3600, "0"},
      {"time_zone=%2B08:00", kStoredUtc, "1"},
      {"time_zone=+08:00", kStoredUtc, "1"},
      {"time_zone=Asia%2FShanghai", kStoredUtc, "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time_zone);
    auto conn = MustOpen(s.Dsn(*db, std::string("parseTime=true&loc=Asia%2FShanghai&") + c.time_zone));
    ASSERT_TRUE(conn);
    RowList list = conn->GetRowListWithColumns(kQuery);
    ASSERT_FALSE(list.error) << list.error->message;
    ASSERT_EQ(1u, list.rows.size());
    const ZonedTime* t = std::get_if<ZonedTime>(&list.rows[0][0].value);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.seconds, t->seconds);
    EXPECT_EQ(c.in_window, AsCell(list.rows[0][1]));
  }

  // A connection that replaces one the server dropped gets the zone too.
  {
    auto conn = MustOpen(s.Dsn(*db, "time_zone=%2B08:00"));
    ASSERT_TRUE(conn);
    RowList first = conn->GetRowListWithColumns("SELECT CONNECTION_ID()");
    ASSERT_FALSE(first.error) << first.error->message;
    ASSERT_EQ(1u, first.rows.size());
    const Cell id = AsCell(first.rows[0][0]);
    ASSERT_TRUE(s.Execute("KILL CONNECTION " + id.value_or("0")));
    RowList again = conn->GetRowListWithColumns("SELECT CONNECTION_ID(), @@session.time_zone");
    ASSERT_FALSE(again.error) << again.error->message;
    ASSERT_EQ(1u, again.rows.size());
    EXPECT_NE(id, AsCell(again.rows[0][0]));
    EXPECT_EQ("+08:00", AsCell(again.rows[0][1]));
  }

  // A zone the server does not know fails the query with the server's
  // words; the value reaches the server whole, as one string, whatever
  // quotes or backslashes it holds.
  const struct {
    const char* option;
    const char* value;  // as the server must have seen it
  } kRefused[] = {
      {"Mars%2FOlympus", "Mars/Olympus"},
      {"%2B00:00%27%2C%40websrv_injected%3D%271", "+00:00',@websrv_injected='1"},
      {"%2B00:00%27%3B%20DROP%20TABLE%20ts%3B%20--%20", "+00:00'; DROP TABLE ts; -- "},
      {"%2B08:00%5C", "+08:00\\"},
      {"%5C%27%2B08:00", "\\'+08:00"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.option);
    auto conn = MustOpen(s.Dsn(*db, std::string("time_zone=") + c.option));
    ASSERT_TRUE(conn);
    RowList list = conn->GetRowListWithColumns(kQuery);
    ASSERT_TRUE(list.error);
    EXPECT_EQ(std::string("option time_zone: Error 1298 (HY000): Unknown or incorrect time zone: '") + c.value + "'",
              list.error->message);
    EXPECT_TRUE(list.rows.empty());
  }
  auto still = s.QueryRows("SELECT COUNT(*) FROM `" + *db + "`.ts");
  ASSERT_TRUE(still) << still.error().message;
  EXPECT_EQ("1", (*still)[0][0]);
}

// ---- the test server's own start-up, which the tests above rely on ----

// A stopped server whose port something else holds for a while comes back
// on that port once it is free, instead of failing at once.
TEST(TestServerTest, RestartWaitsForItsPort) {
  auto server = MariaDbServer::Create();
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& s = **server;
  ASSERT_TRUE(s.Stop());

  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(s.port()));
  // The server's closed connections may still wait out TIME_WAIT on the
  // port, which refuses a plain bind; a listener, as here, still keeps the
  // server off it.
  const int on = 1;
  ASSERT_EQ(0, setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)) << std::strerror(errno);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << std::strerror(errno);
  ASSERT_EQ(0, listen(holder, 1)) << std::strerror(errno);

  // Free the port once the server has found it taken. Start runs on this
  // thread: the server dies with the thread that started it.
  const std::string log = s.dir() + "/error.log";
  const std::size_t log_before = testing::ReadWholeFile(log).size();
  bool refused = false;
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!refused && std::chrono::steady_clock::now() < deadline) {
      refused = testing::ReadWholeFile(log).find("already in use", log_before) != std::string::npos;
      if (!refused) std::this_thread::sleep_for(milliseconds(20));
    }
    close(holder);
  });
  auto started = s.Start();
  releaser.join();
  EXPECT_TRUE(refused) << "the server never reported its port as taken";
  ASSERT_TRUE(started) << started.error().message;
  auto conn = MustOpen(s.Dsn("mysql"));
  ASSERT_TRUE(conn);
  RowList list = conn->GetRowListWithColumns("SELECT 1");
  EXPECT_FALSE(list.error) << list.error->message;
}

// A server that cannot start says why in its own words.
TEST(TestServerTest, FailedStartGivesTheServersMessage) {
  auto server = MariaDbServer::Create({.server_args = {"--no-such-option=1"}});
  ASSERT_FALSE(server);
  EXPECT_NE(std::string::npos, server.error().message.find("[ERROR]")) << server.error().message;
  EXPECT_NE(std::string::npos, server.error().message.find("unknown variable 'no-such-option=1'"))
      << server.error().message;
}

// Stops the server, our child, and waits until all of its threads have
// stopped: kill() returns before they do.
::testing::AssertionResult Freeze(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (r != pid || !WIFSTOPPED(status)) return ::testing::AssertionFailure() << "mariadbd " << pid << " did not stop";
  return ::testing::AssertionSuccess();
}

// Resumes a server stopped with SIGSTOP, also when the test fails.
class Resume {
 public:
  explicit Resume(pid_t pid) : pid_(pid) {}
  ~Resume() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// A private server: this test stops it with SIGSTOP, as a hung host or a
// frozen server would look to the client.
TEST(DBConnPrivateServerTest, ReadTimeOutEndsQueriesOnAStoppedServer) {
  using std::chrono::steady_clock;
  auto server = MariaDbServer::Create();
  ASSERT_TRUE(server) << server.error().message;
  MariaDbServer& s = **server;
  auto conn = MustOpen(s.Dsn("mysql", "readTimeout=2s"));
  ASSERT_TRUE(conn);
  RowList first = conn->GetRowListWithColumns("SELECT CONNECTION_ID()");
  ASSERT_FALSE(first.error) << first.error->message;
  ASSERT_EQ(1u, first.rows.size());
  const Cell first_id = AsCell(first.rows[0][0]);

  // Generous bounds: the client waits once for the option's time, not for
  // ever, and does not send the statement again on a new connection (that
  // would wait for the 30 s connect time-out and end with its message).
  const auto kAtLeast = milliseconds(1900);
  const auto kAtMost = std::chrono::seconds(25);
  {
    // The server stops while the statement is on its way over the idle
    // connection.
    Resume resume(s.pid());
    ASSERT_TRUE(Freeze(s.pid()));
    const auto start = steady_clock::now();
    RowList hung = conn->GetRowListWithColumns("SELECT 1");
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(hung.error);
    EXPECT_EQ("Error 2013 (HY000): Lost connection to server during query", hung.error->message);
    EXPECT_GE(took, kAtLeast);
    EXPECT_LT(took, kAtMost);
  }
  {
    // The server stops in the middle of a streamed result.
    auto cursor = conn->Query("SELECT seq, REPEAT('x', 1000) AS pad FROM seq_1_to_4000 WHERE SLEEP(0.005) = 0");
    ASSERT_TRUE(cursor) << cursor.error().message;
    ASSERT_TRUE(cursor->Next());
    Resume resume(s.pid());
    ASSERT_TRUE(Freeze(s.pid()));
    const auto start = steady_clock::now();
    int rows = 1;
    while (cursor->Next()) ++rows;
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(cursor->Err());
    EXPECT_EQ("Error 2013 (HY000): Lost connection to server during query", cursor->Err()->message);
    EXPECT_LT(rows, 4000);
    EXPECT_GE(took, kAtLeast);
    EXPECT_LT(took, kAtMost);
  }

  // Resumed: the next query runs on a fresh connection.
  RowList again = conn->GetRowListWithColumns("SELECT CONNECTION_ID()");
  ASSERT_FALSE(again.error) << again.error->message;
  ASSERT_EQ(1u, again.rows.size());
  EXPECT_NE(first_id, AsCell(again.rows[0][0]));
}

// ---- the query's deadline, behind a proxy that passes the server's bytes slowly ----

class DBConnQueryTimeoutTest : public DBConnServerTest {
 protected:
  // A connection string for root through `proxy`.
  std::string ProxyDsn(const testing::DripProxy& proxy, std::string_view options) const {
    return "root:" + server_->root_password() + "@tcp(127.0.0.1:" + std::to_string(proxy.port()) + ")/" + db_ + "?" +
           std::string(options);
  }
  // Reads `cursor` to its end on a thread of its own, as the site run does;
  // the values of the first column.
  static std::vector<Cell> ReadOnAnotherThread(Cursor& cursor) {
    std::vector<Cell> got;
    std::thread reader([&] {
      while (cursor.Next()) {
        auto row = GetRowValues(cursor);
        ASSERT_TRUE(row) << row.error().message;
        got.push_back(AsCell((*row)[0]));
      }
    });
    reader.join();
    return got;
  }
};

// A result that comes at 200 bytes a second answers every read in time, so
// no read time-out ends it (a 1 s one is set); the deadline does, wherever
// the query waits, and the handle's next query runs on a new connection.
TEST_F(DBConnQueryTimeoutTest, EndsASlowQueryAtTheDeadlineAndTheNextQueryConnectsAnew) {
  using Steady = std::chrono::steady_clock;
  // Some 40 kB as the server sends it: over three minutes at 200 bytes a second.
  const std::string kSlow = "SELECT seq FROM seq_1_to_5000";
  const std::string kTimedOut = "the query took longer than queryTimeout (2s)";
  enum class Way {
    kReadAll,  // read row by row to the deadline
    kAbandon,  // one row read, then the cursor destroyed: its drain is bounded too
    kSilent,   // a server that sends nothing before the deadline: Query itself fails
  };
  const struct {
    const char* name;
    std::string sql;
    const char* options;
    Way way;
  } kCases[] = {
      {"read to the deadline", kSlow, "queryTimeout=2s&readTimeout=1s", Way::kReadAll},
      {"given up after a row", kSlow, "queryTimeout=2s&readTimeout=1s", Way::kAbandon},
      // The read time-out (15 minutes) is longer than the deadline here.
      {"silent until the deadline", "SELECT SLEEP(20) AS s", "queryTimeout=2s", Way::kSilent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto proxy = testing::DripProxy::Start(server_->port(), 0);
    ASSERT_TRUE(proxy) << proxy.error().message;
    auto conn = MustOpen(ProxyDsn(**proxy, c.options));
    ASSERT_TRUE(conn);
    const std::string first_id = ConnectionId(*conn);  // connected at full speed
    ASSERT_FALSE(first_id.empty());
    (*proxy)->SetRate(200);

    const auto start = Steady::now();
    auto cursor = conn->Query(c.sql);
    if (c.way == Way::kSilent) {
      ASSERT_FALSE(cursor);
      EXPECT_EQ(kTimedOut, cursor.error().message);
    } else {
      ASSERT_TRUE(cursor) << cursor.error().message;
      if (c.way == Way::kReadAll) {
        const std::vector<Cell> got = ReadOnAnotherThread(*cursor);
        ASSERT_TRUE(cursor->Err()) << "a result cut off by the deadline must not look complete";
        EXPECT_EQ(kTimedOut, cursor->Err()->message);
        // The rows that came before the deadline, in order; not the rest.
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), 5000u);
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(std::to_string(i + 1), got[i]);
        }
        EXPECT_FALSE(cursor->Next());
      } else {
        ASSERT_TRUE(cursor->Next());
        EXPECT_EQ("1", cursor->Text(0));
      }
      *cursor = Cursor();  // the abandoned result is drained, or its connection dropped, here
    }
    const auto took = Steady::now() - start;
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(20));

    // The same handle, the link at full speed again: a new server
    // connection, the whole result.
    (*proxy)->SetRate(0);
    const int connections = (*proxy)->connections();
    RowList next = conn->GetRowListWithColumns("SELECT CONNECTION_ID() AS id, COUNT(*) AS n FROM seq_1_to_5000");
    ASSERT_FALSE(next.error) << next.error->message;
    ASSERT_EQ(1u, next.rows.size());
    EXPECT_NE(first_id, AsCell(next.rows[0][0]));
    EXPECT_EQ("5000", AsCell(next.rows[0][1]));
    EXPECT_EQ(connections + 1, (*proxy)->connections());
    RowList all = conn->GetRowListWithColumns(kSlow);
    ASSERT_FALSE(all.error) << all.error->message;
    EXPECT_EQ(5000u, all.rows.size());
  }
}

// Without the option a query has ten minutes, with queryTimeout=0 no end:
// a slow query that finishes in a few seconds is read whole either way,
// where one second ends it.
TEST_F(DBConnQueryTimeoutTest, NoneOrTheDefaultLetsASlowQueryFinish) {
  EXPECT_EQ(std::chrono::minutes(10), kDefaultQueryTimeout);
  // Some 4 kB as the server sends it: two seconds at 2000 bytes a second.
  const std::string kQuery = "SELECT seq FROM seq_1_to_500";
  const struct {
    const char* options;
    const char* error;  // the cursor's error, or null: all rows
  } kCases[] = {
      {"readTimeout=1s", nullptr},
      {"queryTimeout=0&readTimeout=1s", nullptr},
      {"queryTimeout=1s&readTimeout=1s", "the query took longer than queryTimeout (1s)"},
      {"queryTimeout=1500ms&readTimeout=1s", "the query took longer than queryTimeout (1s500ms)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    auto proxy = testing::DripProxy::Start(server_->port(), 0);
    ASSERT_TRUE(proxy) << proxy.error().message;
    auto conn = MustOpen(ProxyDsn(**proxy, c.options));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(ConnectionId(*conn).empty());
    (*proxy)->SetRate(2000);
    auto cursor = conn->Query(kQuery);
    ASSERT_TRUE(cursor) << cursor.error().message;
    const std::vector<Cell> got = ReadOnAnotherThread(*cursor);
    if (c.error) {
      ASSERT_TRUE(cursor->Err());
      EXPECT_EQ(c.error, cursor->Err()->message);
      EXPECT_LT(got.size(), 500u);
    } else {
      EXPECT_FALSE(cursor->Err()) << cursor->Err()->message;
      EXPECT_EQ(500u, got.size());
    }
  }
}

}  // namespace
}  // namespace websrv
