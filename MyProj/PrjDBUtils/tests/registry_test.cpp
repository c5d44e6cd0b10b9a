// The data source registry: datasource.config.json loaded and searched for,
// entries opened by id, and the DAO helper on top.
#include "MyProj/PrjDBUtils/proj.conf.loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjDBUtils/proj.daoHelper.h"
#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "testing/mariadb_server.h"
#include "testing/test_io.h"
#include "utils/initial.h"
#include "utils/stdlog.h"

namespace websrv {
namespace {

namespace fs = std::filesystem;

// Drives the loader, the registry and the DAO helper through their public functions and checks the
// returned count or error, the record that LookupDatasource copies out, and the captured log text.
// RegistryTest writes JSON into a temporary directory and loads it; FileSearchTest adds a program
// directory and a working directory for the search. The registry belongs to the process and
// outlives a test, so the fixture empties it on both sides, and loops empty it again where an
// earlier case could answer for a later one. Two tests need a live MariaDB server.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using testing::TempDir;
using CapturedLog = testing::CapturedStdLog;

// Gives each test an empty registry and a temporary directory of its own. A derived fixture that
// overrides SetUp or TearDown has to call these, or entries leak from one test into the next.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearDatasourcesForTesting(); }
  void TearDown() override { ClearDatasourcesForTesting(); }

  // Loads `json` from a file; the file's loader is the one under test.
  std::expected<int, Error> LoadText(const std::string& json) {
    // The name is the same for each call, so a second load in one test overwrites the first file.
    std::string path = dir_.path() + "/datasource.config.json";
    WriteFile(path, json);
    return LoadDataSourceConfigFromFile(path);
  }

  TempDir dir_;
};

TEST_F(RegistryTest, ArrayAndObjectFormsLoadTheSameEntries) {
  // Each entry covers one rule. In "b" the empty dbtype is present, so the loader passes it on and
  // the registry turns it into the driver name. In "c" the empty drivername is also present, so
  // the default "mysql" does not apply. In "d" the escape %40 stands for "@". A null id reads as
  // the text "null" and is registered, while a missing id reads as empty and the entry is skipped.
  const char* kEntries[] = {
      R"({"id": "a", "connstring": "u:p@tcp(h:1)/db", "field-prefix": "pre", "field-suffix": "suf"})",
      R"({"id": "b", "connstring": "/db2", "drivername": "mysql", "dbtype": ""})",
      R"({"id": "c", "connstring": "/db3", "drivername": "", "dbtype": "mariadb"})",
      R"({"id": "d", "connstring": "u:p%40x@tcp(h)/db"})",
      R"({"id": null, "connstring": "/null"})",
      R"({"connstring": "/no-id"})",
  };
  std::string joined;
  std::string object;
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    joined += (i ? "," : "") + std::string(kEntries[i]);
    // Member names run from "p" to "u", one per entry. They differ from the ids on purpose of the
    // check: the id comes from the entry, not from the name of the member that holds it.
    object += (i ? ",\"" : "\"") + std::string(1, static_cast<char>('p' + i)) + "\":" + kEntries[i];
  }
  const std::string kForms[] = {
      R"({"datasource": [)" + joined + "]}",
      R"({"datasource": {)" + object + "}}",
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form);
    // Without this the records of the array form would satisfy the checks made for the object
    // form.
    ClearDatasourcesForTesting();
    auto count = LoadText(form);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(5, *count);  // the entry without id is not counted
    // The records leave out passwordFile, which then takes its empty default; the loop below does
    // not compare it.
    const struct {
      const char* id;
      configrec want;
    } kWant[] = {
        {"a", {"a", "u:p@tcp(h:1)/db", "mysql", "mysql", "pre", "suf"}},
        {"b", {"b", "/db2", "mysql", "mysql", "", ""}},
        {"c", {"c", "/db3", "", "mariadb", "", ""}},
        {"d", {"d", "u:p@x@tcp(h)/db", "mysql", "mysql", "", ""}},  // escapes decoded
        {"null", {"null", "/null", "mysql", "mysql", "", ""}},
    };
    for (const auto& w : kWant) {
      SCOPED_TRACE(w.id);
      auto got = LookupDatasource(w.id);
      ASSERT_TRUE(got);
      EXPECT_EQ(w.want.id, got->id);
      EXPECT_EQ(w.want.connectString, got->connectString);
      EXPECT_EQ(w.want.driverName, got->driverName);
      EXPECT_EQ(w.want.dbtype, got->dbtype);
      EXPECT_EQ(w.want.field_prefix, got->field_prefix);
      EXPECT_EQ(w.want.field_suffix, got->field_suffix);
    }
    // The entry without an id must not end up under an empty key.
    EXPECT_FALSE(LookupDatasource(""));
  }
}

TEST_F(RegistryTest, LaterEntriesChangeOrRemoveEarlierOnes) {
  // Each case loads two entries for one id in a single file, so the second meets the record left
  // by the first. In "same three keep prefix" the connection string, driver and type are
  // unchanged, so the record is not rewritten and "p1" stays. A missing connstring reads as empty,
  // which removes the record just as an empty one does.
  const struct {
    const char* name;
    const char* second;       // the later entry for id "x"
    const char* want_conn;    // null: removed
    const char* want_prefix;
  } kCases[] = {
      {"new connection string", R"({"id":"x","connstring":"/other","field-prefix":"p2"})", "/other", "p2"},
      {"new database type", R"({"id":"x","connstring":"/db","dbtype":"t2","field-prefix":"p2"})", "/db", "p2"},
      {"same three keep prefix", R"({"id":"x","connstring":"/db","field-prefix":"p2"})", "/db", "p1"},
      {"no connstring removes", R"({"id":"x","field-prefix":"p2"})", nullptr, nullptr},
      {"empty connstring removes", R"({"id":"x","connstring":""})", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearDatasourcesForTesting();
    auto count = LoadText(std::string(R"({"datasource":[{"id":"x","connstring":"/db","field-prefix":"p1"},)") +
                          c.second + "]}");
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(2, *count);  // a removing entry still counts
    auto got = LookupDatasource("x");
    if (!c.want_conn) {
      EXPECT_FALSE(got);
      // After removal the prefix lookup gives two empty texts, the same answer as for an id that
      // was never registered.
      EXPECT_EQ((std::pair<std::string, std::string>{}), GetDBConfigFieldPrefixAndSuffix("x"));
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(c.want_conn, got->connectString);
    EXPECT_EQ(c.want_prefix, GetDBConfigFieldPrefixAndSuffix("x").first);
  }
  RemoveDatasource("never-there");  // harmless
}

// The first password contains a colon itself: "root:top:secret@" must come out as "root:***@",
// with nothing of "top:secret" left. The second string has no password and is shown unchanged. The
// third entry has no id, so it goes through the warning, which prints the entry as JSON and masks
// on a path of its own.
TEST_F(RegistryTest, LogsEntriesWithMaskedPasswords) {
  std::string path = dir_.path() + "/datasource.config.json";
  WriteFile(path, R"({"datasource":[
    {"id":"s1","connstring":"root:top:secret@tcp(10.0.0.1:3306)/db?parseTime=true"},
    {"id":"s2","connstring":"/plain"},
    {"connstring":"admin:hidden@tcp(h)/db","drivername":"mysql"}]})");
  std::string log;
  {
    CapturedLog capture;
    auto count = LoadDataSourceConfigFromFile(path);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(2, *count);
    // Taken inside the block, while the capture still exists; log is declared outside so that the
    // checks can use it afterwards.
    log = capture.Text();
  }
  EXPECT_EQ(std::string::npos, log.find("top:secret")) << log;
  EXPECT_EQ(std::string::npos, log.find("hidden")) << log;
  // Fragments, not whole lines, because the lines also carry a time, a source line and the
  // temporary path.
  const char* kWant[] = {
      "[debug]加载数据源配置[s1:root:***@tcp(10.0.0.1:3306)/db?parseTime=true]",
      "[debug]加载数据源配置[s2:/plain]",
      "[warn]加载失败{",
      "\"connstring\":\"admin:***@tcp(h)/db\"",
      "[info]加载数据源:2,配置文件[",
      "proj.conf.loader.cpp:",
  };
  for (const char* w : kWant) {
    SCOPED_TRACE(w);
    EXPECT_NE(std::string::npos, log.find(w)) << log;
  }
}

TEST_F(RegistryTest, ReportsFilesThatCannotBeLoaded) {
  // A witness entry: it must still be there after each bad file, which shows that loading neither
  // clears nor replaces the registry.
  ConfigDatasourceAll("keep", "/db", "mysql", "", "", "");
  const std::string missing = dir_.path() + "/nope.json";
  auto gone = LoadDataSourceConfigFromFile(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ("配置文件(" + missing + ")不存在.", gone.error().message);

  // Text that is not JSON is an error, but a valid document with nothing to register is a success
  // with count 0. This holds both when "datasource" is absent and when it is a plain string, which
  // has no entries.
  const struct {
    const char* name;
    const char* text;
    bool ok;
    int count;
  } kCases[] = {
      {"not JSON", "{\"datasource\": [", false, 0},
      {"empty file", "", false, 0},
      {"no datasource member", R"({"other": 1})", true, 0},
      {"datasource is a string", R"({"datasource": "x"})", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = LoadText(c.text);
    EXPECT_EQ(c.ok, got.has_value());
    if (got) {
      EXPECT_EQ(c.count, *got);
    } else {
      EXPECT_FALSE(got.error().message.empty());
    }
    EXPECT_TRUE(LookupDatasource("keep")) << "a bad file must not touch the registry";
  }
}

// Fails for every piece of `secret` of 8 bytes or more that shows in `text`.
void ExpectNoPieceOf(const std::string& secret, const std::string& text) {
  // Slides a window of 8 bytes over the secret: 13 bytes give 6 windows, 12 give 5. The sum i + 8
  // avoids the unsigned wrap that size - 8 would have for a short secret, which passes unchecked.
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    EXPECT_EQ(std::string::npos, text.find(secret.substr(i, 8))) << "\"" << secret.substr(i, 8) << "\" in " << text;
  }
}

// A configuration file that must be refused without a byte of it in the
// error or the log; the password sits right where reading stops, or where
// the reader's excerpt would have started.
TEST_F(RegistryTest, UnusableFilesAreRefusedWithoutShowingTheirText) {
  ConfigDatasourceAll("keep", "/db", "mysql", "", "", "");
  const std::string kPassword = "S3cretDbPw_x9";
  const std::string conn = "ws:" + kPassword + "@tcp(db.example.org:3306)/pellagrove?parseTime=true";
  enum class Make { kText, kZeroLink, kFifo, kOversize };
  // Columns count from 1. In the first case the id's value ends at column 33, so the missing comma
  // is reported at 34. In the second, five spaces stand before "id", hence column 6. In the third
  // the connection string starts at column 40 and the error lies just past its end; the one
  // Chinese character before it counts as one column, not as its three UTF-8 bytes. In the fourth
  // the unquoted value starts at column 30.
  const struct {
    const char* name;
    Make make;
    std::string text;
    std::string want;  // after "<path>"; the error is "<before><path><want>"
    std::string before;
    ErrorKind kind;
  } kCases[] = {
      {"comma missing before the connection string", Make::kText,
       "{\"datasource\":[{\"id\":\"pellagrove\"\"connstring\":\"" + conn + "\"}]}",
       ", 第1行第34列: 缺少值分隔符,", "JSON解析异常, 文件:", ErrorKind::kParse},
      {"comma missing right after the connection string", Make::kText,
       "{\n  \"datasource\": [\n    {\"connstring\":\"" + conn + "\"\n     \"id\":\"pellagrove\"}\n  ]\n}",
       ", 第4行第6列: 缺少值分隔符,", "JSON解析异常, 文件:", ErrorKind::kParse},
      {"connection string not closed", Make::kText, "{\"datasource\":[{\"id\":\"名\",\"connstring\":\"" + conn,
       ", 第1行第" + std::to_string(40 + conn.size()) + "列: 缺少字符串结束\"", "JSON解析异常, 文件:",
       ErrorKind::kParse},
      {"connection string not quoted", Make::kText, "{\"datasource\":[{\"connstring\":" + conn + "}]}",
       ", 第1行第30列: 无效的Json格式", "JSON解析异常, 文件:", ErrorKind::kParse},
      {"link to /dev/zero", Make::kZeroLink, "", ")不是普通文件", "配置文件(", ErrorKind::kTooLarge},
      {"FIFO", Make::kFifo, "", ")不是普通文件", "配置文件(", ErrorKind::kTooLarge},
      {"16 MiB and a byte", Make::kOversize, "{\"datasource\":[{\"connstring\":\"" + conn + "\"", ")超过16 MiB",
       "配置文件(", ErrorKind::kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/datasource.config.json";
    // Removes what the previous case left, a link without its target. Creating a link or a FIFO
    // fails on an existing path, and writing the oversize text into a leftover FIFO would wait for
    // a reader.
    fs::remove(path);
    switch (c.make) {
      case Make::kText:
        WriteFile(path, c.text);
        break;
      case Make::kZeroLink:
        fs::create_symlink("/dev/zero", path);
        break;
      case Make::kFifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        break;
      case Make::kOversize:
        WriteFile(path, c.text);
        // Grows the file with zero bytes to 16777217 bytes, one more than 16 MiB, keeping the
        // password at the front.
        ASSERT_EQ(0, truncate(path.c_str(), (16 << 20) + 1));
        break;
    }
    std::string log;
    // Starts as a success holding 0, so the failure checked below can only come from the call.
    std::expected<int, Error> got;
    {
      CapturedLog capture;
      got = LoadDataSourceConfigFromFile(path);
      log = capture.Text();
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(c.before + path + c.want, got.error().message);
    EXPECT_EQ(c.kind, got.error().kind);
    // The loader returns a read failure without logging it, and its count line is reached only
    // after a successful read.
    EXPECT_EQ("", log);
    ExpectNoPieceOf(kPassword, got.error().message);
    // The document is parsed as a whole before the first entry is registered, so a file that
    // breaks off late changes nothing.
    EXPECT_TRUE(LookupDatasource("keep")) << "a bad file must not touch the registry";
  }
}

// An object may repeat a member name, and the warning prints each occurrence. Masking just the one
// that AsString reads would leave the other passwords in the log.
TEST_F(RegistryTest, EveryConnectionStringOfAnEntryWithoutIdIsMasked) {
  const std::string kPasswords[] = {"S3cretDbPw_x9", "An0therPw_77"};
  const std::string first = "ws:" + kPasswords[0] + "@tcp(h1)/d";
  const std::string second = "admin:" + kPasswords[1] + "@tcp(h2)/d";
  std::string log;
  {
    CapturedLog capture;
    // The third member is spelled "conn%73tring". 73 is the hexadecimal code of "s", so the name
    // decodes to "connstring", and its value has to be masked like the other two.
    auto count = LoadText("{\"datasource\":[{\"connstring\":\"" + first + "\",\"drivername\":\"mysql\"," +
                          "\"connstring\":\"" + second + "\",\"conn%73tring\":\"" + second + "\"}]}");
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(0, *count);
    log = capture.Text();
  }
  // Matches the object in full: the three members stay in document order, each with its own user
  // name and address, and with "***" in place of the password.
  EXPECT_NE(std::string::npos,
            log.find("[warn]加载失败{\r\n  \"connstring\":\"ws:***@tcp(h1)/d\",\r\n  \"drivername\":\"mysql\",\r\n"
                     "  \"connstring\":\"admin:***@tcp(h2)/d\",\r\n  \"connstring\":\"admin:***@tcp(h2)/d\"\r\n}"))
      << log;
  for (const auto& password : kPasswords) ExpectNoPieceOf(password, log);
}

// Places the program in <tmp>/bin and the working directory in <tmp>/work,
// restoring both afterwards.
class FileSearchTest : public RegistryTest {
 protected:
  // The base fixture runs first. The arguments and the working directory are saved before they are
  // changed, and both directories exist before the process moves into one of them.
  void SetUp() override {
    RegistryTest::SetUp();
    old_args_ = ProgramArguments();
    old_cwd_ = fs::current_path();
    bin_ = fs::path(dir_.path()) / "bin";
    work_ = fs::path(dir_.path()) / "work";
    fs::create_directories(bin_);
    fs::create_directories(work_);
    SetProgramArguments(std::vector<std::string>{(bin_ / "websrv").string()});
    fs::current_path(work_);
  }
  // The working directory goes back first, because the temporary tree that holds it is removed
  // when the fixture is destroyed, after this function.
  void TearDown() override {
    fs::current_path(old_cwd_);
    SetProgramArguments(old_args_);
    RegistryTest::TearDown();
  }
  std::vector<std::string> old_args_;
  fs::path old_cwd_, bin_, work_;
};

TEST_F(FileSearchTest, TakesTheFirstPresentCandidate) {
  // Listed in search order, so index n - 1 is candidate n. The loader reaches the last two by
  // relative paths, which resolve to work_.
  const fs::path kCandidates[] = {
      bin_ / "datasource.config.json",
      bin_ / "config" / "datasource.config.json",
      work_ / "datasource.config.json",
      work_ / "config" / "datasource.config.json",
  };
  // The cases leave out earlier candidates step by step. {1, 3} shows that a gap does not matter,
  // and the empty set covers the error.
  const struct {
    std::vector<int> present;  // candidate numbers 1..4 that exist
    int want;                  // the one loaded; 0: none
  } kCases[] = {
      {{1, 2, 3, 4}, 1}, {{2, 3, 4}, 2}, {{1, 3}, 1}, {{3, 4}, 3}, {{4}, 4}, {{}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    ClearDatasourcesForTesting();
    // Files of the previous round would otherwise still count as present; removing an absent one
    // does nothing.
    for (const auto& p : kCandidates) fs::remove(p);
    for (int n : c.present) {
      // The id carries the candidate's number, "from3" for the third, so the registry itself tells
      // which file was read.
      WriteFile(kCandidates[n - 1],
                R"({"datasource":[{"id":"from)" + std::to_string(n) + R"(","connstring":"/db"}]})");
    }
    auto got = LoadDataSourceConfigFromAnywhere();
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ("找不到对应的配置文件[datasource.config.json].", got.error().message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(1, *got);
    // Checks all four ids, not just the winner: the search must not merge a later file into the
    // registry.
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(n == c.want, LookupDatasource("from" + std::to_string(n)).has_value());
  }
}

TEST_F(FileSearchTest, AnUnusableFirstCandidateStopsTheSearch) {
  // The first present file is the data-source file, usable or not: a later
  // one is never read in its place.
  ASSERT_EQ(0, mkfifo((bin_ / "datasource.config.json").c_str(), 0600));
  // A usable later candidate, there to show that it is not used.
  WriteFile(work_ / "datasource.config.json", R"({"datasource":[{"id":"cwd","connstring":"/db"}]})");
  auto got = LoadDataSourceConfigFromAnywhere();
  ASSERT_FALSE(got);
  EXPECT_EQ("配置文件(" + (bin_ / "datasource.config.json").string() + ")不是普通文件", got.error().message);
  EXPECT_EQ(ErrorKind::kTooLarge, got.error().kind);
  EXPECT_FALSE(LookupDatasource("cwd"));
  // With both files gone the same call gives kNotFound, so callers can tell an absent file from
  // one that is present but unusable.
  fs::remove(bin_ / "datasource.config.json");
  fs::remove(work_ / "datasource.config.json");
  got = LoadDataSourceConfigFromAnywhere();
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorKind::kNotFound, got.error().kind);
}

// The presence check accepts a directory. It therefore ends the search like a file would, and the
// valid file in the working directory stays unread.
TEST_F(FileSearchTest, ADirectoryCountsAsPresent) {
  fs::create_directories(bin_ / "datasource.config.json");
  WriteFile(work_ / "datasource.config.json", R"({"datasource":[{"id":"cwd","connstring":"/db"}]})");
  auto got = LoadDataSourceConfigFromAnywhere();
  ASSERT_FALSE(got);  // the directory is taken, and cannot be read as JSON
  EXPECT_FALSE(LookupDatasource("cwd"));
}

TEST_F(RegistryTest, OpeningFailsClearlyForBadEntries) {
  // Registration refuses nothing but an empty connection string, so these three entries are stored
  // as they are and their faults appear at opening. An empty driver name leaves the type empty
  // too, since the type is copied from it.
  ConfigDatasourceAll("nodriver", "/db", "", "", "", "");
  ConfigDatasourceAll("pg", "/db", "postgres", "", "", "");
  ConfigDatasourceAll("bad", "u:secret@tcp(h:0)/db", "mysql", "", "", "");
  // "unknown" was never registered and gets the registry's own message. The other three come from
  // opening the handle and are passed on unchanged; the last one names the address but not the
  // password beside it.
  const struct {
    const char* id;
    const char* want;
  } kCases[] = {
      {"unknown", "[unknown]对应的配置不完整, 连接字符串为空"},
      {"nodriver", "sql: unknown driver \"\" (drivername must be \"mysql\")"},
      {"pg", "sql: unknown driver \"postgres\" (drivername must be \"mysql\")"},
      {"bad", "invalid DSN: invalid port \"0\" in address \"h:0\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto conn = GetDBConnVarDBName(c.id);
    ASSERT_FALSE(conn);
    EXPECT_EQ(c.want, conn.error().message);

    // The helper must pass on the same message. It writes its members only after a successful
    // opening, so the connection and the driver name stay empty.
    auto helper = NewDAOHelper(c.id);
    auto prepared = helper->PrepareDBConn();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(c.want, prepared.error().message);
    EXPECT_FALSE(helper->Conn);
    EXPECT_EQ("", helper->DBDriverName);
    EXPECT_TRUE(helper->Close());  // closing an unprepared helper is fine
  }
}

TEST_F(RegistryTest, HelperOpensOnceAndClosesOnce) {
  auto server = testing::SharedMariaDb();
  ASSERT_TRUE(server) << server.error().message;
  auto db = (*server)->CreateDatabase();
  ASSERT_TRUE(db) << db.error().message;
  // The empty type becomes the driver name, which is why DBType gives "mysql" further down.
  ConfigDatasourceAll("site", (*server)->Dsn(*db), "mysql", "", "pre_", "_suf");

  auto helper = NewDAOHelper("site");
  EXPECT_EQ("site", helper->DatasourceId);
  EXPECT_FALSE(helper->Conn);
  ASSERT_TRUE(helper->PrepareDBConn());
  ASSERT_TRUE(helper->Conn);
  // Kept to compare addresses: the second PrepareDBConn must return early and leave this very
  // object in place.
  DBConn* first = helper->Conn.get();
  ASSERT_TRUE(helper->PrepareDBConn());
  EXPECT_EQ(first, helper->Conn.get()) << "a second PrepareDBConn must not open another connection";
  EXPECT_EQ("mysql", helper->DBDriverName);
  EXPECT_EQ("pre_", helper->FieldPrefix);
  EXPECT_EQ("_suf", helper->FieldSuffix);
  EXPECT_EQ("mysql", helper->Conn->DBType());

  // Opening does not contact the server, so this query is the first proof that the registered
  // settings lead to the right database.
  RowList list = helper->Conn->GetRowListWithColumns("SELECT DATABASE() AS db");
  ASSERT_FALSE(list.error) << list.error->message;
  ASSERT_EQ(1u, list.rows.size());
  EXPECT_EQ(SqlBytes{*db}, std::get<SqlBytes>(list.rows[0][0].value));

  EXPECT_TRUE(helper->Close());
  EXPECT_FALSE(helper->Conn);
  // The first Close emptied the helper, so this one has nothing to close and succeeds.
  EXPECT_TRUE(helper->Close());
  (void)(*server)->Execute("DROP DATABASE `" + *db + "`");
}

// A data source's password may come from a file of its own (a systemd
// credential): it replaces the one of the connection string, which then need
// not hold any, and a file that cannot give a password is named, at loading
// and at every opening, never with its content.
TEST_F(RegistryTest, PasswordFromAFile) {
  auto server = testing::SharedMariaDb();
  ASSERT_TRUE(server) << server.error().message;
  auto db = (*server)->CreateDatabase();
  ASSERT_TRUE(db) << db.error().message;
  const std::string password = (*server)->root_password();
  const std::string with_password = (*server)->Dsn(*db);
  // The next line cuts this prefix off by its length alone, so the string must really begin with
  // it. What remains is the part after "@", to which each case puts its own user and password.
  ASSERT_EQ(0u, with_password.find("root:" + password + "@"));
  const std::string address = with_password.substr(("root:" + password + "@").size());
  auto file = [&](const char* name, const std::string& bytes) {
    const std::string path = dir_.path() + "/" + name;
    WriteFile(path, bytes);
    return path;
  };
  // The file ends in a newline, as an editor or echo would leave it. Both cases that use it must
  // connect, so the newline must not become part of the password.
  const std::string good = file("good", password + "\n");
  const std::string wrong = file("wrong", "not-the-password");
  const std::string empty = file("empty", "");
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string missing = dir_.path() + "/missing";
  // An expected error that starts with "[" comes from the password file itself and must also
  // appear as a warning at loading. The case "wrong" has a readable file, so loading is silent
  // about it and the server refuses the login. "replaces" shows that the file wins over a password
  // in the string, "adds" that the string needs none.
  const struct {
    const char* id;
    std::string connstring, passwordFile;
    std::string error;  // of opening or of the query; empty: it connects
  } kCases[] = {
      {"replaces", "root:WRONG@" + address, good, ""},
      {"adds", "root@" + address, good, ""},
      {"wrong", "root@" + address, wrong, "Error 1045 (28000): Access denied for user 'root'@"},
      {"empty", "root@" + address, empty, "[empty] passwordFile is empty: " + empty},
      {"fifo", "root@" + address, fifo, "[fifo] passwordFile is not a regular file: " + fifo},
      {"missing", "root@" + address, missing,
       "[missing] passwordFile cannot be read: " + missing + ": No such file or directory"},
  };
  std::string json = R"({"datasource":[)";
  for (const auto& c : kCases) {
    // The text ends in "[" just before the first entry, which is how that one goes without a
    // leading comma.
    json += std::string(json.back() == '[' ? "" : ",") + R"({"id":")" + c.id + R"(","connstring":")" + c.connstring +
            R"(","passwordFile":")" + c.passwordFile + R"("})";
  }
  std::string log;
  {
    CapturedLog capture;
    auto count = LoadText(json + "]}");
    ASSERT_TRUE(count) << count.error().message;
    // Entries whose password file cannot be used are registered and counted as well.
    EXPECT_EQ(6, *count);
    log = capture.Text();
  }
  EXPECT_EQ(std::string::npos, log.find(password)) << log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto rec = LookupDatasource(c.id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(c.passwordFile, rec->passwordFile);
    // The stored string stays as written; the file's password is put in at opening, into a string
    // that is not kept in the registry.
    EXPECT_EQ(std::string::npos, rec->connectString.find(password));
    if (c.error.starts_with("[")) {
      EXPECT_NE(std::string::npos, log.find("[warn]" + c.error)) << log;
    }
    // Gathers the error of either step in one text. A bad password file fails the opening, while a
    // wrong password shows only at the query, because the server is not contacted before it.
    std::string error;
    auto conn = GetDBConnVarDBName(c.id);
    if (!conn) {
      error = conn.error().message;
    } else {
      RowList list = (*conn)->GetRowListWithColumns("SELECT DATABASE()");
      if (list.error) error = list.error->message;
    }
    if (c.error.empty()) {
      EXPECT_EQ("", error);
    } else {
      // Compared as a prefix, because the server's message goes on after "@" with a client host
      // that depends on the machine.
      EXPECT_EQ(0u, error.find(c.error)) << error;
    }
    EXPECT_EQ(std::string::npos, error.find(password));
    EXPECT_EQ(std::string::npos, error.find("not-the-password"));
  }
  (void)(*server)->Execute("DROP DATABASE `" + *db + "`");
}

TEST_F(RegistryTest, ReadersNeverSeeAHalfChangedRecord) {
  // The writer flips between two complete records; readers must only ever
  // see one or the other.
  std::atomic<bool> stop{false};
  // torn counts rounds in which a reader saw a mixed record. Atomics are needed because three
  // threads write them while the main thread reads.
  std::atomic<int> torn{0}, reads{0};
  ConfigDatasourceAll("r", "/db1", "mysql", "", "p1", "s1");
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each round makes three separate calls, and the writer may change the record between them.
    // Each result is therefore judged on its own, never against the other two.
    readers.emplace_back([&] {
      while (!stop) {
        // Three answers are whole: either pair, or two empty texts after a removal. A mix such as
        // "p1" with "s2" would mean that the pair was read during a write.
        auto [prefix, suffix] = GetDBConfigFieldPrefixAndSuffix("r");
        bool ok = (prefix == "p1" && suffix == "s1") || (prefix == "p2" && suffix == "s2") ||
                  (prefix.empty() && suffix.empty());
        auto rec = LookupDatasource("r");
        if (rec) {
          ok = ok && ((rec->connectString == "/db1" && rec->field_prefix == "p1") ||
                      (rec->connectString == "/db2" && rec->field_prefix == "p2"));
        }
        // Opening needs no server for "/db1" or "/db2". Just the message for an absent entry is
        // accepted as a failure, since the record may have been removed a moment before.
        auto conn = GetDBConnVarDBName("r");
        ok = ok && (conn || conn.error().message == "[r]对应的配置不完整, 连接字符串为空");
        if (!ok) ++torn;
        ++reads;
      }
    });
  }
  // On a loaded machine the readers may start late: let them run first.
  while (reads.load() < 3) std::this_thread::yield();
  // The connection string alternates, so each call on an existing record differs from what is
  // stored and rewrites it. With equal strings the registry would skip the write and the test
  // would exercise nothing.
  for (int i = 0; i < 3000; ++i) {
    if (i % 2) {
      ConfigDatasourceAll("r", "/db1", "mysql", "", "p1", "s1");
    } else {
      ConfigDatasourceAll("r", "/db2", "mysql", "", "p2", "s2");
    }
    // Runs at 0, 100 and so on up to 2900, 30 times in all, each right after "/db2" was stored.
    // The next round then inserts a new record, so readers meet insertion and removal besides
    // overwriting.
    if (i % 100 == 0) RemoveDatasource("r");
  }
  // The readers use these local variables by reference, so they have to end before the counts are
  // checked and the variables go away.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace websrv
