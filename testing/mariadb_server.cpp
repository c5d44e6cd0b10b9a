// A private MariaDB server for tests: see mariadb_server.h.
#include "testing/mariadb_server.h"

#include <arpa/inet.h>
#include <errmsg.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "testing/process.h"
#include "testing/test_io.h"

namespace websrv::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct MysqlCloser {
  void operator()(MYSQL* p) const { mysql_close(p); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* p) const { mysql_free_result(p); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// Closes its descriptor when the scope ends, so the early error returns in ProbeLoopbackPort and
// Spawn leak nothing. A negative value is skipped. A copy would close the same number twice, so
// keep one closer per descriptor.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// mysql_init would set the library up by itself, but that first set-up may not run in two threads
// at once. The once flag makes it happen a single time, so call this before mysql_init.
void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Reads the error state kept in the handle, so it has to run before the handle is closed or used
// for another call.
Error ClientError(MYSQL* m) {
  return Error{"Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) + "): " + mysql_error(m)};
}

// Binds `port` of 127.0.0.1 (0: any) without SO_REUSEADDR, so that a port
// with a connection remnant in TIME_WAIT counts as taken, and returns the
// bound port; the socket is closed again.
std::expected<int, Error> ProbeLoopbackPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error{std::string("socket: ") + std::strerror(errno)});
  FdCloser closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(Error{std::string("bind: ") + std::strerror(errno)});
  // With port 0 the kernel picks the port during bind, so the number has to be read back from the
  // socket. For any other port this returns the number that was asked for.
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(Error{std::string("getsockname: ") + std::strerror(errno)});
  return ntohs(addr.sin_port);
}

// The first port of the kernel's range for outgoing connections.
int FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (!(in >> low >> high)) return 32768;  // Linux's default
  return low;
}

// A port of 127.0.0.1 that is free at this moment. It is taken from below
// the range of ports that the kernel gives to outgoing connections when
// there is room: such a port is never the local end of another loopback
// connection, so no such connection, nor its TIME_WAIT remnant after it
// closed, can hold it when the server binds it, now or when it restarts.
// Another process may still bind it first; the caller then tries again.
std::expected<int, Error> FreeLoopbackPort() {
  constexpr int kLowest = 20000;
  const int first_ephemeral = FirstEphemeralPort();
  // With a range that starts at 32768 there are 12768 candidates, and ports 20000 to 32767 are
  // drawn from. With one that starts at 1024 the difference is negative, and the kernel chooses
  // below.
  if (first_ephemeral - kLowest >= 1000) {
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(getpid())};
    std::uniform_int_distribution<int> pick(kLowest, first_ephemeral - 1);
    // A taken port just costs one try. After 64 failed draws the function falls back to the
    // kernel's choice instead of reporting an error.
    for (int i = 0; i < 64; ++i) {
      int port = 0;
      {
        // The lock covers the shared generator and not the probe, so threads can test their ports
        // side by side.
        std::scoped_lock lock(mu);
        port = pick(gen);
      }
      if (auto bound = ProbeLoopbackPort(port)) return *bound;
    }
  }
  return ProbeLoopbackPort(0);
}

// What `path` holds from byte `from` on (all of it when it has shrunk).
std::string ReadFrom(const std::string& path, std::uintmax_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With `from` 500, a file of 800 bytes gives its last 300, one of 500 gives nothing, and one of
  // 200 gives all 200.
  return from <= all.size() ? all.substr(from) : all;
}

// Opens a root connection over the unix socket, which does not depend on the TCP port. The
// returned pointer owns the connection and closes it. `flags` decides whether one query text may
// hold several statements.
std::expected<MysqlPtr, Error> ConnectSocket(const std::string& socket, const std::string& password,
                                             unsigned long flags) {
  InitClientLibrary();
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return std::unexpected(Error{"mysql_init failed"});
  unsigned int timeout = 10;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), "localhost", "root", password.c_str(), nullptr, 0, socket.c_str(), flags))
    return std::unexpected(ClientError(m.get()));
  return m;
}

// Runs every statement in `sql` and throws the rows away. With several statements the connection
// needs CLIENT_MULTI_STATEMENTS. It stops at the first failure, and what the earlier statements
// did stays done.
std::expected<void, Error> RunAll(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(ClientError(m));
  for (;;) {
    ResultPtr res(mysql_store_result(m));
    // No result is normal for a statement without rows, where the field count is 0. A count above
    // 0 means that rows were expected but could not be fetched.
    if (!res && mysql_field_count(m) != 0) return std::unexpected(ClientError(m));
    // Gives 0 when another result follows, -1 when there are no more, and a positive number when
    // the next statement failed. Without this loop, errors after the first statement would go
    // unnoticed, and the connection could not take a new query.
    int next = mysql_next_result(m);
    if (next < 0) return {};
    if (next > 0) return std::unexpected(ClientError(m));
  }
}

}  // namespace

// Create and Start use this to tell a port conflict, which is worth another try, from other
// failures. It relies on the wording in the server's log lines, which WaitReady puts into its
// error.
bool IsAddressInUse(const Error& start_error) {
  return start_error.message.find("already in use") != std::string::npos;
}

std::expected<std::unique_ptr<MariaDbServer>, Error> MariaDbServer::Create() { return Create(Options{}); }

// Sets up a private directory, fills its data directory once, then tries ports until a server
// answers, and finally gives root a password. When a step fails, the returned error is all the
// caller gets: the half-made object is destroyed on the way out.
std::expected<std::unique_ptr<MariaDbServer>, Error> MariaDbServer::Create(const Options& options) {
  std::unique_ptr<MariaDbServer> s(new MariaDbServer());
  s->options_ = options;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  // The 16 leaves room for "/mysqld.sock" and its terminating zero. The part added here has 18
  // characters, so a TMPDIR of 66 characters just fits (66 + 18 + 16 = 100), and a longer one is
  // passed over for /tmp.
  std::string templ = base + "/websrv-mdb-XXXXXX";
  // A unix socket path must fit into sockaddr_un (108 bytes).
  if (templ.size() + 16 > 100) templ = "/tmp/websrv-mdb-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so `templ` holds the real name afterwards. The
  // directory is open to the current user alone.
  if (!mkdtemp(templ.data())) return std::unexpected(Error{"mkdtemp " + templ + ": " + std::strerror(errno)});
  s->dir_ = templ;
  s->socket_ = s->dir_ + "/mysqld.sock";
  if (auto r = s->Install(); !r) return std::unexpected(r.error());
  // Another process may take the port between our probe and the server's
  // bind: then the server says so and exits, and a new port is tried.
  Error last{"no attempt"};
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return std::unexpected(port.error());
    s->port_ = *port;
    auto ready = s->LaunchAndWait();
    if (ready) {
      if (auto r = s->SetRootPassword(); !r) return std::unexpected(r.error());
      return s;
    }
    last = ready.error();
    // Any other reason, such as an unknown server option, would come up again on each port, so
    // trying further would only cost time.
    if (!IsAddressInUse(last)) break;
  }
  return std::unexpected(last);
}

MariaDbServer::~MariaDbServer() {
  // A handle that does not own its server, such as one from Attach, leaves both the process and
  // the files in place.
  if (!owned_) return;
  if (running()) {
    // Signal waits for the process to end, so the directory is removed after the server has
    // stopped writing to it. SIGKILL follows when SIGTERM did not end it in time.
    if (!Signal(SIGTERM)) (void)Signal(SIGKILL);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Identifies the server build that made a data directory template.
std::string ServerStamp() {
  // Path, size and modification time change when the server package is updated, which makes an old
  // template count as stale. An empty stamp, as when no mariadbd is found, turns the template off
  // for reading and saving.
  std::string prog = FindProgram("mariadbd");
  struct stat st {};
  if (prog.empty() || stat(prog.c_str(), &st) != 0) return {};
  return prog + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
}

// Copies a freshly initialised data directory from the build's template,
// made once by the first server of the build. Returns false when there is
// no usable template.
bool CopyTemplate(const std::string& data_dir) {
#ifdef WEBSRV_MARIADB_CACHE_DIR
  const std::string cache = WEBSRV_MARIADB_CACHE_DIR;
  std::string stamp = ReadTail(cache + "/stamp", 4096);
  if (stamp.empty() || stamp != ServerStamp()) return false;
  std::error_code ec;
  fs::copy(cache + "/data", data_dir, fs::copy_options::recursive, ec);
  if (ec) {
    // A partial copy must go, since the installer runs next on the same path and needs to start
    // from an empty one.
    fs::remove_all(data_dir, ec);
    return false;
  }
  return true;
#else
  (void)data_dir;
  return false;
#endif
}

// Keeps a copy of a fresh data directory as the build's template. Another
// process may do the same at the same time: the first rename wins.
void SaveTemplate(const std::string& data_dir) {
#ifdef WEBSRV_MARIADB_CACHE_DIR
  const std::string cache = WEBSRV_MARIADB_CACHE_DIR;
  std::string stamp = ServerStamp();
  if (stamp.empty()) return;
  std::error_code ec;
  // The work directory lies beside the cache and therefore normally on the same file system, where
  // a rename is one atomic step. Other processes see either no template or a whole one.
  std::string tmp = cache + ".tmp-" + std::to_string(getpid()) + "-" + RandomHex(6);
  fs::create_directories(tmp, ec);
  fs::copy(data_dir, tmp + "/data", fs::copy_options::recursive, ec);
  if (!ec) {
    std::ofstream(tmp + "/stamp") << stamp;
    // A directory cannot be renamed onto one that has contents, so a stale template is removed
    // first. One with the same stamp stays: the rename then fails, and this process's copy is
    // dropped below.
    if (ReadTail(cache + "/stamp", 4096) != stamp) {
      fs::remove_all(cache, ec);  // a template of another server build
      ec.clear();
    }
    fs::rename(tmp, cache, ec);
  }
  // After a successful rename there is nothing left under this name. Errors are ignored throughout
  // because the template merely saves time, and the fresh data directory is usable without it.
  fs::remove_all(tmp, ec);
#else
  (void)data_dir;
#endif
}

std::expected<void, Error> MariaDbServer::Install() {
  if (CopyTemplate(dir_ + "/data")) return {};
  std::string log = dir_ + "/install.log";
  std::string prog = FindProgram("mariadb-install-db");
  if (prog.empty()) prog = FindProgram("mysql_install_db");
  if (prog.empty()) return std::unexpected(Error{"mariadb-install-db not found (install mariadb-server)"});
  // "--no-defaults" has to be the first option; it keeps the machine's own configuration out. The
  // "normal" method gives root an empty password instead of a check of the system user, which is
  // what lets SetRootPassword log in afterwards.
  std::vector<std::string> args = {prog,
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   // Bootstrap servers sharing /tmp collide on their temporary tables' names.
                                   "--tmpdir=" + dir_,
                                   "--auth-root-authentication-method=normal",
                                   "--skip-test-db",
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=16M",
                                   "--innodb-log-file-size=8M",
                                   "--skip-log-bin"};
  // The server refuses to run as root unless it is told to explicitly, as in containers. Launch
  // needs the same.
  if (geteuid() == 0) args.push_back("--user=root");
  if (auto r = RunToEnd(args, log, "mariadb-install-db"); !r) return r;
  // Saved before a server has run on the directory, so the template is at rest and its root
  // password is still empty, as SetRootPassword expects.
  SaveTemplate(dir_ + "/data");
  return {};
}

std::expected<void, Error> MariaDbServer::Launch() {
  std::string prog = FindProgram("mariadbd");
  if (prog.empty()) prog = FindProgram("mysqld");
  if (prog.empty()) return std::unexpected(Error{"mariadbd not found (install mariadb-server)"});
  std::vector<std::string> args = {prog,
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--socket=" + socket_,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--pid-file=" + dir_ + "/mysqld.pid",
                                   "--log-error=" + dir_ + "/error.log",
                                   "--tmpdir=" + dir_,
                                   "--skip-name-resolve",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_general_ci",
                                   "--innodb-buffer-pool-size=16M",
                                   "--innodb-log-file-size=8M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--innodb-doublewrite=0",
                                   "--skip-log-bin",
                                   "--max-connections=300"};
  if (geteuid() == 0) args.push_back("--user=root");
  args.insert(args.end(), options_.server_args.begin(), options_.server_args.end());
  // Only what this start writes tells why it failed.
  for (auto [file, start] : {std::pair{"/error.log", &log_start_}, std::pair{"/mariadbd.out", &out_start_}}) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dir_ + file, ec);
    *start = ec ? 0 : size;
  }
  const std::string out = dir_ + "/mariadbd.out";
  auto pid = StartProcess({.args = args, .out_path = out, .err_path = out, .append = true, .detached = options_.detached});
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  return {};
}

std::string MariaDbServer::ServerErrors() const {
  // The server writes its reasons to its error log; options it cannot read
  // also go to standard output before the log is open.
  std::string text = ReadFrom(dir_ + "/error.log", log_start_) + ReadFrom(dir_ + "/mariadbd.out", out_start_);
  std::string errors;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[ERROR]") != std::string::npos) errors += "\n" + line;
  }
  // Some failures leave no line marked as an error, for example a crash. The last 2000 bytes of
  // the output are shown then.
  if (errors.empty()) {
    errors = "\n" + (text.size() > 2000 ? text.substr(text.size() - 2000) : text);
  }
  return errors;
}

std::expected<void, Error> MariaDbServer::LaunchAndWait() {
  if (auto r = Launch(); !r) return r;
  auto ready = WaitReady();
  // A server that runs but did not get ready would keep its port and the lock on its data files,
  // and the next attempt would fail on them.
  if (!ready && running()) (void)Signal(SIGKILL);
  return ready;
}

std::expected<void, Error> MariaDbServer::WaitReady() {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The exit status has been collected, so the system may give this id to another process.
      // Clearing it prevents a later signal from hitting that one.
      pid_ = -1;
      return std::unexpected(Error{"mariadbd exited during start-up:" + ServerErrors()});
    }
    InitClientLibrary();
    MysqlPtr m(mysql_init(nullptr));
    // The check goes through TCP because the port is what most clients get from Dsn, and because a
    // taken port shows there and not on the socket.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    unsigned int timeout = 2;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (mysql_real_connect(m.get(), "127.0.0.1", "root", password_.c_str(), nullptr, port_, nullptr, 0)) return {};
    // An error of the server's own (access denied, insecure transport
    // refused) means that it answers.
    if (mysql_errno(m.get()) < CR_MIN_ERROR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return std::unexpected(Error{"mariadbd did not accept connections within 60 s:" + ServerErrors()});
}

std::expected<void, Error> MariaDbServer::SetRootPassword() {
  // Hex digits need no escaping, either between the quotes of the statements below or in a
  // connection string.
  std::string pw = RandomHex(20);
  auto m = ConnectSocket(socket_, password_, CLIENT_MULTI_STATEMENTS);
  if (!m) return std::unexpected(Error{"connect as root: " + m.error().message});
  std::string sql;
  // Root may exist once per host name, and each is an account with its own password. IF EXISTS
  // passes over those that this installation does not have.
  for (const char* host : {"localhost", "127.0.0.1", "::1"})
    sql += std::string("ALTER USER IF EXISTS 'root'@'") + host + "' IDENTIFIED BY '" + pw + "';";
  if (auto r = RunAll(m->get(), sql); !r) return std::unexpected(Error{"set root password: " + r.error().message});
  // Stored after the server has accepted the change, since later connections, Dsn and the info
  // file all use it.
  password_ = pw;
  return {};
}

// Opens a new connection for each call, so a USE, a session variable or a temporary table is gone
// by the next one. Put statements that depend on each other into one text.
std::expected<void, Error> MariaDbServer::Execute(std::string_view sql) const {
  auto m = ConnectSocket(socket_, password_, CLIENT_MULTI_STATEMENTS);
  if (!m) return std::unexpected(m.error());
  return RunAll(m->get(), sql);
}

// Takes a single statement, unlike Execute. One without a result set gives no rows and no error.
// SQL NULL comes back as the text "NULL", which looks the same as a string with that content.
std::expected<std::vector<std::vector<std::string>>, Error> MariaDbServer::QueryRows(std::string_view sql) const {
  auto m = ConnectSocket(socket_, password_, 0);
  if (!m) return std::unexpected(m.error());
  MYSQL* h = m->get();
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return std::unexpected(ClientError(h));
  ResultPtr res(mysql_store_result(h));
  std::vector<std::vector<std::string>> rows;
  if (!res) {
    if (mysql_field_count(h) != 0) return std::unexpected(ClientError(h));
    return rows;
  }
  unsigned n = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths belong to the row just fetched and have to be read again for each row. They keep
    // values with zero bytes whole, which a plain C string would cut short.
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? std::string(row[i], lengths[i]) : "NULL");
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<void, Error> MariaDbServer::LoadTimeZone(std::string_view name) const {
  std::string prog = FindProgram("mariadb-tzinfo-to-sql");
  if (prog.empty()) prog = FindProgram("mysql_tzinfo_to_sql");
  if (prog.empty()) return std::unexpected(Error{"mariadb-tzinfo-to-sql not found (install mariadb-client)"});
  // The tool prints SQL to its standard output, so RunToEnd's log file serves as the script.
  // ReadTail then loads up to 16 MiB of it, far more than one zone needs.
  const std::string out = dir_ + "/tzinfo-" + RandomHex(6) + ".sql";
  if (auto r = RunToEnd({prog, "/usr/share/zoneinfo/" + std::string(name), std::string(name)}, out,
                        "mariadb-tzinfo-to-sql");
      !r)
    return r;
  // The statements work on the tables of the current database.
  auto loaded = Execute("USE mysql;\n" + ReadTail(out, 1 << 24));
  std::error_code ec;
  fs::remove(out, ec);
  if (!loaded) return std::unexpected(Error{"load time zone " + std::string(name) + ": " + loaded.error().message});
  return {};
}

// Prefix "shop" in process 4242 gives "shop_4242_1_" and six hex digits on the first call. The
// counter separates calls within a process, the id separates processes that share a server, and
// the digits cover an id that is used again.
std::expected<std::string, Error> MariaDbServer::CreateDatabase(std::string_view prefix) const {
  static std::atomic<int> counter{0};
  std::string name = std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
                     RandomHex(6);
  if (auto r = Execute("CREATE DATABASE `" + name + "`"); !r) return std::unexpected(r.error());
  return name;
}

std::string MariaDbServer::DsnFor(std::string_view user, std::string_view password, std::string_view database,
                                  std::string_view options) const {
  std::string dsn(user);
  if (!password.empty()) dsn += ":" + std::string(password);
  dsn += "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + std::string(database);
  if (!options.empty()) dsn += "?" + std::string(options);
  return dsn;
}

std::string MariaDbServer::Dsn(std::string_view database, std::string_view options) const {
  return DsnFor("root", password_, database, options);
}

std::string MariaDbServer::SocketDsn(std::string_view database, std::string_view options) const {
  std::string dsn = "root:" + password_ + "@unix(" + socket_ + ")/" + std::string(database);
  if (!options.empty()) dsn += "?" + std::string(options);
  return dsn;
}

// Sends `sig` and waits up to 30 s for the end, so it suits signals that terminate. With no server
// running it succeeds at once. On failure `pid_` is kept, so the caller can go on with SIGKILL.
std::expected<void, Error> MariaDbServer::Signal(int sig) {
  if (!running()) return {};
  // ESRCH means that the process is gone already, which is the result wanted.
  if (kill(pid_, sig) != 0 && errno != ESRCH)
    return std::unexpected(Error{"kill " + std::to_string(pid_) + ": " + std::strerror(errno)});
  if (!WaitGone(pid_, std::chrono::seconds(30)))
    return std::unexpected(Error{"mariadbd " + std::to_string(pid_) + " did not exit"});
  pid_ = -1;
  return {};
}

std::expected<void, Error> MariaDbServer::Stop() {
  if (!owned_) return std::unexpected(Error{"the shared server cannot be stopped by a test"});
  if (auto r = Signal(SIGTERM); !r) {
    (void)Signal(SIGKILL);
    // Returns the SIGTERM error even when SIGKILL then worked, so that the caller learns the
    // shutdown was not an orderly one.
    return r;
  }
  return {};
}

// Ends the server without an orderly shutdown, as a crash would. The data directory and the port
// number stay, so Start can bring it back and let it recover.
std::expected<void, Error> MariaDbServer::Kill() {
  if (!owned_) return std::unexpected(Error{"the shared server cannot be killed by a test"});
  return Signal(SIGKILL);
}

// Starts again with the same directory, port and password, so connection strings handed out
// earlier stay valid.
std::expected<void, Error> MariaDbServer::Start() {
  if (!owned_) return std::unexpected(Error{"the shared server cannot be restarted by a test"});
  if (running()) return std::unexpected(Error{"mariadbd is already running"});
  // The port is this server's: wait for it rather than move. What holds it
  // is gone at the latest when a TIME_WAIT ends (60 s on Linux).
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  for (;;) {
    auto ready = LaunchAndWait();
    // The deadline is looked at after an attempt, so at least one is made, and the last may end
    // later than 90 s. Errors other than a taken port are returned at once.
    if (ready || !IsAddressInUse(ready.error()) || Clock::now() >= deadline) return ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Works on attached servers too, unlike Stop, since this is how the fixture's stop command ends a
// server that another process started.
std::expected<void, Error> MariaDbServer::ShutdownAndRemove() {
  if (running()) {
    // Guard against a recycled process id: only signal a MariaDB server.
    std::string cmdline = ReadTail("/proc/" + std::to_string(pid_) + "/cmdline", 4096);
    if (cmdline.find("mariadbd") == std::string::npos && cmdline.find("mysqld") == std::string::npos) {
      // The id now belongs to some other program, so the server is gone. No signal is sent, but
      // its files are still removed.
      pid_ = -1;
    } else if (auto r = Signal(SIGTERM); !r) {
      if (auto k = Signal(SIGKILL); !k) return k;
    }
  }
  // Set after the server has ended, so the destructor does not repeat the work. When even SIGKILL
  // failed, the return above leaves the files where they are.
  owned_ = false;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) return std::unexpected(Error{"remove " + dir_ + ": " + ec.message()});
  return {};
}

// Writes the key=value lines that Attach reads, first under a temporary name. The rename puts the
// finished file in place in one step, so a reader does not meet half of it. The flush before it
// reports a full disk while the old file is still intact.
std::expected<void, Error> MariaDbServer::WriteInfoFile(const std::string& path) const {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return std::unexpected(Error{"open " + tmp + ": " + std::strerror(errno)});
    out << "port=" << port_ << "\nsocket=" << socket_ << "\npassword=" << password_ << "\npid=" << pid_
        << "\ndir=" << dir_ << "\n";
    if (!out.flush()) return std::unexpected(Error{"write " + tmp + " failed"});
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(Error{"rename " + tmp + ": " + std::strerror(errno)});
  return {};
}

std::expected<std::unique_ptr<MariaDbServer>, Error> MariaDbServer::Attach(const std::string& info_path) {
  std::ifstream in(info_path);
  if (!in) return std::unexpected(Error{"open " + info_path + ": " + std::strerror(errno)});
  std::unique_ptr<MariaDbServer> s(new MariaDbServer());
  // Makes the destructor leave the server alone and Stop, Kill and Start refuse, because other
  // tests use the same one.
  s->owned_ = false;
  std::string line;
  while (std::getline(in, line)) {
    // The first "=" separates key and value, so a value may contain more of them. Lines without
    // one and unknown keys are skipped.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "port") s->port_ = std::atoi(value.c_str());
    if (key == "socket") s->socket_ = value;
    if (key == "password") s->password_ = value;
    if (key == "pid") s->pid_ = std::atoi(value.c_str());
    if (key == "dir") s->dir_ = value;
  }
  // Text that is not a number turns into port 0 and is refused here. The password and process id
  // may be missing. No connection is made, so success means a complete file and not a running
  // server.
  if (s->port_ <= 0 || s->socket_.empty() || s->dir_.empty())
    return std::unexpected(Error{"incomplete server info in " + info_path});
  return s;
}

std::expected<MariaDbServer*, Error> SharedMariaDb() {
  static std::mutex mu;
  static std::unique_ptr<MariaDbServer> server;
  // The first failure is kept and returned to later callers, so that each test does not wait up to
  // a minute for the same result.
  static std::optional<Error> failure;
  // Held while the server starts, so threads that ask at the same time wait and then get the same
  // one.
  std::scoped_lock lock(mu);
  if (server) return server.get();
  if (failure) return std::unexpected(*failure);
  const char* info = std::getenv(kMariaDbInfoEnv);
  // An empty variable counts as unset. A server created here is stopped by the static pointer's
  // destructor at normal process exit, while an attached one keeps running for the other test
  // processes.
  auto made = (info && *info) ? MariaDbServer::Attach(info) : MariaDbServer::Create();
  if (!made) {
    failure = made.error();
    return std::unexpected(*failure);
  }
  server = std::move(*made);
  return server.get();
}

}  // namespace websrv::testing
