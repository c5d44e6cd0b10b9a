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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <date/tz.h>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "testing/platform_standin.h"
#include "utils/error.h"
#include "websrv/sites.h"

extern char** environ;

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

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
// pass.
void StayClearOfPassTimes() {
  for (;;) {
    const auto local = date::make_zoned(Zone(), NowSeconds()).get_local_time();
    const auto since_midnight = local - date::floor<date::days>(local);
    const auto into_half_day = since_midnight % std::chrono::hours(12);
    if (into_half_day >= seconds(5) && into_half_day < std::chrono::hours(12) - seconds(40)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// ---------------------------------------------------------------------------
// A temporary directory, removed with everything in it.

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/websrv_e2e_XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  // no platform overrides; the sanitizer options pass through.
  Service(const fs::path& workdir, const fs::path& outdir, std::vector<std::string> args,
          std::vector<std::string> extra_env = {})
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
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      spawn_error_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
    }
  }

  ~Service() { Kill(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& spawn_error() const { return spawn_error_; }
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

  // Waits until `done` holds for the lines of `log`. Fails when the process
  // ends first or the time runs out, with what the process wrote.
  std::expected<void, Error> WaitForLog(const fs::path& log,
                                        const std::function<bool(const std::vector<std::string>&)>& done,
                                        std::chrono::seconds timeout = kStartupTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done(Lines(ReadFile(log)))) return {};
      if (Reap(false)) return std::unexpected(Error{"websrv ended with status " + std::to_string(status_) + Report(log)});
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
    return "\n--- stdout\n" + out() + "--- stderr\n" + err() + "--- log\n" + ReadFile(log);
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
                        const std::string& batch, const std::string& token_text = "test-token") {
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
  EXPECT_EQ(std::vector<std::string>{"generator=" + token_text}, upload.HeaderValues("Cookie"));
  EXPECT_EQ(std::vector<std::string>{"application/x-www-form-urlencoded"}, upload.HeaderValues("Content-Type"));
}

// ---------------------------------------------------------------------------
// The fixture: a working directory, the shared server with the sites'
// databases, and the stand-in.

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "mkdtemp failed";
    ASSERT_TRUE(fs::exists(BinaryPath())) << BinaryPath() << " is missing: build the target websrv";
    const auto beside = ConfigFilesBesideBinary();
    ASSERT_TRUE(beside.empty()) << beside.front() << " would take the place of the test's configuration";
    work_ = dir_.path() / "work";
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
                    const std::map<std::string, std::string>& dsn = {}) {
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
                              "\",\"caFile\":" + JsonString(standin_->ca_file()) + "}" + extra + "}"));
  }

  std::unique_ptr<Service> Launch(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    auto service = std::make_unique<Service>(work_, dir_.path(), std::move(args), std::move(env));
    EXPECT_EQ("", service->spawn_error());
    return service;
  }

  // Runs the binary until it ends by itself.
  Exit RunToExit(std::vector<std::string> args) {
    Service service(work_, dir_.path(), std::move(args));
    EXPECT_EQ("", service.spawn_error());
    auto exit = service.WaitExit();
    EXPECT_TRUE(exit) << (exit ? "" : exit.error().message);
    return exit ? *exit : Exit{};
  }

  // Every site outcome line: a finished upload or a "mistake:" that ends a run.
  static std::function<bool(const std::vector<std::string>&)> LogHas(std::string_view text, int n) {
    return [text = std::string(text), n](const std::vector<std::string>& lines) {
      int count = 0;
      for (const auto& l : lines) count += l.find(text) != std::string::npos ? 1 : 0;
      return count >= n;
    };
  }

  std::string Usage() const {
    return "Usage of " + BinaryPath().string() + ":\n  -log string\n    \tLog file name (default \"cServer.log\")\n";
  }

  TempDir dir_;
  fs::path work_, log_;
  MariaDbServer* server_ = nullptr;
  std::optional<SiteDatabases> dbs_;
  std::unique_ptr<PlatformStandIn> standin_;
};

// The start-up pass over the built-in sites: exact standard output, log
// lines, start-up lines on standard error, and the requests of the platform.
TEST_F(ServiceTest, StartupPassPrintsLogsAndUploadsEverySite) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(WriteConfigs({"pellagrove", "quinmere", "tarnwick"}));
  StayClearOfPassTimes();
  const SysSeconds before = NowSeconds();
  auto service = Launch();
  auto done = service->WaitForLog(log_, LogHas("Submitted data:", 3));
  const SysSeconds after = NowSeconds() + 1s;
  ASSERT_TRUE(done) << done.error().message;
  service->Kill();
  if (getenv("E2E_DUMP")) std::cerr << service->out() << "----\n" << service->err() << "----\n" << ReadFile(log_) << "----\n" << (after-before).count() << "\n";

  const auto out = Lines(service->out());
  size_t at = 0;
  const PassOutput pass = ExpectPass(*dbs_, BuiltInSites(), false, out, at, before, after);
  EXPECT_EQ(pass.out, service->out());
  // The data placed around now: rows in the window only, NULL as "".
  EXPECT_NE(std::string::npos, pass.batches[0].find("\"sjbh\":\"JY03-n\",\"time\":"));
  EXPECT_EQ(std::string::npos, pass.batches[0].find("JY04"));
  EXPECT_EQ("{}", pass.batches[1]);

  EXPECT_EQ(SuccessLog(pass.batches), LogMessages(Lines(ReadFile(log_)), before, after));

  const auto requests = standin_->requests();
  ASSERT_EQ(6u, requests.size());
  for (size_t i = 0; i < 3; ++i) {
    ExpectSiteRequests(requests[2 * i], requests[2 * i + 1], BuiltInSites()[i], pass.batches[i]);
  }

  // Start-up lines of the loaders: on standard error, masked, never in the log.
  const std::string err = service->err();
  const std::string password = server_->root_password();
  const std::string masked_prefix = "root:***@tcp(127.0.0.1:" + std::to_string(server_->port()) + ")/";
  EXPECT_NE(std::string::npos, err.find("[info]加载配置文件成功:app.config.json\n")) << err;
  EXPECT_NE(std::string::npos, err.find("[info]加载数据源:3,配置文件[datasource.config.json]\n")) << err;
  for (const char* id : {"pellagrove", "quinmere", "tarnwick"}) {
    EXPECT_NE(std::string::npos, err.find("[debug]加载数据源配置[" + std::string(id) + ":" + masked_prefix)) << err;
  }
  static const std::regex kStartLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[^\]]+:\d{4}\]\[(info|debug)\].*$)");
  for (const auto& line : Lines(err)) EXPECT_TRUE(std::regex_match(line, kStartLine)) << line;
  EXPECT_EQ(5u, Lines(err).size()) << err;
  const std::string log = ReadFile(log_);
  EXPECT_EQ(std::string::npos, log.find("加载"));
  for (const std::string* text : {&err, &log, &pass.out}) EXPECT_EQ(std::string::npos, text->find(password));
}

}  // namespace
}  // namespace websrv
