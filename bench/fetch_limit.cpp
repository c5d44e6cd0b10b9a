// The fetch limit of a site run: the station queries through MariaDB's C
// client alone, streamed (mysql_use_result) as websrv reads them, every
// field's bytes read and nothing else done with them. bench/site-run runs it
// after each websrv run, as the least time any client can take for the rows.
//
//     fetch_limit SOCKET USER DATABASE QUERY...
//
// Connects over the unix socket SOCKET (no password), runs the queries one
// after the other on the one connection and prints one line of JSON:
//   seconds  from before the first query until after its last row (steady clock)
//   hwm      this process's peak resident size in bytes (VmHWM)
//   rows     rows fetched, all queries
//   bytes    field bytes fetched
//   check    a sum over every byte, so that no read can be left out
#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(MYSQL* conn, const char* what) {
  std::fprintf(stderr, "fetch_limit: %s: %s\n", what, mysql_error(conn));
  std::exit(1);
}

// VmHWM of /proc/self/status in bytes, 0 when it cannot be read.
long long PeakResident() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kib = std::atoll(line + 6);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fetch_limit SOCKET USER DATABASE QUERY...\n");
    return 2;
  }
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) {
    std::fprintf(stderr, "fetch_limit: mysql_init failed\n");
    return 1;
  }
  if (mysql_real_connect(conn, "localhost", argv[2], nullptr, argv[3], 0, argv[1], 0) == nullptr) {
    Fail(conn, "connect");
  }
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t check = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int q = 4; q < argc; ++q) {
    if (mysql_real_query(conn, argv[q], std::strlen(argv[q])) != 0) Fail(conn, "query");
    MYSQL_RES* result = mysql_use_result(conn);
    if (result == nullptr) Fail(conn, "use_result");
    const unsigned fields = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      for (unsigned i = 0; i < fields; ++i) {
        if (row[i] == nullptr) continue;
        bytes += lengths[i];
        for (unsigned long k = 0; k < lengths[i]; ++k) check += static_cast<unsigned char>(row[i][k]);
      }
      ++rows;
    }
    // A row fetch that fails ends the loop as the last row does.
    if (mysql_errno(conn) != 0) Fail(conn, "fetch");
    mysql_free_result(result);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  mysql_close(conn);
  std::printf("{\"seconds\":%.6f,\"hwm\":%lld,\"rows\":%llu,\"bytes\":%llu,\"check\":%llu}\n", elapsed.count(),
              PeakResident(), static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(check));
  return 0;
}
