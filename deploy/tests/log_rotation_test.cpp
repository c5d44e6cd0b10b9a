// The shipped logrotate file (deploy/websrv.logrotate) run by the real
// logrotate in a temporary directory, against a log that reopens its file on
// SIGHUP as the service does: cServer.log is moved aside and reopened
// without losing or splitting a line while threads write to it, stdout.log
// (held open by systemd) is copied and truncated, and a service that does not
// run is left alone without a word.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_io.h"
#include "utils/stdlog.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using testing::ReadWholeFile;

// What the stub of systemctl does: it notes its arguments; "is-active" holds
// while the file "running" exists; "kill --signal=HUP --kill-whom=main"
// sends SIGHUP to the process named in "main.pid".
constexpr char kSystemctlStub[] = R"sh(#!/bin/sh
echo "$*" >> "$ROTATION_DIR/systemctl.calls"
case "$*" in
  "--quiet is-active websrv.service") test -e "$ROTATION_DIR/running" ;;
  "kill --signal=HUP --kill-whom=main websrv.service") kill -HUP "$(cat "$ROTATION_DIR/main.pid")" ;;
  *) echo "systemctl stub: unexpected arguments: $*" >&2; exit 1 ;;
esac
)sh";

// Replaces every `from` in `text` by `to`; how many there were.
int ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  int n = 0;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++n) {
    text.replace(at, from.size(), to);
  }
  return n;
}

// The process as the service runs it: the log writes to its own file,
// SIGHUP is blocked in every thread and taken by one that reopens the file.
class LogRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/logrotate", X_OK) != 0) {
      FAIL() << "/usr/sbin/logrotate is missing (scripts/install-deps installs it)";
    }
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &hup, &saved_mask_));
    signals_ = std::thread([this, hup] {
      const timespec tick{0, 20'000'000};
      while (!stop_) {
        if (sigtimedwait(&hup, nullptr, &tick) != SIGHUP) continue;
        auto reopened = stdlog::ReopenOutputFile();
        if (!reopened) stdlog::Output("mistake:" + reopened.error().message);
        ++reopens_;
      }
    });

    log_path_ = dir_.path() + "/cServer.log";
    stdout_path_ = dir_.path() + "/stdout.log";
    const int log_fd = ::open(log_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(log_fd, 0);
    stdlog::SetOutputFile(log_fd, log_path_);
    stdlog::SetFlags(0);
    // systemd's "append:" standard output.
    stdout_fd_ = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(stdout_fd_, 0);

    // The shipped file, with the temporary directory for /var/log/websrv and
    // this process's user for websrv.
    std::string config = ReadWholeFile(std::string(std::getenv("WEBSRV_SOURCE_DIR")) + "/deploy/websrv.logrotate");
    ASSERT_FALSE(config.empty());
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    ASSERT_TRUE(user && grp);
    EXPECT_EQ(ReplaceAll(config, "/var/log/websrv/", dir_.path() + "/"), 2);
    EXPECT_EQ(ReplaceAll(config, " websrv websrv", " " + std::string(user->pw_name) + " " + grp->gr_name), 3);
    config_ = dir_.Write("websrv.logrotate", config);

    ASSERT_EQ(0, ::mkdir((dir_.path() + "/bin").c_str(), 0755));
    const std::string stub = dir_.Write("bin/systemctl", kSystemctlStub);
    ASSERT_EQ(0, ::chmod(stub.c_str(), 0755));
    dir_.Write("main.pid", std::to_string(::getpid()));
  }

  void TearDown() override {
    stop_ = true;
    if (signals_.joinable()) signals_.join();
    stdlog::SetOutput(2);
    stdlog::SetFlags(stdlog::kStdFlags);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // Runs logrotate with its own state file, forced (the files are young);
  // its exit status, with what it printed in *output.
  int Rotate(std::string* output) {
    const std::string command = "ROTATION_DIR='" + dir_.path() + "' PATH='" + dir_.path() + "/bin':\"$PATH\" " +
                                "/usr/sbin/logrotate --force --state '" + dir_.path() + "/logrotate.state' '" +
                                config_ + "' >'" + dir_.path() + "/logrotate.out' 2>&1";
    const int status = std::system(command.c_str());
    *output = ReadWholeFile(dir_.path() + "/logrotate.out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void WriteStdout(const std::string& line) {
    ASSERT_EQ(static_cast<ssize_t>(line.size() + 1), ::write(stdout_fd_, (line + "\n").data(), line.size() + 1));
  }

  testing::TempDir dir_;
  std::string log_path_, stdout_path_, config_;
  int stdout_fd_ = -1;
  sigset_t saved_mask_{};
  std::thread signals_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopens_{0};
};

TEST_F(LogRotationTest, RotationMovesTheLogAndTheServiceReopensIt) {
  dir_.Write("running", "");
  WriteStdout("select ... before");

  // Writers on several threads for the whole rotation.
  constexpr int kThreads = 3;
  std::atomic<bool> writing{true};
  std::vector<std::atomic<int>> written(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &writing, &written] {
      const std::string pad(120 + 30 * t, static_cast<char>('a' + t));
      for (int i = 0; writing || i < 200; ++i) {
        stdlog::Output(std::to_string(t) + " " + std::to_string(i) + " " + pad);
        written[t] = i + 1;
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Every thread has written some lines before the rotation and some after
  // the reopen (bounded waits).
  auto each_wrote_past = [&](const std::vector<int>& marks) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int t = 0; t < kThreads; ++t) {
      while (written[t] < marks[t] + 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
  };
  each_wrote_past(std::vector<int>(kThreads, 0));
  std::string output;
  EXPECT_EQ(Rotate(&output), 0) << output;
  EXPECT_EQ(output, "");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reopens_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const int reopens = reopens_;
  std::vector<int> at_reopen(kThreads);
  for (int t = 0; t < kThreads; ++t) at_reopen[t] = written[t];
  if (reopens == 1) each_wrote_past(at_reopen);
  writing = false;
  for (auto& w : writers) w.join();
  ASSERT_EQ(reopens, 1) << "no SIGHUP reached the service";
  WriteStdout("select ... after");

  EXPECT_EQ(ReadWholeFile(dir_.path() + "/systemctl.calls"),
            "--quiet is-active websrv.service\nkill --signal=HUP --kill-whom=main websrv.service\n");

  // Every entry whole, exactly once, in order per thread, in the moved file
  // or the fresh one; the fresh one got the entries after the reopen.
  const std::regex line_re(R"(([0-9]) ([0-9]+) ([a-z]+))");
  std::map<std::pair<int, int>, int> seen;
  std::vector<int> fresh_from(kThreads, -1);
  for (const std::string& name : {log_path_ + ".1", log_path_}) {
    SCOPED_TRACE(name);
    std::istringstream in(ReadWholeFile(name));
    std::vector<int> last(kThreads, -1);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << "broken line: " << line.substr(0, 80);
      const int t = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(m[3].length(), static_cast<size_t>(120 + 30 * t));
      EXPECT_GT(i, last[t]);
      last[t] = i;
      ++seen[{t, i}];
      if (name == log_path_ && fresh_from[t] < 0) fresh_from[t] = i;
    }
  }
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += static_cast<size_t>(written[t].load());
    EXPECT_GT(fresh_from[t], 0) << "thread " << t << " wrote nothing to one of the files";
  }
  EXPECT_EQ(seen.size(), total);
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << "thread " << key.first << " line " << key.second;

  // The fresh log file as logrotate made it.
  struct stat st {};
  ASSERT_EQ(0, ::stat(log_path_.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Standard output stays where systemd writes it: the copy holds what came
  // before, the same file goes on after.
  EXPECT_EQ(ReadWholeFile(stdout_path_ + ".1"), "select ... before\n");
  EXPECT_EQ(ReadWholeFile(stdout_path_), "select ... after\n");
}

TEST_F(LogRotationTest, StoppedServiceIsLeftAloneQuietly) {
  stdlog::Output("one entry");
  WriteStdout("one batch");
  std::string output;
  EXPECT_EQ(Rotate(&output), 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_EQ(ReadWholeFile(dir_.path() + "/systemctl.calls"), "--quiet is-active websrv.service\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reopens_, 0);
  EXPECT_EQ(ReadWholeFile(log_path_ + ".1"), "one entry\n");
  EXPECT_EQ(ReadWholeFile(log_path_), "");

  // A service started again writes to the fresh file; the next rotation
  // compresses the one before (delaycompress) and leaves an empty file as
  // it is (notifempty).
  const int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(14, ::write(fd, "another entry\n", 14));
  ::close(fd);
  EXPECT_EQ(Rotate(&output), 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_EQ(ReadWholeFile(log_path_ + ".1"), "another entry\n");
  EXPECT_EQ(::access((log_path_ + ".2.gz").c_str(), F_OK), 0);
  EXPECT_EQ(ReadWholeFile(stdout_path_ + ".1"), "one batch\n");
  EXPECT_EQ(::access((stdout_path_ + ".2.gz").c_str(), F_OK), -1) << "the empty stdout.log was rotated";
}

}  // namespace
}  // namespace websrv
