// End-to-end tests of the websrv program: the built binary runs in a
// temporary working directory with its two configuration files, against a
// private database per site on a real MariaDB server and the HTTPS stand-in
// of the data platform, with TZ pinned to Asia/Shanghai. The tests read what
// the process writes (standard output, standard error, the log file) and what
// the platform receives, then kill the process: it never ends by itself.
//
// The binary is $WEBSRV_BINARY_DIR/bin/websrv (set by ctest), or bin/websrv
// beside the tests/ directory of this test executable when run by hand.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <date/tz.h>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/mariadb_server.h"
#include "testing/test_io.h"
#include "testing/platform_standin.h"
#include "testing/process.h"
#include "testing/robust_support.h"
#include "utils/error.h"
#include "websrv/delivery/resend_requests.h"
#include "websrv/run/sites.h"

namespace websrv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using SysSeconds = std::chrono::sys_seconds;
using testing::MariaDbServer;
using testing::PlatformStandIn;
using testing::StandInRequest;

constexpr char kZone[] = "Asia/Shanghai";
constexpr char kAppId[] = "123456789012345678";
constexpr char kAppSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kTokenPath[] = "/common_api/api_access_token/get_access_token";
constexpr char kUploadPath[] = "/get_data/batch_add_data_by_outside";
constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
// Generous for the sanitizer build on a loaded machine; a healthy start-up
// pass takes well under a second.
constexpr auto kStartupTimeout = seconds(60);

// ---------------------------------------------------------------------------
// Files, texts and times.

using testing::ReadWholeFile;

bool WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The service's own start entry and the runs' summaries are not among the
  // design's lines.
  std::erase_if(lines, [](const std::string& l) {
    return (l.find("twentyfourhours.cpp:") != std::string::npos && l.find(": service: ") != std::string::npos) ||
           testing::IsRunSummary(l);
  });
  return lines;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The platform's form encoding, written out independently of the client.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields) {
  std::sort(fields.begin(), fields.end());
  auto encode = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += encode(key) + "=" + encode(value);
  }
  return body;
}

const date::time_zone* Zone() { return date::locate_zone(kZone); }

SysSeconds NowSeconds() { return std::chrono::floor<seconds>(std::chrono::system_clock::now()); }

// "YYYY-MM-DD hh:mm:ss" (or another date::format layout) in the pinned zone.
std::string LocalText(SysSeconds t, const char* layout = "%Y-%m-%d %H:%M:%S") {
  return date::format(layout, date::make_zoned(Zone(), t));
}

std::optional<SysSeconds> ParseLocal(const std::string& text, const char* layout = "%Y-%m-%d %H:%M:%S") {
  std::istringstream in(text);
  date::local_seconds local;
  in >> date::parse(layout, local);
  if (in.fail()) return std::nullopt;
  return Zone()->to_sys(local);
}

// The passes run at 00:00 and 12:00 local time; a case that starts the
// service just before one would see a scheduled pass on top of its start-up
// pass. A case on the real clock ends its run within kStartupTimeout and a
// little more.
void StayClearOfPassTimes() { testing::StayClearOfPassTimes(kZone, kStartupTimeout + seconds(30)); }

// The clock file of libfaketime (FAKETIME_TIMESTAMP_FILE, read at every
// reading of the clock with FAKETIME_NO_CACHE=1), replaced in one step so
// that the process never reads half a file.
bool WriteClockFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  std::error_code ec;
  return WriteFile(tmp, text + "\n") && (fs::rename(tmp, path, ec), !ec);
}

// The process's clock stands still at `fake`.
bool StopClockAt(const fs::path& path, SysSeconds fake) { return WriteClockFile(path, LocalText(fake)); }

// The process's clock runs on from `fake`, from now on.
bool RunClockFrom(const fs::path& path, SysSeconds fake) {
  const std::chrono::duration<double> offset = fake - std::chrono::system_clock::now();
  char text[32];
  std::snprintf(text, sizeof text, "%+.3f", offset.count());
  return WriteClockFile(path, text);
}

// What the process's clock shows now when it runs on from `fake` since
// `from` (real time), rounded up to the second.
SysSeconds FakeNow(SysSeconds fake, std::chrono::system_clock::time_point from) {
  return std::chrono::ceil<seconds>(fake + (std::chrono::system_clock::now() - from));
}

// The environment that puts the process on the clock of `clock_file`.
std::vector<std::string> FakeClockEnv(const fs::path& clock_file) {
  return {std::string("LD_PRELOAD=") + kFakeTimeLib, "FAKETIME_TIMESTAMP_FILE=" + clock_file.string(),
          "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// The next 00:00 or 12:00 local time at least `ahead` from now.
SysSeconds NextPassTime(seconds ahead) {
  const auto local = date::make_zoned(Zone(), NowSeconds() + ahead).get_local_time();
  const auto half_days = date::floor<std::chrono::hours>(local - date::floor<date::days>(local)).count() / 12;
  return Zone()->to_sys(date::floor<date::days>(local) + std::chrono::hours(12 * (half_days + 1)));
}

// ---------------------------------------------------------------------------
// The websrv process.

fs::path BinaryPath() {
  if (const char* dir = std::getenv("WEBSRV_BINARY_DIR"); dir && *dir) return fs::path(dir) / "bin" / "websrv";
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "bin" / "websrv";
}

// Files beside the binary that the configuration searches would prefer to
// those of the working directory.
std::vector<fs::path> ConfigFilesBesideBinary() {
  const fs::path dir = BinaryPath().parent_path();
  std::vector<fs::path> found;
  for (const char* name : {"websrv.config.json", "app.config.json", "config/app.config.json",
                           "datasource.config.json", "config/datasource.config.json"}) {
    std::error_code ec;
    if (fs::exists(dir / name, ec)) found.push_back(dir / name);
  }
  return found;
}

struct Exit {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Service {
 public:
  // Starts the binary with `args` in `workdir`, standard output and error to
  // files in `outdir`, with an environment of its own: TZ pinned, no proxy,
  // no platform overrides; the sanitizer options pass through. An entry of
  // `extra_env` for a variable already set is added to it after a ":".
  // With `stdout_closed`, standard output is a pipe that nobody reads: its
  // reading end is closed before the process starts.
  Service(const fs::path& workdir, const fs::path& outdir, std::vector<std::string> args,
          std::vector<std::string> extra_env = {}, bool stdout_closed = false)
      : out_(outdir / "stdout"), err_(outdir / "stderr") {
    std::vector<std::string> argv = {BinaryPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"TZ=" + std::string(kZone), "PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    for (auto& e : extra_env) {
      const std::string key = e.substr(0, e.find('=') + 1);
      bool replaced = false;
      for (auto& have : env) {
        if (have.starts_with(key)) have += ":" + e.substr(key.size()), replaced = true;
      }
      if (!replaced) env.push_back(e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (stdout_closed && pipe2(pipe_fds, O_CLOEXEC) == 0) {
      close(pipe_fds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (rc != 0) {
      pid_ = -1;
      spawn_error_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
    }
  }

  ~Service() { Kill(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& spawn_error() const { return spawn_error_; }
  std::string out() const { return ReadWholeFile(out_); }
  std::string err() const { return ReadWholeFile(err_); }

  // Waits until `done` holds for the lines of `log`. Fails when the process
  // ends first or the time runs out, with what the process wrote.
  std::expected<void, Error> WaitForLog(const fs::path& log,
                                        const std::function<bool(const std::vector<std::string>&)>& done,
                                        std::chrono::seconds timeout = kStartupTimeout) {
    return WaitUntil([&] { return done(Lines(ReadWholeFile(log))); }, log, timeout);
  }

  // Waits until `done` holds, as WaitForLog; the failure shows `log`.
  std::expected<void, Error> WaitUntil(const std::function<bool()>& done, const fs::path& log,
                                       std::chrono::seconds timeout = kStartupTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return {};
      if (Reap(false)) {
        return std::unexpected(Error{"websrv ended with status " + std::to_string(status_) + Report(log)});
      }
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected(Error{"timed out" + Report(log)});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits for the process to end by itself.
  std::expected<Exit, Error> WaitExit(std::chrono::seconds timeout = seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false)) {
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected(Error{"websrv did not end"});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Exit{status_, out(), err()};
  }

  // Kills the process by its id (it never ends by itself) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap(true);
  }

 private:
  bool Reap(bool block) {
    if (pid_ <= 0) return true;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    status_ = r < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }

  std::string Report(const fs::path& log) const {
    return "\n--- stdout\n" + out() + "--- stderr\n" + err() + "--- log\n" + ReadWholeFile(log);
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string spawn_error_;
};

// ---------------------------------------------------------------------------
// The sites' databases: one per data source id, one table per station.

struct StationRow {
  seconds offset;  // from the base time of the data
  const char* e;   // SQL literals of RoverE, RoverN, RoverU
  const char* n;
  const char* u;
};

struct StationTable {
  const char* station;
  std::vector<StationRow> rows;  // inserted in this order
};

using namespace std::chrono_literals;

// Per data source id, relative to a base time. Rows outside [base-12h,
// base+1h] must never reach a batch; JY04 is read only by scheduled passes.
const std::map<std::string, std::vector<StationTable>>& SiteData() {
  static const std::map<std::string, std::vector<StationTable>> data = {
      {"pellagrove",
       {
           // Later row first: records follow the order the rows arrive in.
           {"JY03", {{-60min, "0.0012", "-0.0034", "12.5"}, {-120min, "1.5", "NULL", "-2"}}},
           {"JY04", {{-30min, "4.25", "4.5", "4.75"}}},
           {"JY05", {{-13h, "7", "7", "7"}, {30min, "0.5", "0.25", "0.125"}}},
           {"JY06", {}},
           {"JY08", {{-11h, "100.25", "200.5", "-300.75"}}},
       }},
      {"quinmere", {{"JY13", {}}, {"JY15", {{-14h, "1", "2", "3"}}}, {"JY20", {{2h, "1", "2", "3"}}}}},
      {"tarnwick",
       {
           {"JY12", {{-5min, "3.14159", "2.71828", "1.41421"}}},
           {"JY17", {}},
           {"JY19", {{-6h, "NULL", "0.001", "-0.5"}, {-6h, "8", "9", "10"}}},
       }},
  };
  return data;
}

struct Window {
  std::string start, end;  // local "YYYY-MM-DD hh:mm:ss"
};

std::string QueryText(const std::string& station, const Window& w) {
  return "select time, RoverE as e, RoverN as n, RoverU as u from " + station +
         "_24h_pro where time>='" + w.start + "' and time<='" + w.end + "'";
}

class SiteDatabases {
 public:
  // Creates the databases of the three data sources on `server` with the
  // rows of SiteData() placed around `base`.
  static std::expected<SiteDatabases, Error> Create(const MariaDbServer& server, SysSeconds base) {
    SiteDatabases dbs;
    dbs.base_ = base;
    for (const auto& [id, tables] : SiteData()) {
      auto db = server.CreateDatabase("e2e");
      if (!db) return std::unexpected(db.error());
      std::string sql;
      for (const auto& table : tables) {
        const std::string name = *db + "." + table.station + "_24h_pro";
        sql += "CREATE TABLE " + name + " (time DATETIME, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);";
        for (const auto& row : table.rows) {
          sql += "INSERT INTO " + name + " VALUES ('" + LocalText(base + row.offset) + "'," + row.e + "," + row.n +
                 "," + row.u + ");";
        }
      }
      if (auto done = server.Execute(sql); !done) return std::unexpected(Error{id + ": " + done.error().message});
      dbs.dsn_[id] = server.Dsn(*db, "parseTime=true&loc=Local");
    }
    return dbs;
  }

  const std::string& Dsn(const std::string& id) const { return dsn_.at(id); }

  // The compact batch text that the stations of one site give for window `w`.
  // With `reachable` false the database gives nothing.
  std::string Batch(const std::string& id, const std::vector<std::string>& stations, const Window& w,
                    bool reachable = true) const {
    std::string records;
    for (const auto& station : stations) {
      if (!reachable) break;
      for (const auto& table : SiteData().at(id)) {
        if (station != table.station) continue;
        for (const auto& row : table.rows) {
          const std::string when = LocalText(base_ + row.offset);
          if (when < w.start || when > w.end) continue;
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (base_ + row.offset).time_since_epoch())
                              .count();
          for (auto [column, value] : {std::pair{"e", row.e}, std::pair{"n", row.n}, std::pair{"u", row.u}}) {
            const std::string f1 = std::string_view(value) == "NULL" ? "" : value;
            if (!records.empty()) records += ",";
            records += "{\"sjbh\":\"" + station + "-" + column + "\",\"time\":" + std::to_string(ms) +
                       ",\"f1\":\"" + f1 + "\",\"f2\":\"0\"}";
          }
        }
      }
    }
    return records.empty() ? "{}" : "[" + records + "]";
  }

 private:
  SysSeconds base_;
  std::map<std::string, std::string> dsn_;
};

// ---------------------------------------------------------------------------
// Reading the process's output against what the sites should give.

// The query window of the first query at `line`, checked to be "now - 12h"
// and "now + 1h" for some now in [lo, hi] (the end read at most a second after
// the start). Gives a window that matches nothing when the line is no query.
Window WindowOf(const std::string& line, SysSeconds lo, SysSeconds hi) {
  static const std::regex kQuery(R"(^select .* where time>='([^']*)' and time<='([^']*)'$)");
  std::smatch m;
  if (!std::regex_match(line, m, kQuery)) {
    ADD_FAILURE() << "not a query text: " << line;
    return {"?", "?"};
  }
  Window w{m[1], m[2]};
  const auto start = ParseLocal(w.start);
  const auto end = ParseLocal(w.end);
  EXPECT_TRUE(start && end) << line;
  if (start && end) {
    const SysSeconds t1 = *start + 12h, t2 = *end - 1h;
    EXPECT_TRUE(lo <= t1 && t1 <= t2 && t2 <= hi && t2 - t1 <= 1s)
        << "window " << w.start << " .. " << w.end << " is not now-12h .. now+1h for a now in " << LocalText(lo)
        << " .. " << LocalText(hi);
  }
  return w;
}

struct PassOutput {
  std::string out;                  // expected standard output of the pass
  std::vector<std::string> batches;  // batch text of each printed site, in order
};

// Builds the expected standard output of one pass over `sites`, taking each
// site's window from the actual output (checked by WindowOf) at the position
// where the site's lines should begin. `printed[i]` false: site i prints
// nothing (its data source is unknown).
PassOutput ExpectPass(const SiteDatabases& dbs, const std::vector<SiteRow>& sites, bool scheduled,
                      const std::vector<std::string>& actual, size_t& at, SysSeconds lo, SysSeconds hi,
                      const std::vector<bool>& printed = {}, bool reachable = true) {
  PassOutput pass;
  for (size_t i = 0; i < sites.size(); ++i) {
    if (!printed.empty() && !printed[i]) continue;
    const auto& stations = scheduled ? sites[i].scheduledStations : sites[i].startupStations;
    const Window w = at < actual.size() ? WindowOf(actual[at], lo, hi) : Window{"?", "?"};
    for (const auto& station : stations) pass.out += QueryText(station, w) + "\n";
    pass.batches.push_back(dbs.Batch(sites[i].datasource, stations, w, reachable));
    pass.out += pass.batches.back() + "\n";
    at += stations.size() + 1;
  }
  return pass;
}

// Splits log lines into header and message; checks the header form
// "YYYY/MM/DD hh:mm:ss transmission.cpp:NN: " and that its time lies in
// [lo, hi] (local time of the process).
std::vector<std::string> LogMessages(const std::vector<std::string>& lines, SysSeconds lo, SysSeconds hi,
                                     const std::string& file = "transmission.cpp") {
  static const std::regex kHeader(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^ :]+):(\d+): (.*)$)");
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, kHeader)) {
      ADD_FAILURE() << "log line without header: " << line;
      messages.push_back(line);
      continue;
    }
    EXPECT_EQ(file, m[2].str()) << line;
    EXPECT_GT(std::stoi(m[3]), 0) << line;
    const auto when = ParseLocal(m[1], "%Y/%m/%d %H:%M:%S");
    EXPECT_TRUE(when && lo <= *when && *when <= hi)
        << "header time outside " << LocalText(lo) << " .. " << LocalText(hi) << ": " << line;
    messages.push_back(m[4]);
  }
  return messages;
}

std::vector<std::string> SuccessLog(const std::vector<std::string>& batches) {
  std::vector<std::string> want;
  for (const auto& b : batches) {
    want.push_back("op:success");
    want.push_back("message:ok");
    want.push_back("Submitted data:" + b);
  }
  return want;
}

// Checks one token request and one upload of a site, as the stand-in got them.
void ExpectSiteRequests(const StandInRequest& token, const StandInRequest& upload, const SiteRow& site,
                        const std::string& batch) {
  SCOPED_TRACE(site.platformDatabase);
  EXPECT_EQ("POST", token.method);
  EXPECT_EQ(kTokenPath, token.path);
  EXPECT_EQ("appId=" + std::string(kAppId) + "&appSecret=" + kAppSecret, token.body);
  EXPECT_TRUE(token.HeaderValues("Cookie").empty());
  EXPECT_EQ(std::vector<std::string>{"application/x-www-form-urlencoded"}, token.HeaderValues("Content-Type"));

  EXPECT_EQ("POST", upload.method);
  EXPECT_EQ(kUploadPath, upload.path);
  EXPECT_EQ(FormEncode({{"data", batch}, {"dataBase", site.platformDatabase}, {"dataHost", site.platformHost}}),
            upload.body);
  EXPECT_EQ(std::vector<std::string>{"generator=test-token"}, upload.HeaderValues("Cookie"));
  EXPECT_EQ(std::vector<std::string>{"application/x-www-form-urlencoded"}, upload.HeaderValues("Content-Type"));
}

// ---------------------------------------------------------------------------
// The fixture: a working directory, the shared server with the sites'
// databases, and the stand-in.

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs::path(dir_.path()).empty()) << "mkdtemp failed";
    ASSERT_TRUE(fs::exists(BinaryPath())) << BinaryPath() << " is missing: build the target websrv";
    const auto beside = ConfigFilesBesideBinary();
    ASSERT_TRUE(beside.empty()) << beside.front() << " would take the place of the test's configuration";
    work_ = fs::path(dir_.path()) / "work";
    fs::create_directory(work_);
    log_ = work_ / "cServer.log";
  }

  // The shared server with the sites' rows around `base`, and the stand-in.
  void StartPeers(SysSeconds base = NowSeconds()) {
    auto server = testing::SharedMariaDb();
    ASSERT_TRUE(server) << server.error().message;
    server_ = *server;
    auto dbs = SiteDatabases::Create(*server_, base);
    ASSERT_TRUE(dbs) << dbs.error().message;
    dbs_.emplace(std::move(*dbs));
    auto standin = PlatformStandIn::Start();
    ASSERT_TRUE(standin) << standin.error().message;
    standin_ = std::move(*standin);
  }

  // datasource.config.json with an entry per id (the id's own database
  // unless `dsn` names another) and app.config.json with the platform
  // settings and `extra` members.
  void WriteConfigs(const std::vector<std::string>& ids, const std::string& extra = "",
                    const std::map<std::string, std::string>& dsn = {}, const std::string& platform_extra = "") {
    std::string sources;
    for (const auto& id : ids) {
      if (!sources.empty()) sources += ",";
      const std::string conn = dsn.contains(id) ? dsn.at(id) : dbs_->Dsn(id);
      sources += "{\"id\":" + JsonString(id) + ",\"connstring\":" + JsonString(conn) + "}";
    }
    ASSERT_TRUE(WriteFile(work_ / "datasource.config.json", "{\"datasource\":[" + sources + "]}"));
    ASSERT_TRUE(WriteFile(work_ / "app.config.json",
                          "{\"dataPlatform\":{\"apiBase\":" + JsonString(standin_->base_url()) +
                              ",\"appId\":\"" + kAppId + "\",\"appSecret\":\"" + kAppSecret +
                              "\",\"caFile\":" + JsonString(standin_->ca_file()) + platform_extra + "}" + extra +
                              "}"));
  }

  struct Run {
    std::unique_ptr<Service> service;
    SysSeconds before, after;  // bounds of the process's "now" during the wait
    std::string out, err, log;
  };

  // Starts the service, waits until its log satisfies `done`, gives it a
  // moment to show anything it should not do next, and kills it.
  void RunUntil(const std::function<bool(const std::vector<std::string>&)>& done, Run& run,
                std::vector<std::string> args = {}, std::vector<std::string> env = {}, fs::path log = {}) {
    if (log.empty()) log = log_;
    // A run on the real clock must not meet a scheduled pass; a faked clock
    // is placed by its test.
    if (env.empty()) StayClearOfPassTimes();
    run.before = NowSeconds();
    run.service = std::make_unique<Service>(work_, fs::path(dir_.path()), std::move(args), std::move(env));
    ASSERT_EQ("", run.service->spawn_error());
    auto waited = run.service->WaitForLog(log, done);
    ASSERT_TRUE(waited) << waited.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.after = NowSeconds() + 1s;
    run.service->Kill();
    run.out = run.service->out();
    run.err = run.service->err();
    run.log = ReadWholeFile(log);
  }

  // Runs the binary until it ends by itself.
  Exit RunToExit(std::vector<std::string> args) {
    Service service(work_, fs::path(dir_.path()), std::move(args));
    EXPECT_EQ("", service.spawn_error());
    auto exit = service.WaitExit();
    EXPECT_TRUE(exit) << (exit ? "" : exit.error().message);
    return exit ? *exit : Exit{};
  }

  // True once `n` log lines contain `text`.
  static std::function<bool(const std::vector<std::string>&)> LogHas(std::string_view text, int n) {
    return [text = std::string(text), n](const std::vector<std::string>& lines) {
      int count = 0;
      for (const auto& l : lines) count += l.find(text) != std::string::npos ? 1 : 0;
      return count >= n;
    };
  }

  static std::string Usage() {
    return "Usage of " + BinaryPath().string() + ":\n  -log string\n    \tLog file name (default \"cServer.log\")\n";
  }

  testing::TempDir dir_;
  fs::path work_, log_;
  MariaDbServer* server_ = nullptr;
  std::optional<SiteDatabases> dbs_;
  std::unique_ptr<PlatformStandIn> standin_;
};

const std::vector<std::string> kSiteIds = {"pellagrove", "quinmere", "tarnwick"};

// The start-up pass over the built-in sites: exact standard output, log
// lines, start-up lines on standard error, and the requests of the platform.
TEST_F(ServiceTest, StartupPassPrintsLogsAndUploadsEverySite) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds));
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunUntil(LogHas("Submitted data:", 3), run));

  size_t at = 0;
  const PassOutput pass = ExpectPass(*dbs_, BuiltInSites(), false, Lines(run.out), at, run.before, run.after);
  EXPECT_EQ(pass.out, run.out);
  // The data around now: rows in the window only, NULL as "", no JY04.
  EXPECT_NE(std::string::npos, pass.batches[0].find("{\"sjbh\":\"JY03-n\",\"time\":"));
  EXPECT_NE(std::string::npos, pass.batches[0].find("\"f1\":\"\""));
  EXPECT_EQ(std::string::npos, pass.batches[0].find("JY04"));
  EXPECT_EQ("{}", pass.batches[1]);

  EXPECT_EQ(SuccessLog(pass.batches), LogMessages(Lines(run.log), run.before, run.after));

  const auto requests = standin_->requests();
  ASSERT_EQ(6u, requests.size());
  for (size_t i = 0; i < 3; ++i) {
    ExpectSiteRequests(requests[2 * i], requests[2 * i + 1], BuiltInSites()[i], pass.batches[i]);
  }

  // The loaders' start-up lines: on standard error, masked, never in the log.
  const std::string masked = "root:***@tcp(127.0.0.1:" + std::to_string(server_->port()) + ")/";
  EXPECT_NE(std::string::npos, run.err.find("[info]加载配置文件成功:app.config.json\n")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("[info]加载数据源:3,配置文件[datasource.config.json]\n")) << run.err;
  for (const auto& id : kSiteIds) {
    EXPECT_NE(std::string::npos, run.err.find("[debug]加载数据源配置[" + id + ":" + masked)) << run.err;
  }
  static const std::regex kStartLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[^\]]+:\d{4}\]\[(info|debug)\].*$)");
  const auto err_lines = Lines(run.err);
  EXPECT_EQ(5u, err_lines.size()) << run.err;
  for (const auto& line : err_lines) EXPECT_TRUE(std::regex_match(line, kStartLine)) << line;
  EXPECT_EQ(std::string::npos, run.log.find("加载"));
  for (const std::string* text : {&run.err, &run.log, &run.out}) {
    EXPECT_EQ(std::string::npos, text->find(server_->root_password()));
  }
}

// An unknown data source costs its own site only: one "mistake:" line, no
// output and no request for it; the sites before and after run as usual.
TEST_F(ServiceTest, UnknownDataSourceSkipsOnlyItsSite) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs({"pellagrove", "tarnwick"}));
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunUntil(LogHas("Submitted data:", 2), run));

  size_t at = 0;
  const PassOutput pass =
      ExpectPass(*dbs_, BuiltInSites(), false, Lines(run.out), at, run.before, run.after, {true, false, true});
  EXPECT_EQ(pass.out, run.out);

  std::vector<std::string> want = SuccessLog({pass.batches[0]});
  want.push_back("mistake:[quinmere]对应的配置不完整, 连接字符串为空");
  for (const auto& line : SuccessLog({pass.batches[1]})) want.push_back(line);
  EXPECT_EQ(want, LogMessages(Lines(run.log), run.before, run.after));

  const auto requests = standin_->requests();
  ASSERT_EQ(4u, requests.size());
  ExpectSiteRequests(requests[0], requests[1], BuiltInSites()[0], pass.batches[0]);
  ExpectSiteRequests(requests[2], requests[3], BuiltInSites()[2], pass.batches[1]);
}

// A database that is down: every station query is reported, the query
// texts are still printed, and each site uploads the empty batch.
TEST_F(ServiceTest, DatabaseDownReportsEachQueryAndUploadsEmptyBatches) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  auto down = MariaDbServer::Create();
  ASSERT_TRUE(down) << down.error().message;
  std::map<std::string, std::string> dsn;
  for (const auto& id : kSiteIds) dsn[id] = (*down)->Dsn("gone", "parseTime=true&loc=Local");
  ASSERT_TRUE((*down)->Kill());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds, "", dsn));
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunUntil(LogHas("Submitted data:", 3), run));

  size_t at = 0;
  const PassOutput pass =
      ExpectPass(*dbs_, BuiltInSites(), false, Lines(run.out), at, run.before, run.after, {}, /*reachable=*/false);
  EXPECT_EQ(pass.out, run.out);

  const auto messages = LogMessages(Lines(run.log), run.before, run.after);
  size_t i = 0;
  for (const auto& site : BuiltInSites()) {
    SCOPED_TRACE(site.datasource);
    for (size_t k = 0; k < site.startupStations.size(); ++k, ++i) {
      ASSERT_LT(i, messages.size());
      EXPECT_TRUE(messages[i].starts_with("mistake:") && messages[i].size() > 8) << messages[i];
      EXPECT_EQ(std::string::npos, messages[i].find((*down)->root_password()));
    }
    for (const auto& line : SuccessLog({"{}"})) {
      ASSERT_LT(i, messages.size());
      EXPECT_EQ(line, messages[i++]);
    }
  }
  EXPECT_EQ(i, messages.size());

  const auto requests = standin_->requests();
  ASSERT_EQ(6u, requests.size());
  for (size_t s = 0; s < 3; ++s) ExpectSiteRequests(requests[2 * s], requests[2 * s + 1], BuiltInSites()[s], "{}");
}

// A platform that is down: each site still prints its queries and batch,
// then logs one "mistake:" line naming the token address.
TEST_F(ServiceTest, PlatformDownReportsEachSiteWithTheAddress) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds));
  const std::string token_url = standin_->base_url() + kTokenPath;
  standin_->Stop();
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunUntil(LogHas("mistake:", 3), run));

  size_t at = 0;
  const PassOutput pass = ExpectPass(*dbs_, BuiltInSites(), false, Lines(run.out), at, run.before, run.after);
  EXPECT_EQ(pass.out, run.out);
  const auto messages = LogMessages(Lines(run.log), run.before, run.after);
  ASSERT_EQ(3u, messages.size()) << run.log;
  for (const auto& m : messages) {
    EXPECT_TRUE(m.starts_with("mistake:")) << m;
    EXPECT_NE(std::string::npos, m.find(token_url)) << m;
    EXPECT_EQ(std::string::npos, m.find(kAppSecret)) << m;
  }
}

// Options that end the process at once: status, standard error byte for
// byte, nothing on standard output and no log file.
TEST_F(ServiceTest, OptionsThatEndTheProcess) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {{"-h"}, 0, Usage()},
      {{"-help"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-log"}, 2, "flag needs an argument: -log\n" + Usage()},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + Usage()},
      {{"-log", "missing/dir/x.log"}, 1,
       "websrv: cannot open the log file \"missing/dir/x.log\": No such file or directory\n"},
      {{"-log=missing/x.log", "-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
  };
  for (const auto& c : kCases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const Exit exit = RunToExit(c.args);
    EXPECT_EQ(c.status, exit.status);
    EXPECT_EQ(c.err, exit.err);
    EXPECT_EQ("", exit.out);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(work_, ec)) << "the working directory should stay empty";
  }
}

// The log goes to the file the option names (or cServer.log), relative to
// the working directory or absolute; what a file holds already is kept.
TEST_F(ServiceTest, LogFileIsAppendedToAndNamedByTheOption) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds));
  const fs::path absolute = fs::path(dir_.path()) / "elsewhere.log";
  const mode_t mask = umask(022);
  umask(mask);
  const struct {
    std::vector<std::string> args;
    fs::path file;
    bool existed;
  } kCases[] = {
      {{}, work_ / "cServer.log", true},
      {{"-log", "named.log"}, work_ / "named.log", true},
      {{"--log=" + absolute.string(), "ignored", "-x"}, absolute, true},
      {{"-log=new.log"}, work_ / "new.log", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string earlier = c.existed ? "2020/01/01 00:00:00 earlier line\nno line end at the end" : "";
    if (c.existed) {
      ASSERT_TRUE(WriteFile(c.file, earlier));
    }
    Run run;
    ASSERT_NO_FATAL_FAILURE(RunUntil(LogHas("Submitted data:", 3), run, c.args, {}, c.file));
    ASSERT_TRUE(run.log.starts_with(earlier)) << run.log;
    const auto added = Lines(run.log.substr(earlier.size()));
    ASSERT_EQ(9u, added.size()) << run.log;
    if (c.existed) {
      // The old file ended inside a line: the first entry continues it.
      EXPECT_TRUE(added[0].ends_with("op:success")) << added[0];
      EXPECT_EQ(8u, LogMessages({added.begin() + 1, added.end()}, run.before, run.after).size());
    } else {
      EXPECT_EQ(9u, LogMessages(added, run.before, run.after).size());
      std::error_code ec;
      EXPECT_EQ(static_cast<fs::perms>(0666 & ~mask), fs::status(c.file, ec).permissions() & fs::perms::mask);
    }
    // Options end at the first argument that is not one: "-x" after it is no error.
    EXPECT_EQ(std::string::npos, run.err.find("Usage")) << run.err;
    fs::remove(c.file);
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(work_ / "cServer.log", ec));
}

// A "sites" member that is wrong stops the start-up with one clear line and
// status 1, before the log file is opened or anything is read or sent.
TEST_F(ServiceTest, BadSitesMemberIsRefusedAtStartUp) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  const std::string kPrefix = "websrv: bad \"sites\" in the application configuration: ";
  const struct {
    const char* sites;
    std::string line;
  } kCases[] = {
      {R"({"datasource":"pellagrove"})", kPrefix + "\"sites\" must be an array of sites"},
      {R"([])", kPrefix + "\"sites\" lists no site"},
      {R"([{"datasource":"tarnwick","stations":["JY12","JY12; DROP TABLE JY12_24h_pro"],"platformDatabase":"A","platformHost":"B"}])",
       kPrefix + R"("sites"[0] ("tarnwick"): "stations"[1]: "JY12; DROP TABLE JY12_24h_pro" is not a station code (1 to 64 letters, digits or _))"},
      {R"([{"datasource":"tarnwick","stations":["JY12"],"platformDatabase":"A","platformHost":"B"},{"datasource":"quinmere","stations":["JY13"],"platformDatabase":"A"}])",
       kPrefix + R"("sites"[1] ("quinmere"): "platformHost" is missing)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sites);
    ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds, std::string(",\"sites\":") + c.sites));
    const Exit exit = RunToExit({});
    EXPECT_EQ(1, exit.status);
    const auto err = Lines(exit.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(c.line, err.back());
    EXPECT_EQ(6u, err.size()) << exit.err;  // the loaders' five lines, then the reason
    EXPECT_EQ("", exit.out);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(log_, ec));
  }
  EXPECT_TRUE(standin_->requests().empty());
}

// A valid "sites" member replaces the built-in table: only its site runs,
// with its stations in its order and its platform names.
TEST_F(ServiceTest, SitesMemberReplacesTheBuiltInTable) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  const SiteRow site{"tarnwick", {"JY19", "JY12", "JY19"}, {"JY19", "JY12", "JY19"}, "XYZproject", "XYZ host"};
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(
      kSiteIds,
      R"(,"sites":[{"datasource":"tarnwick","stations":["JY19","JY12","JY19"],"platformDatabase":"XYZproject","platformHost":"XYZ host"}])"));
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunUntil(LogHas("Submitted data:", 1), run));

  size_t at = 0;
  const PassOutput pass = ExpectPass(*dbs_, {site}, false, Lines(run.out), at, run.before, run.after);
  EXPECT_EQ(pass.out, run.out);
  EXPECT_EQ(SuccessLog(pass.batches), LogMessages(Lines(run.log), run.before, run.after));
  const auto requests = standin_->requests();
  ASSERT_EQ(2u, requests.size());
  ExpectSiteRequests(requests[0], requests[1], site, pass.batches[0]);
  EXPECT_NE(std::string::npos, requests[1].body.find("&dataHost=XYZ+host"));
}

// The scheduled pass, with the process's clock faked: it stands still a few
// seconds before the next 00:00 or 12:00 while the start-up pass (four
// stations at the first site) runs, however long that takes, then runs on;
// at the full hour comes the scheduled pass, with JY04.
TEST_F(ServiceTest, ScheduledPassAtTheFullHourReadsJY04) {
  std::error_code ec;
  if (!fs::exists(kFakeTimeLib, ec)) GTEST_SKIP() << kFakeTimeLib << " is missing (Debian package libfaketime)";
  // From the end of the start-up pass to the scheduler's first reading of
  // the clock takes milliseconds; the clock runs this long before the pass
  // time comes.
  constexpr auto kLead = 5s;
  // The next pass time at least two minutes ahead: the stand-in's
  // certificate, made now, is valid from before the fake start, and the rows
  // lie around it.
  const SysSeconds due = NextPassTime(2min);
  const SysSeconds fake_start = due - kLead;

  ASSERT_NO_FATAL_FAILURE(StartPeers(due));
  ASSERT_LT(NowSeconds(), fake_start) << "the set-up took so long that the certificate is not valid at the fake start";
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds));
  const fs::path clock_file = fs::path(dir_.path()) / "faketime.rc";
  ASSERT_TRUE(StopClockAt(clock_file, fake_start));
  Service service(work_, fs::path(dir_.path()), {}, FakeClockEnv(clock_file));
  ASSERT_EQ("", service.spawn_error());
  auto waited = service.WaitForLog(log_, LogHas("Submitted data:", 3));
  ASSERT_TRUE(waited) << "start-up pass: " << waited.error().message;
  const auto running_from = std::chrono::system_clock::now();
  ASSERT_TRUE(RunClockFrom(clock_file, fake_start));
  waited = service.WaitForLog(log_, LogHas("Submitted data:", 6));
  ASSERT_TRUE(waited) << "scheduled pass: " << waited.error().message;
  // A moment to show anything it should not do next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const SysSeconds fake_end = FakeNow(fake_start, running_from);
  service.Kill();
  const std::string run_out = service.out(), run_log = ReadWholeFile(log_);

  // The start-up pass ran on the clock that stood still; the scheduled pass
  // began at the full hour or later, never before.
  const auto out = Lines(run_out);
  size_t at = 0;
  const PassOutput startup = ExpectPass(*dbs_, BuiltInSites(), false, out, at, fake_start, fake_start);
  const PassOutput scheduled = ExpectPass(*dbs_, BuiltInSites(), true, out, at, due, fake_end);
  EXPECT_EQ(startup.out + scheduled.out, run_out);
  EXPECT_EQ(std::string::npos, startup.batches[0].find("JY04"));
  EXPECT_NE(std::string::npos, scheduled.batches[0].find("{\"sjbh\":\"JY04-e\",\"time\":"));
  const size_t first_scheduled = Lines(startup.out).size();
  ASSERT_GT(out.size(), first_scheduled + 1);
  const Window window = WindowOf(out[first_scheduled], due, fake_end);
  EXPECT_EQ(QueryText("JY04", window), out[first_scheduled + 1])
      << "the scheduled pass reads JY04 second, with the window of the pass begun at the full hour";

  const auto log = Lines(run_log);
  ASSERT_EQ(18u, log.size()) << run_log;
  auto want = SuccessLog(startup.batches);
  std::vector<std::string> got = LogMessages({log.begin(), log.begin() + 9}, fake_start, fake_start);
  for (const auto& line : LogMessages({log.begin() + 9, log.end()}, due, fake_end)) got.push_back(line);
  for (const auto& line : SuccessLog(scheduled.batches)) want.push_back(line);
  EXPECT_EQ(want, got);

  const auto requests = standin_->requests();
  ASSERT_EQ(12u, requests.size());
  for (size_t i = 0; i < 3; ++i) {
    ExpectSiteRequests(requests[2 * i], requests[2 * i + 1], BuiltInSites()[i], startup.batches[i]);
    ExpectSiteRequests(requests[6 + 2 * i], requests[7 + 2 * i], BuiltInSites()[i], scheduled.batches[i]);
  }
}

// websrv-check -resend beside a running service queues the request beside
// its state; the service picks it up at the next minute's turn, sends it
// once, and writes it back done.
TEST_F(ServiceTest, QueuedResendIsPickedUpByTheRunningService) {
  std::error_code ec;
  if (!fs::exists(kFakeTimeLib, ec)) GTEST_SKIP() << kFakeTimeLib << " is missing (Debian package libfaketime)";
  StayClearOfPassTimes();
  // The clock stands 5 seconds before a minute's 30th second, when the
  // service looks at its queue, until the start-up pass is over.
  const SysSeconds fake_start = std::chrono::ceil<std::chrono::minutes>(NowSeconds()) + 25s;
  ASSERT_NO_FATAL_FAILURE(StartPeers(fake_start));
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds));
  const fs::path clock_file = fs::path(dir_.path()) / "faketime.rc";
  ASSERT_TRUE(StopClockAt(clock_file, fake_start));
  Service service(work_, fs::path(dir_.path()), {}, FakeClockEnv(clock_file));
  ASSERT_EQ("", service.spawn_error());
  auto waited = service.WaitForLog(log_, LogHas("Submitted data:", 3));
  ASSERT_TRUE(waited) << "start-up pass: " << waited.error().message;
  const size_t before = standin_->requests(false).size();

  // JY03's two rows of the last three hours, sent again.
  ResendRequest request;
  request.id = "3f9a0c1b2d4e5f60";
  request.datasource = "pellagrove";
  request.stations = {"JY03"};
  request.from = (fake_start - 3h).time_since_epoch().count();
  request.to = (fake_start - 30min).time_since_epoch().count();
  request.fromText = LocalText(fake_start - 3h);
  request.toText = LocalText(fake_start - 30min);
  request.requestedAt = fake_start.time_since_epoch().count();
  // websrv-check finds the service holding the lock: it queues the request.
  const fs::path check_out = fs::path(dir_.path()) / "check.out";
  const fs::path check = BinaryPath().parent_path() / "websrv-check";
  auto queued = testing::RunToEnd(
      {"/bin/sh", "-c",
       "cd '" + work_.string() + "' && exec env TZ=" + kZone + " LC_ALL=C '" + check.string() +
           "' -resend -site pellagrove -stations JY03 -from '" + request.fromText + "' -to '" + request.toText + "'"},
      check_out.string(), "websrv-check -resend");
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_NE(std::string::npos, ReadWholeFile(check_out).find("queued: the service will send it"))
      << ReadWholeFile(check_out);
  ResendQueue queue((work_ / "websrv.state.json").string());
  auto pending = queue.List();
  ASSERT_TRUE(pending && pending->requests.size() == 1u);
  EXPECT_EQ(pending->requests[0].status, ResendRequest::Status::kQueued);
  request.id = pending->requests[0].id;
  ASSERT_TRUE(RunClockFrom(clock_file, fake_start));
  waited = service.WaitForLog(log_, LogHas("resend:pellagrove request " + request.id, 1));
  ASSERT_TRUE(waited) << "resend: " << waited.error().message;
  service.Kill();
  const std::string log = ReadWholeFile(log_);

  EXPECT_NE(std::string::npos, log.find("resend:pellagrove request " + request.id + " " + request.fromText + ".." +
                                        request.toText + ": done, 2 rows sent"))
      << log;
  EXPECT_NE(std::string::npos, log.find("run:pellagrove resend " + request.fromText + ".."));
  const auto requests = standin_->requests();
  ASSERT_EQ(requests.size(), before + 2) << "a token and one upload";
  EXPECT_NE(std::string::npos, requests.back().body.find("%22sjbh%22%3A%22JY03-e%22"));
  auto listed = queue.List();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->requests.size(), 1u);
  EXPECT_EQ(listed->requests[0].status, ResendRequest::Status::kDone);
  EXPECT_EQ(listed->requests[0].rowsSent, 2);
}

// Standard output on a pipe that nobody reads: every print fails, and the
// service goes on with its uploads instead of dying of SIGPIPE.
TEST_F(ServiceTest, ClosedStandardOutputDoesNotStopTheService) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs(kSiteIds));
  StayClearOfPassTimes();
  Service service(work_, fs::path(dir_.path()), {}, {}, /*stdout_closed=*/true);
  ASSERT_EQ("", service.spawn_error());
  auto waited = service.WaitForLog(log_, LogHas("Submitted data:", 3));
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_FALSE(service.WaitExit(seconds(1))) << "the service ended";
  EXPECT_EQ(6u, standin_->requests(false).size());
  EXPECT_EQ(std::string::npos, service.err().find("mistake")) << service.err();
}

// A start-up pass that a silent platform holds up past 12:00 still ends, by
// the token request's time limit; the scheduler then starts: the pass that
// fell due while the start-up pass ran is skipped, and the next one comes on
// time. The process's wall clock is faked and stepped from a file while the
// first site waits for its token.
TEST_F(ServiceTest, StartupPassHeldPastAPassTimeEndsAndTheScheduleGoesOn) {
  std::error_code ec;
  if (!fs::exists(kFakeTimeLib, ec)) GTEST_SKIP() << kFakeTimeLib << " is missing (Debian package libfaketime)";
  const SysSeconds due = NextPassTime(1min);
  const SysSeconds next_due = due + 12h;
  constexpr int kTokenTimeout = 10;
  // The clock is put this far before next_due while the first site waits;
  // its token request's time limit takes kTokenTimeout of that, the rest of
  // the start-up pass takes milliseconds.
  constexpr auto kLead = 25s;

  ASSERT_NO_FATAL_FAILURE(StartPeers(due));
  ASSERT_NO_FATAL_FAILURE(
      // The design's schedule alone: no catch-up of the first site's window
      // (delivery catch-up has tests of its own).
      WriteConfigs(kSiteIds, ",\"delivery\":{\"catchUpHours\":0}", {},
                   ",\"tokenTimeoutSeconds\":" + std::to_string(kTokenTimeout)));
  const fs::path clock_file = fs::path(dir_.path()) / "faketime.rc";
  // The first site's token request gets no answer in time. The clock stands
  // still before 12:00 until the first site waits for its token.
  standin_->SetTokenAnswer({.delay_seconds = 4.0 * kTokenTimeout});
  ASSERT_TRUE(StopClockAt(clock_file, due - 3s));
  const auto started = std::chrono::steady_clock::now();
  Service service(work_, fs::path(dir_.path()), {}, FakeClockEnv(clock_file));
  ASSERT_EQ("", service.spawn_error());

  // The first site has printed its queries and batch and waits for its
  // token; 12:00 passes while it waits, as the clock jumps to shortly before
  // the next pass time, and the platform answers again.
  auto waited = service.WaitUntil(
      [&] { return Lines(service.out()).size() >= 4 + 1 && standin_->WaitForRequests(kTokenPath, 1, 0s); }, log_);
  ASSERT_TRUE(waited) << "the first site should ask for its token: " << waited.error().message;
  ASSERT_EQ(4u + 1, Lines(service.out()).size()) << "the first site should wait for its token\n" << service.out();
  const auto running_from = std::chrono::system_clock::now();
  ASSERT_TRUE(RunClockFrom(clock_file, next_due - kLead));
  standin_->ResetAnswers();

  waited = service.WaitForLog(log_, LogHas("Submitted data:", 2 + 3), seconds(120));
  ASSERT_TRUE(waited) << waited.error().message;
  const auto held = std::chrono::steady_clock::now() - started;
  EXPECT_LT(held, std::chrono::seconds(kTokenTimeout + 60)) << "the start-up pass was not bounded";
  // A moment to show anything it should not do next.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const SysSeconds fake_end = FakeNow(next_due - kLead, running_from);
  auto log = Lines(ReadWholeFile(log_));
  // With catch-up off, each site's scheduled run says once which rows it
  // leaves behind: the skipped 12:00 window, or the seconds between the
  // start-up run and the window.
  const auto gaps = std::erase_if(log, [](const std::string& l) {
    return l.find("rows that were not delivered are not caught up (delivery.catchUpHours is 0)") != std::string::npos;
  });
  EXPECT_EQ(gaps, 3u) << ReadWholeFile(log_);
  ASSERT_EQ(1u + 2 * 3 + 3 * 3, log.size()) << ReadWholeFile(log_);
  const auto first = LogMessages({log[0]}, next_due - kLead, next_due);
  EXPECT_TRUE(std::regex_match(first[0], std::regex("mistake:POST " + standin_->base_url() + kTokenPath +
                                                    ": Operation timed out after [0-9]+ milliseconds with 0 bytes "
                                                    "received")))
      << log[0] << "\n(the token request's time limit ends the first site's run, after 12:00)";
  LogMessages({log.begin() + 7, log.end()}, next_due, fake_end);

  // The start-up pass (every site prints its queries and batch), then
  // exactly one scheduled pass, the one at next_due, reading from 12 hours
  // before it began (the 12:00 that was skipped, when it began on time) to
  // an hour after, JY04 included.
  const auto out = Lines(service.out());
  const size_t startup_lines = 4 + 1 + 3 + 1 + 3 + 1, scheduled_lines = 5 + 1 + 3 + 1 + 3 + 1;
  ASSERT_EQ(startup_lines + scheduled_lines, out.size()) << service.out();
  EXPECT_EQ(QueryText("JY03", {LocalText(due - 3s - 12h), LocalText(due - 3s + 1h)}), out[0])
      << "the start-up pass began before 12:00";
  const Window scheduled = WindowOf(out[startup_lines], next_due, fake_end);
  EXPECT_EQ(QueryText("JY03", scheduled), out[startup_lines]);
  EXPECT_EQ(QueryText("JY04", scheduled), out[startup_lines + 1]);
  for (const auto& line : out) {
    EXPECT_EQ(std::string::npos, line.find("where time>='" + LocalText(due - 12h) + "'"))
        << "a pass ran for 12:00: " << line;
  }
}

// ---------------------------------------------------------------------------
// What websrv says and does once at start, before its first pass.

// A start with nothing to reach (the platform and the database on unused
// loopback ports): two sites, the state file and the metrics file in
// directories of their own, the platform's secret in a file.
class ServiceStartTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* sub : {"secret", "state", "metrics"}) fs::create_directory(work_ / sub);
    const std::string platform = "https://127.0.0.1:" + std::to_string(testing::UnusedPort());
    const std::string db = "websrv@tcp(127.0.0.1:" + std::to_string(testing::UnusedPort()) + ")/";
    ASSERT_TRUE(WriteFile(work_ / "app.config.json",
                          R"({"dataPlatform":{"apiBase":")" + platform + R"(","appId":")" + kAppId +
                              R"(","appSecretFile":"secret/platform-secret"},)"
                              R"("delivery":{"stateFile":"state/websrv.state.json"},)"
                              R"("status":{"metricsFile":"metrics/websrv.prom"},"sites":[)"
                              R"({"datasource":"alpha","stations":["JY03"],"platformDatabase":"A",)"
                              R"("platformHost":"B"},{"datasource":"beta","stations":["JY13"],)"
                              R"("platformDatabase":"Q","platformHost":"R"}]})"));
    ASSERT_TRUE(WriteFile(work_ / "datasource.config.json",
                          R"({"datasource":[{"id":"alpha","connstring":")" + db + R"(alpha?parseTime=true",)"
                              R"("passwordFile":"secret/db-alpha"},{"id":"beta","connstring":")" + db +
                              R"(beta?parseTime=true","passwordFile":"secret/db-beta"}]})"));
    SetSecret("platform-secret", kAppSecret, 0600);
    SetSecret("db-alpha", "PW-alpha", 0600);
    SetSecret("db-beta", "PW-beta", 0600);
  }

  void SetSecret(const std::string& name, const std::string& text, mode_t mode) {
    ASSERT_TRUE(WriteFile(work_ / "secret" / name, text + "\n"));
    ASSERT_EQ(0, ::chmod((work_ / "secret" / name).c_str(), mode));
  }

  // Starts websrv, waits for the end of its first run and gives the
  // entries of the start that follow the start entry, without headers.
  std::vector<std::string> StartEntries() {
    Service service(work_, fs::path(dir_.path()), {});
    EXPECT_EQ("", service.spawn_error());
    auto waited = service.WaitUntil([&] { return ReadWholeFile(log_).find(": run:") != std::string::npos; }, log_);
    EXPECT_TRUE(waited) << waited.error().message;
    service.Kill();
    static const std::regex kStart(R"(^\S+ \S+ twentyfourhours\.cpp:\d+: (.*)$)");
    std::vector<std::string> entries;
    for (const auto& line : testing::SplitLines(ReadWholeFile(log_))) {
      std::smatch m;
      if (std::regex_match(line, m, kStart) && !m[1].str().starts_with("service: websrv ")) entries.push_back(m[1]);
    }
    return entries;
  }
};

// A secret file that others may read is named once at every start, as a
// warning; one that its group may read is fine. The service starts and runs
// all the same.
TEST_F(ServiceStartTest, WarnsOfSecretFilesThatOthersMayRead) {
  const std::string kAdvice = "; make it 0600, or 0640 with a group that only websrv is in";
  SetSecret("platform-secret", kAppSecret, 0644);
  SetSecret("db-alpha", "PW-alpha", 0604);
  SetSecret("db-beta", "PW-beta", 0640);
  EXPECT_EQ(StartEntries(),
            (std::vector<std::string>{
                R"(service: warning: dataPlatform.appSecretFile "secret/platform-secret" is readable by others )"
                R"((mode 0644))" + kAdvice,
                R"(service: warning: [alpha] passwordFile "secret/db-alpha" is readable by others (mode 0604))" +
                    kAdvice,
            }));
  const std::string log = ReadWholeFile(log_);
  EXPECT_NE(std::string::npos, log.find(": run:alpha ")) << log;
  EXPECT_EQ(std::string::npos, log.find("PW-")) << log;
}

// What a kill left between an atomic write's temporary file and its rename
// (the state file's, the metrics file's) is removed at start, each named
// once; what only looks like it, or a link of that name, is left alone.
TEST_F(ServiceStartTest, RemovesTheLeftoverTemporaryFilesOfItsOwnFiles) {
  const fs::path victim = fs::path(dir_.path()) / "victim";
  ASSERT_TRUE(WriteFile(victim, "precious"));
  for (const char* name : {"state/websrv.state.json.tmp-AbC123", "metrics/websrv.prom.tmp-9xYz0Q",
                           "state/websrv.state.json.tmp-AbC12", "state/other.json.tmp-AbC123",
                           "metrics/websrv.prom.tmp-9xYz0Q7"}) {
    ASSERT_TRUE(WriteFile(work_ / name, "half a file"));
  }
  fs::create_symlink(victim, work_ / "metrics/websrv.prom.tmp-Link01");
  EXPECT_EQ(StartEntries(), (std::vector<std::string>{
                                "service: removed the leftover temporary file state/websrv.state.json.tmp-AbC123",
                                "service: removed the leftover temporary file metrics/websrv.prom.tmp-9xYz0Q",
                            }));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(work_ / "state/websrv.state.json.tmp-AbC123", ec));
  EXPECT_FALSE(fs::exists(work_ / "metrics/websrv.prom.tmp-9xYz0Q", ec));
  for (const char* kept : {"state/websrv.state.json.tmp-AbC12", "state/other.json.tmp-AbC123",
                           "metrics/websrv.prom.tmp-9xYz0Q7", "metrics/websrv.prom.tmp-Link01"}) {
    EXPECT_TRUE(fs::symlink_status(work_ / kept, ec).type() != fs::file_type::not_found) << kept;
  }
  EXPECT_EQ("precious", ReadWholeFile(victim));
}

}  // namespace
}  // namespace websrv
