// A private MariaDB server for tests.
//
// MariaDbServer runs its own mariadbd: a data directory made by
// mariadb-install-db in a fresh temporary directory, a free loopback TCP port,
// its own unix socket and pid file, and a random root password. It never
// reads the system's option files and never touches a system-wide server.
// The destructor stops the server and removes the directory, also when a
// test fails (a server started by a test process is also killed by the
// kernel when that process dies, so a crashed test leaves no server behind).
// The kernel ties the server to the thread that started it (Create, Start):
// it is killed when that thread ends, so start servers on a thread that
// outlives them, such as the test's own.
//
// Ordinary tests share one server per ctest run and keep apart by each
// creating its own database: their fixtures derive from MariaDbTest
// (mariadb_test.h), which gives each test the server and a database of its
// own ("t_<pid>_<n>_<random>"), to connect to with server_->Dsn(db_) or
// server_->Dsn(db_, "parseTime=true").
//
// Under ctest, tests registered with websrv_test(... LABELS mariadb) require
// the ctest fixture "mariadb": the test `mariadb_fixture_start` starts one
// server before them (`mariadb_fixture start <dir>`), `mariadb_fixture_stop`
// stops it afterwards, and the environment variable WEBSRV_MARIADB_INFO names
// the info file that SharedMariaDb() reads. A test binary run by hand (no
// such variable) gets a server started for the process on first use.
//
// Tests that stop, kill or restart the server create a private instance with
// MariaDbServer::Create(); the shared server refuses Stop, Kill and Start.
// Tests that need a server set up otherwise (its own TLS certificates, a
// time zone) pass mariadbd options in Options::server_args:
//
//   websrv::testing::TempDir certs;
//   auto tls = websrv::testing::MakeTlsFiles(certs.path(), "IP:127.0.0.1");  // tls_files.h
//   auto server = MariaDbServer::Create({.server_args = {
//       "--ssl-ca=" + tls->ca, "--ssl-cert=" + tls->cert, "--ssl-key=" + tls->key,
//       "--require-secure-transport=ON"}});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace websrv::testing {

class MariaDbServer {
 public:
  struct Options {
    // Started for a ctest fixture: the server outlives the starting process
    // (own session, no death signal). Tests leave this false.
    bool detached = false;
    // More mariadbd options, after the ones every test server gets (a later
    // option wins), e.g. "--default-time-zone=+00:00".
    std::vector<std::string> server_args = {};
  };

  // Creates a temporary directory (under TMPDIR, else /tmp), initialises a
  // data directory in it, starts mariadbd on a free port of 127.0.0.1, waits
  // until it accepts connections and sets the root password. When another
  // process took the port first ("Address already in use" in the server's
  // error log), it starts again on a new port. The error carries the failing
  // step and the server's own words: the [ERROR] lines its error log got
  // during this start ("mariadbd exited during start-up: ... [ERROR] unknown
  // variable 'x=1'"), else the tail of that log.
  static std::expected<std::unique_ptr<MariaDbServer>, Error> Create();
  static std::expected<std::unique_ptr<MariaDbServer>, Error> Create(const Options& options);

  // Stops the server (when this object started it) and removes its directory.
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // Loopback TCP port, unix socket path, root password, server process id,
  // and the temporary directory that holds data, socket, pid and logs.
  int port() const { return port_; }
  const std::string& socket_path() const { return socket_; }
  const std::string& root_password() const { return password_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // True while the server process runs (as far as this object knows).
  bool running() const { return pid_ > 0; }

  // Runs `sql` as root over the unix socket; several statements separated by
  // ";" are fine, their results are discarded. The error is the server's:
  // "Error 1146 (42S02): Table 'x.y' doesn't exist". Thread-safe.
  std::expected<void, Error> Execute(std::string_view sql) const;

  // Runs one statement as root and returns its rows as texts (NULL as
  // "NULL"); for checks such as counting rows. Thread-safe.
  std::expected<std::vector<std::vector<std::string>>, Error> QueryRows(std::string_view sql) const;

  // Loads the rules of the IANA zone `name` (e.g. "Asia/Shanghai") from the
  // system's zoneinfo into the server's time zone tables, so that
  // time_zone = 'Asia/Shanghai' works. The error names the failing step.
  std::expected<void, Error> LoadTimeZone(std::string_view name) const;

  // Creates a database with a name unique across processes and returns the
  // name ("t_<pid>_<n>_<random>"); `prefix` replaces "t".
  std::expected<std::string, Error> CreateDatabase(std::string_view prefix = "t") const;

  // Connection strings for root:
  //   Dsn("db")                  "root:<pw>@tcp(127.0.0.1:<port>)/db"
  //   Dsn("db", "parseTime=true") "root:<pw>@tcp(127.0.0.1:<port>)/db?parseTime=true"
  //   SocketDsn("db")            "root:<pw>@unix(<socket>)/db"
  // The DsnFor forms take other credentials (user and password as given,
  // "user@" alone when the password is empty).
  std::string Dsn(std::string_view database, std::string_view options = "") const;
  std::string SocketDsn(std::string_view database, std::string_view options = "") const;
  std::string DsnFor(std::string_view user, std::string_view password, std::string_view database,
                     std::string_view options = "") const;

  // Stops the server with SIGTERM and waits for it to exit (SIGKILL after
  // 30 s). The data directory stays; Start() brings the server back on the
  // same port, socket and data. Not allowed on the shared fixture server.
  std::expected<void, Error> Stop();
  // Kills the server with SIGKILL and waits for it (for fault tests).
  std::expected<void, Error> Kill();
  // Starts a stopped server again on the same data directory and port. While
  // the port is held by something else ("Address already in use", e.g. the
  // TIME_WAIT remnant of a connection that used it), it tries again, for up
  // to 90 s: longer than a TIME_WAIT lasts. Errors as for Create.
  std::expected<void, Error> Start();

  // Writes / reads the info file through which the ctest fixture hands its
  // server to the test processes (key=value lines). A server read from a file
  // is attached: its destructor neither stops it nor removes its directory.
  std::expected<void, Error> WriteInfoFile(const std::string& path) const;
  static std::expected<std::unique_ptr<MariaDbServer>, Error> Attach(const std::string& info_path);

  // Stops the server whoever started it (SIGTERM, SIGKILL after 30 s) and
  // removes its directory; for `mariadb_fixture stop` on an attached server.
  // The process id is checked to still be a MariaDB server before any signal.
  std::expected<void, Error> ShutdownAndRemove();

  // Releases ownership: the destructor will neither stop the server nor
  // remove its directory (used by `mariadb_fixture start`).
  void Detach() { owned_ = false; }

 private:
  MariaDbServer() = default;
  std::expected<void, Error> Install();
  std::expected<void, Error> Launch();
  std::expected<void, Error> WaitReady();
  // Launch and WaitReady; on failure the server process is gone.
  std::expected<void, Error> LaunchAndWait();
  // The [ERROR] lines of the error log since the last Launch, else its tail.
  std::string ServerErrors() const;
  std::expected<void, Error> SetRootPassword();
  std::expected<void, Error> Signal(int sig);

  Options options_;
  bool owned_ = true;
  std::string dir_;
  std::string socket_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  // Sizes of error.log and mariadbd.out when the server was last launched.
  std::uintmax_t log_start_ = 0, out_start_ = 0;
};

// True when a start failed because the port was taken ("Address already in
// use" from the server): worth another try, on a new port or later.
bool IsAddressInUse(const Error& start_error);

// The server shared by the tests of this process: the ctest fixture's server
// when WEBSRV_MARIADB_INFO names its info file, otherwise one started on
// first use and stopped at process exit. The outcome (server or error) is
// computed once. Thread-safe.
std::expected<MariaDbServer*, Error> SharedMariaDb();

// Name of the environment variable that carries the fixture's info file.
inline constexpr const char* kMariaDbInfoEnv = "WEBSRV_MARIADB_INFO";

}  // namespace websrv::testing
