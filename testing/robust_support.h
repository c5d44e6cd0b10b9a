// Helpers of the tests that run whole site runs or the real binary: the
// figures of the process's resources, the station tables
// of a test database, what arrived at the platform stand-in, and running the
// real websrv binary in a directory of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/mariadb_server.h"
#include "testing/test_io.h"
#include "testing/platform_standin.h"

namespace websrv::testing {

// Open file descriptors, threads and resident memory of this process.
struct ProcessFigures {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
};
ProcessFigures MeasureProcess();

// The SQL that creates the table of each station in `db` (time as DATETIME
// primary key, RoverE/RoverN/RoverU as DOUBLE).
std::string StationTablesSql(std::string_view db, const std::vector<std::string>& stations);

// The SQL that adds `rows` rows to the table of `station`, one second apart
// from `first` (a UTC time point; the server stores it as a UTC wall time).
std::string StationRowsSql(std::string_view db, std::string_view station,
                           std::chrono::system_clock::time_point first, int rows);

// A loopback TCP port on which nothing listens (bound once, then released).
int UnusedPort();

// The decoded value of form field `key` in a form-encoded body; none when
// the body has no such field.
std::optional<std::string> FormField(std::string_view body, std::string_view key);

// The number of records ({"sjbh":...}) in a batch text.
int CountRecords(std::string_view batch);

// The upload requests recorded by `standin`, as (dataHost, batch text) in
// arrival order.
struct Upload {
  std::string dataHost;
  std::string batch;
  std::string cookie;
};
std::vector<Upload> Uploads(const PlatformStandIn& standin);

// Fails the test (naming `where`) when any secret, or any 8 bytes in a row of
// one, occurs in `text`.
void ExpectNoSecrets(std::string_view text, const std::vector<std::string>& secrets, std::string_view where);

// Sleeps for `ms` milliseconds of real time.
void SleepMillis(int ms);

// The service runs a pass at 00:00 and 12:00 local time. Waits until the
// real clock is at least 5 s past the last of those times in the time zone
// `zone` (an IANA name such as "UTC") and at least `room` before the next,
// so that a run of the real binary that ends within `room` meets no
// scheduled pass on top of its start-up pass. `room` is at most 11 hours.
// Says on standard output when it has to wait.
void StayClearOfPassTimes(const char* zone, std::chrono::seconds room);

// The real service binary: $WEBSRV_BINARY_DIR/bin/websrv.
std::string ServiceBinary();

// The real websrv binary running in a directory of its own: the binary is
// linked there as "websrv", so that its configuration files are searched in
// that directory; its working directory is that directory too. Standard
// output and error go to files there. The process is killed (SIGKILL) when
// the object goes.
class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args;                 // after the program name
    std::map<std::string, std::string> env;        // added to the test's environment
    // Run as this user (and the group of the same number). The binary is
    // then copied into the directory rather than linked, since the user
    // may not be able to enter the directories of the build; the directory
    // itself must be reachable for the user.
    std::optional<uid_t> uid;
  };
  // Starts the program and returns once it runs. When it cannot be started
  // the test fails with the reason ("cannot run /tmp/x/websrv as uid 65534:
  // Permission denied") and none comes back.
  static std::optional<ServiceProcess> Start(const std::string& dir, const Options& options);

  ServiceProcess(ServiceProcess&& other) noexcept;
  ~ServiceProcess();

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadWholeFile(dir_ + "/stdout.txt"); }
  std::string Stderr() const { return ReadWholeFile(dir_ + "/stderr.txt"); }
  // True while the process has not ended (reaps it when it has).
  bool Running();
  // The wait status once the process has ended.
  std::optional<int> status() const { return status_; }
  // Waits until `pred` holds, the process ends or `timeout` passes; whether
  // `pred` held.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout);
  void Kill();

 private:
  ServiceProcess(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

template <typename Pred>
bool ServiceProcess::WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (!Running() || std::chrono::steady_clock::now() > deadline) return pred();
    SleepMillis(20);
  }
}

}  // namespace websrv::testing
