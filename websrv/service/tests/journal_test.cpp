// The outcome entries of the log in the journal: the real websrv binary runs
// with its standard error on a Unix stream socket, as systemd gives a service
// a stream of the journal, and JOURNAL_STREAM names that socket, or another
// file, or nothing. What the socket receives is read back and held against
// the log file: one line per "service:", "run:" and "mistake:" entry, with
// the priority prefix of sd-daemon(3) and without the log's header; nothing
// of the kind when JOURNAL_STREAM does not name standard error. A real
// MariaDB server and the HTTPS stand-in of the platform; one site delivers,
// the other's station has no table.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/mariadb_server.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

// Everything that arrives at one end of a socket pair until the other end
// is closed everywhere, read on a thread of its own.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd), reader_([this] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
  }) {}
  ~StreamReader() {
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  // Waits for the end of the stream and gives all of it.
  std::string Text() {
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int fd_;
  std::string text_;
  std::thread reader_;
};

struct Finished {
  int status = -1;   // exit status, or 128 + signal
  std::string err;   // all of standard error
  std::string log;   // the log file
};

// Runs the real websrv in `dir` with standard error on a fresh stream socket,
// JOURNAL_STREAM set to `journal_stream` (none: unset; "": the device and
// inode of that socket), until its start-up pass has logged `summaries` run
// summaries; then stops it with SIGTERM, as systemd does.
std::optional<Finished> RunUntilStartupPassDone(const std::string& dir, std::optional<std::string> journal_stream,
                                                int summaries) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return std::nullopt;
  }
  StreamReader err(pair[0]);
  if (journal_stream && journal_stream->empty()) {
    struct stat st {};
    EXPECT_EQ(0, ::fstat(pair[1], &st));
    journal_stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin", "LC_ALL=C"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  if (journal_stream) env.push_back("JOURNAL_STREAM=" + *journal_stream);
  std::vector<std::string> argv = {testing::ServiceBinary()};
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir + "/stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
    return std::nullopt;
  }

  const std::string log_path = dir + "/cServer.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int wstatus = 0;
  bool ended = false;
  while (testing::CountLinesWith(testing::ReadWholeFile(log_path), "run:") < summaries) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no end of the start-up pass within 60 s:\n" << testing::ReadWholeFile(log_path);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    // Each entry and its copy are written under one lock, and the entry of
    // the stop is written before the process ends: the log and the stream
    // are both whole once it has ended.
    ::kill(pid, SIGTERM);
    const auto stop_deadline = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid, &wstatus, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > stop_deadline) {
        ADD_FAILURE() << "websrv did not stop on SIGTERM";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  Finished done;
  done.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  done.err = err.Text();
  done.log = testing::ReadWholeFile(log_path);
  return done;
}

// The messages of the log's outcome entries, each as the journal should
// get it: "<3>" for a mistake, "<4>" for a run that did not deliver, "<6>"
// for the rest.
std::vector<std::string> OutcomesOfTheLog(const std::string& log) {
  static const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :]+\.cpp:\d+: (.*)$)");
  std::vector<std::string> want;
  for (const auto& line : testing::SplitLines(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, kHeader)) {
      ADD_FAILURE() << "a log line without its header: " << line;
      continue;
    }
    const std::string message = m[1];
    if (message.starts_with("mistake:")) {
      want.push_back("<3>" + message);
    } else if (message.starts_with("run:")) {
      want.push_back((message.find(": not delivered: ") != std::string::npos ? "<4>" : "<6>") + message);
    } else if (message.starts_with("service:")) {
      want.push_back("<6>" + message);
    }
  }
  return want;
}

TEST(JournalTest, OutcomesReachTheJournalStreamOnlyWhenItIsStandardError) {
  // Four start-up passes of the real clock, none with a scheduled pass in
  // the middle (whose runs a stop could cut between an entry and its copy).
  testing::StayClearOfPassTimes("UTC", std::chrono::seconds(4 * 60));
  auto server = testing::SharedMariaDb();
  ASSERT_TRUE(server) << server.error().message;
  auto db = (*server)->CreateDatabase("journal");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*server)->Execute(testing::StationTablesSql(*db, {"JY03"}) +
                                 testing::StationRowsSql(*db, "JY03", std::chrono::system_clock::now() - 1h, 2)));
  auto standin = testing::PlatformStandIn::Start();
  ASSERT_TRUE(standin) << standin.error().message;
  const std::string dsn = (*server)->Dsn(*db, "parseTime=true");

  struct stat null_file {};
  ASSERT_EQ(0, ::stat("/dev/null", &null_file));
  const struct {
    const char* name;
    std::optional<std::string> journal_stream;  // "": the socket of standard error
    bool copies;
  } kCases[] = {
      {"unset", std::nullopt, false},
      {"names standard error", "", true},
      {"names another file", std::to_string(null_file.st_dev) + ":" + std::to_string(null_file.st_ino), false},
      {"malformed", "standard error", false},
  };
  std::optional<std::vector<std::string>> startup_lines;  // of the first case, without their dates
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("websrv.config.json",
              R"({"dataPlatform":{"apiBase":")" + (*standin)->base_url() + R"(","appId":"123456789012345678",)" +
                  R"("appSecret":")" + kSecret + R"(","caFile":")" + (*standin)->ca_file() + R"("},)" +
                  R"("sites":[{"datasource":"pellagrove","stations":["JY03"],"platformDatabase":"ARDproject",)" +
                  R"("platformHost":"ARDprojectHost"},{"datasource":"quinmere","stations":["JY13"],)" +
                  R"("platformDatabase":"QENproject","platformHost":"QENprojectHost"}]})");
    dir.Write("datasource.config.json", R"({"datasource":[{"id":"pellagrove","connstring":")" + dsn +
                                            R"("},{"id":"quinmere","connstring":")" + dsn + R"("}]})");
    auto done = RunUntilStartupPassDone(dir.path(), c.journal_stream, 2);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;

    // Standard error: the start-up lines as ever, then the copies.
    std::vector<std::string> startup, copies;
    for (const auto& line : testing::SplitLines(done->err)) {
      if (line.starts_with("<")) {
        copies.push_back(line);
      } else {
        EXPECT_TRUE(copies.empty()) << "a start-up line after the copies: " << line;
        // Without the date and time of its header.
        startup.push_back(std::regex_replace(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), ""));
      }
    }
    EXPECT_THAT(startup, ::testing::Contains(StartsWith("[proj.conf.loader.cpp:")));
    if (!startup_lines) startup_lines = startup;
    EXPECT_EQ(startup, *startup_lines) << "the start-up lines on standard error stay as they are";

    const std::vector<std::string> outcomes = OutcomesOfTheLog(done->log);
    ASSERT_GE(outcomes.size(), 5u) << done->log;
    if (!c.copies) {
      EXPECT_TRUE(copies.empty()) << done->err;
      continue;
    }
    // One line per outcome entry of the log, in its order, and nothing else.
    EXPECT_EQ(copies, outcomes) << done->err;
    EXPECT_THAT(copies, ::testing::Contains(StartsWith("<6>service: websrv ")));
    EXPECT_THAT(copies, ::testing::Contains("<3>mistake:Error 1146 (42S02): Table '" + *db +
                                            ".JY13_24h_pro' doesn't exist"));
    EXPECT_THAT(copies, ::testing::Contains(::testing::AllOf(
                            StartsWith("<4>run:quinmere start-up "),
                            HasSubstr(": not delivered: station JY13: query failed: Error 1146 (42S02)"))));
    EXPECT_THAT(copies, ::testing::Contains(::testing::AllOf(StartsWith("<6>run:pellagrove start-up "),
                                                             HasSubstr(": delivered; JY03 2 rows"))));
    EXPECT_EQ(copies.back(), "<6>service: stopping on SIGTERM");
    // The log file holds neither prefixes nor anything the copies added.
    EXPECT_THAT(done->log, ::testing::Not(HasSubstr("<6>")));
  }
}

}  // namespace
}  // namespace websrv
