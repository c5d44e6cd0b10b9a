// Speed of the hot pieces of a site run other than the batch tree (see
// supervalue_bench.cpp): reading a station's rows into SqlValues from a
// private MariaDB server, turning rows into batch records, and the
// whole-string form encoding of a batch text (the upload streams its body:
// form_stream_bench.cpp).
//
// The row benchmarks start their own server (testing/mariadb_server.h) with
// one station table of kRows rows of realistic data: DATETIME times,
// DOUBLE values with seven decimals, a few NULLs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "db-utils/DBConn.h"
#include "db-utils/sqlValues.h"
#include "testing/mariadb_server.h"
#include "utils/utils_time.h"
#include "websrv/run/batch_text.h"
#include "websrv/platform/form_encoding.h"

namespace {

constexpr int kRows = 250'000;  // one station of a site with 1,000,000 rows

struct Station {
  std::unique_ptr<websrv::testing::MariaDbServer> server;
  std::string dsn;
  std::string error;
};

Station& SharedStation() {
  static Station station = [] {
    Station s;
    auto server = websrv::testing::MariaDbServer::Create();
    if (!server) {
      s.error = server.error().message;
      return s;
    }
    s.server = std::move(*server);
    auto db = s.server->CreateDatabase("bench");
    if (!db) {
      s.error = db.error().message;
      return s;
    }
    auto made = s.server->Execute(
        "CREATE TABLE " + *db +
        ".JY03_24h_pro (id INT AUTO_INCREMENT PRIMARY KEY, time DATETIME NOT NULL, RoverE DOUBLE, "
        "RoverN DOUBLE, RoverU DOUBLE, KEY (time));"
        "INSERT INTO " + *db +
        ".JY03_24h_pro (time, RoverE, RoverN, RoverU) SELECT '2024-06-15 00:00:00' + INTERVAL (seq * 43200 "
        "DIV " + std::to_string(kRows) +
        ") SECOND, IF(seq % 10007 = 5, NULL, ROUND(-40.6548989 + (seq % 997) * 0.0000137, 7)), "
        "ROUND(28.7530628 - (seq % 991) * 0.0000071, 7), ROUND(-2.0977283 + (seq % 983) * 0.0000113, 7) "
        "FROM " + *db + ".seq_0_to_" + std::to_string(kRows - 1));
    if (!made) {
      s.error = made.error().message;
      return s;
    }
    s.dsn = s.server->Dsn(*db, "parseTime=true&loc=Local");
    return s;
  }();
  return station;
}

const char kQuery[] =
    "select time, RoverE as e, RoverN as n, RoverU as u from JY03_24h_pro where time>='2024-06-15 00:00:00' "
    "and time<='2024-06-15 13:00:00'";

std::unique_ptr<websrv::DBConn> Connect(benchmark::State& state) {
  Station& s = SharedStation();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return nullptr;
  }
  auto handle = websrv::OpenDB("mysql", s.dsn);
  if (!handle) {
    state.SkipWithError(handle.error().message.c_str());
    return nullptr;
  }
  return websrv::NewDBConnWithDriverName(std::move(*handle), "mysql", "mysql");
}

// The whole result into one row list, as GetRowListWithColumns gives it.
void BM_RowList(benchmark::State& state) {
  auto conn = Connect(state);
  if (!conn) return;
  for (auto _ : state) {
    websrv::RowList rows = conn->GetRowListWithColumns(kQuery);
    if (rows.error || rows.rows.size() != kRows) state.SkipWithError("short result");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowList)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row by row into one reused row, converting every value as the site run
// does: the time column with AsDateTime, the others with AsString.
void BM_StreamRowsAndConvert(benchmark::State& state) {
  auto conn = Connect(state);
  if (!conn) return;
  for (auto _ : state) {
    auto cursor = conn->Query(kQuery);
    if (!cursor) {
      state.SkipWithError(cursor.error().message.c_str());
      return;
    }
    std::vector<websrv::SqlValue> row;
    std::int64_t millis = 0;
    std::size_t bytes = 0;
    while (cursor->Next()) {
      if (!websrv::ReadRowValues(*cursor, row)) break;
      millis += websrv::UnixMillisWrapping(row[0].AsDateTime(websrv::ZeroTime()));
      for (std::size_t i = 1; i < row.size(); ++i) bytes += row[i].AsString("").size();
    }
    benchmark::DoNotOptimize(millis);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamRowsAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

// A station's rows turned into records as the site run does, each record
// made by `new_record`; false when the query failed.
template <class NewRecord>
bool RowsIntoRecords(websrv::DBConn& conn, benchmark::State& state, NewRecord new_record) {
  auto cursor = conn.Query(kQuery);
  if (!cursor) {
    state.SkipWithError(cursor.error().message.c_str());
    return false;
  }
  std::vector<std::string> names;
  for (const auto& c : cursor->Columns()) names.push_back("JY03-" + c);
  std::vector<websrv::SqlValue> row;
  std::int64_t millis = 0;
  while (cursor->Next()) {
    if (!websrv::ReadRowValues(*cursor, row)) break;
    millis = websrv::UnixMillisWrapping(row[0].AsDateTime(websrv::ZeroTime()));
    for (std::size_t i = 1; i < row.size(); ++i) {
      websrv::SuperValue record = new_record();
      record.SetKeyValues({"sjbh", names[i]});
      record.SetKeyValues({"time", static_cast<long long>(millis)});
      record.SetKeyValues({"f1", row[i].AsString("")});
      record.SetKeyValues({"f2", "0"});
    }
  }
  return true;
}

void SetRecordRate(benchmark::State& state) {
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows * 3, benchmark::Counter::kIsRate);
}

// Rows into one batch document and its text.
void BM_StreamRowsIntoBatch(benchmark::State& state) {
  auto conn = Connect(state);
  if (!conn) return;
  for (auto _ : state) {
    websrv::SuperValue batch = websrv::NewSVObject();
    if (!RowsIntoRecords(*conn, state, [&] { return batch.AppendObject(); })) return;
    std::string text = batch.AsJSONString(true);
    benchmark::DoNotOptimize(text);
  }
  SetRecordRate(state);
}
BENCHMARK(BM_StreamRowsIntoBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the records written straight into a spooled batch text, as
// the site run writes them.
void BM_StreamRowsIntoBatchText(benchmark::State& state) {
  auto conn = Connect(state);
  if (!conn) return;
  for (auto _ : state) {
    auto made = websrv::BatchText::Create(".");
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
    websrv::BatchText& batch = **made;
    auto cursor = conn->Query(kQuery);
    if (!cursor) {
      state.SkipWithError(cursor.error().message.c_str());
      return;
    }
    std::vector<websrv::BatchText::Column> starts;
    for (const auto& c : cursor->Columns()) starts.push_back(websrv::BatchText::RecordStart("JY03-" + c));
    std::vector<websrv::SqlValue> row;
    std::int64_t millis = 0;
    while (cursor->Next()) {
      if (!websrv::ReadRowValues(*cursor, row)) break;
      millis = websrv::UnixMillisWrapping(row[0].AsDateTime(websrv::ZeroTime()));
      for (std::size_t i = 1; i < row.size(); ++i) {
        const auto* bytes = std::get_if<websrv::SqlBytes>(&row[i].value);
        batch.AddRecord(starts[i], millis, bytes ? std::string_view(bytes->data) : std::string_view());
      }
    }
    benchmark::DoNotOptimize(batch.Finish());
  }
  SetRecordRate(state);
}
BENCHMARK(BM_StreamRowsIntoBatchText)->Unit(benchmark::kMillisecond)->UseRealTime();

// EncodeForm on a batch text of 300,000 records (about 20 MB). EncodeForm
// makes the token request's body (two short fields); the upload streams its
// form through FormStream instead (form_stream_bench.cpp), with the same byte
// table, so this is the whole-string figure that one is read against.
void BM_EncodeForm(benchmark::State& state) {
  websrv::SuperValue batch = websrv::NewSVObject();
  for (int i = 0; i < 300'000; ++i) {
    websrv::SuperValue rec = batch.AppendObject();
    rec.SetKeyValues({"sjbh", i % 3 == 0 ? "JY03-e" : i % 3 == 1 ? "JY03-n" : "JY03-u"});
    rec.SetKeyValues({"time", 1718409600000LL + (i / 3) * 1000});
    rec.SetKeyValues({"f1", std::to_string(-40.6548989 + (i % 997) * 0.0000137)});
    rec.SetKeyValues({"f2", "0"});
  }
  const std::string text = batch.AsJSONString(true);
  for (auto _ : state) {
    std::string body = websrv::EncodeForm({{"data", text}, {"dataBase", "ARDproject"}, {"dataHost", "ARDprojectHost"}});
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EncodeForm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
