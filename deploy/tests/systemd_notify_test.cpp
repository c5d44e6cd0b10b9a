// websrv under systemd as its unit asks for it: what the real binary tells
// the socket that NOTIFY_SOCKET names while a peer keeps it waiting. The
// platform stand-in holds an upload, first of the start-up pass (the start
// is extended, READY=1 follows the pass), then of a scheduled pass under a
// faked wall clock (the watchdog is fed all the while, from the scheduler's
// loop); SIGTERM then says STOPPING=1.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "date/date.h"
#include "testing/mariadb_server.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "websrv/service/service_status.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using testing::ReadWholeFile;
using Time = std::chrono::sys_seconds;
using Steady = std::chrono::steady_clock;

// The variant of libfaketime for programs with threads.
constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr char kUploadPath[] = "/get_data/batch_add_data_by_outside";

// The datagram socket that NOTIFY_SOCKET names, read on a thread of its own:
// every message with the moment it came.
class NotifySocket {
 public:
  struct Message {
    Steady::time_point at;
    std::string text;
  };

  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    bound_ = true;
    reader_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::scoped_lock lock(mu_);
        messages_.push_back({Steady::now(), std::string(buf, static_cast<size_t>(n))});
      }
    });
  }
  ~NotifySocket() {
    reader_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  std::vector<Message> Messages() const {
    std::scoped_lock lock(mu_);
    return messages_;
  }
  // Waits until some message starts with `head` or `timeout` passes; when it
  // arrived.
  std::optional<Steady::time_point> WaitFor(const std::string& head, std::chrono::milliseconds timeout) const {
    const auto deadline = Steady::now() + timeout;
    for (;;) {
      for (const auto& m : Messages()) {
        if (m.text.starts_with(head)) return m.at;
      }
      if (Steady::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  mutable std::mutex mu_;
  std::vector<Message> messages_;  // guarded by mu_
  std::jthread reader_;
};

std::string Show(const std::vector<NotifySocket::Message>& messages, Steady::time_point since) {
  std::string out;
  for (const auto& m : messages) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(m.at - since).count()) + " ms: " +
           m.text + "\n";
  }
  return out;
}

// The real websrv under a faked wall clock (libfaketime; sleeps keep real
// time), against the shared MariaDB and the platform stand-in, with one site
// of two stations whose rows lie in the hour before the pass time p0.
class SystemdNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (!std::filesystem::exists(kFakeTimeLib, ec)) GTEST_SKIP() << kFakeTimeLib << " is missing (libfaketime)";
    // Noon UTC of the day after tomorrow: far from the machine's own pass
    // times, and within the 30 days of the stand-in's certificate, made now.
    p0_ = date::floor<date::days>(Now()) + date::days(2) + 12h;
    auto server = testing::SharedMariaDb();
    ASSERT_TRUE(server) << server.error().message;
    auto db = (*server)->CreateDatabase("notify");
    ASSERT_TRUE(db) << db.error().message;
    const auto first = std::chrono::system_clock::time_point(p0_ - 1h);
    auto made = (*server)->Execute(testing::StationTablesSql(*db, {"SD01", "SD02"}) +
                                   testing::StationRowsSql(*db, "SD01", first, 30) + ";" +
                                   testing::StationRowsSql(*db, "SD02", first, 20));
    ASSERT_TRUE(made) << made.error().message;
    auto standin = testing::PlatformStandIn::Start();
    ASSERT_TRUE(standin) << standin.error().message;
    standin_ = std::move(*standin);
    dir_.Write("datasource.config.json", R"({"datasource":[{"id":"notify","connstring":")" +
                                             (*server)->Dsn(*db, "parseTime=true") + "\"}]}");
    dir_.Write("websrv.config.json",
               R"({"sites":[{"datasource":"notify","stations":["SD01","SD02"],"platformDatabase":"NTproject",)"
               R"("platformHost":"NTprojectHost"}]})");
  }

  static Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

  // The service's wall clock from now on, running from `t`.
  void SetFakeNow(Time t) {
    dir_.Write("faketime.rc.tmp", "+" + std::to_string((t - Now()).count()) + "\n");
    std::filesystem::rename(dir_.path() + "/faketime.rc.tmp", dir_.path() + "/faketime.rc");
  }

  void StartService(Time at, std::map<std::string, std::string> env) {
    SetFakeNow(at);
    env.insert({{"LD_PRELOAD", kFakeTimeLib},
                {"FAKETIME_TIMESTAMP_FILE", dir_.path() + "/faketime.rc"},
                {"FAKETIME_NO_CACHE", "1"},
                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                {"TZ", "UTC"},
                {"NOTIFY_SOCKET", notify_.path()},
                {"DATA_PLATFORM_API_BASE", standin_->base_url()},
                {"DATA_PLATFORM_APP_ID", "123456789012345678"},
                {"DATA_PLATFORM_APP_SECRET", "c0ffeec0ffeec0ffeec0ffeec0ffee00"},
                {"DATA_PLATFORM_CA_FILE", standin_->ca_file()}});
    auto started = testing::ServiceProcess::Start(
        dir_.path(), {.args = {"-log", "service.log"}, .env = std::move(env), .uid = std::nullopt});
    ASSERT_TRUE(started);
    service_.emplace(std::move(*started));
  }

  // SIGTERM: STOPPING=1, then the end with status 0.
  void ExpectStopsOnSigterm() {
    ::kill(service_->pid(), SIGTERM);
    EXPECT_TRUE(notify_.WaitFor("STOPPING=1", 30s)) << Show(notify_.Messages(), start_);
    ASSERT_TRUE(service_->WaitFor([&] { return !service_->Running(); }, 30s)) << "websrv did not end on SIGTERM";
    ASSERT_TRUE(service_->status());
    EXPECT_TRUE(WIFEXITED(*service_->status()) && WEXITSTATUS(*service_->status()) == 0) << *service_->status();
  }

  std::string Log() const { return ReadWholeFile(dir_.path() + "/service.log") + service_->Stderr(); }

  Time p0_;
  testing::TempDir dir_;
  NotifySocket notify_{dir_.path() + "/notify.sock"};
  std::unique_ptr<testing::PlatformStandIn> standin_;
  std::optional<testing::ServiceProcess> service_;
  Steady::time_point start_ = Steady::now();
};

// A start-up pass whose upload the platform holds for two extension steps:
// the start is extended while it works, READY=1 comes once it is done, and
// after READY=1 the start is extended no more. Without WATCHDOG_USEC no
// WATCHDOG=1 is sent.
TEST_F(SystemdNotifyTest, StartupPassExtendsTheStartAndReadyFollowsIt) {
  ASSERT_TRUE(notify_.bound());
  const auto hold = 2 * StartExtension::kEvery + 3s;
  standin_->SetUploadAnswer({.delay_seconds = std::chrono::duration<double>(hold).count()});
  start_ = Steady::now();
  StartService(p0_ - 50min, {});
  const auto ready = notify_.WaitFor("READY=1", hold + 60s);
  ASSERT_TRUE(ready) << Show(notify_.Messages(), start_) << Log();
  EXPECT_TRUE(standin_->WaitForRequests(kUploadPath, 1, 1s)) << "READY=1 before the start-up pass uploaded";
  EXPECT_GE(*ready - start_, hold) << "READY=1 came before the held upload was answered";
  // Long enough for one more extension, were the thread still going.
  std::this_thread::sleep_for(StartExtension::kEvery + 2s);
  const auto messages = notify_.Messages();
  int extensions = 0;
  for (const auto& m : messages) {
    SCOPED_TRACE(m.text);
    EXPECT_FALSE(m.text.starts_with("WATCHDOG=1")) << "a watchdog ping without WATCHDOG_USEC";
    if (!m.text.starts_with("EXTEND_TIMEOUT_USEC=")) continue;
    ++extensions;
    EXPECT_EQ("EXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(3 * StartExtension::kEvery).count()),
              m.text);
    EXPECT_LT(m.at, *ready) << "the start was extended after READY=1";
  }
  EXPECT_GE(extensions, 2) << Show(messages, start_);
  EXPECT_TRUE(service_->Running()) << Log();
  ExpectStopsOnSigterm();
}

// The 12:00 pass runs on a job thread of the scheduler; while the platform
// holds its upload, the scheduler's loop goes on feeding the watchdog, more
// often than WATCHDOG_USEC asks for. The pass ends afterwards and says so.
TEST_F(SystemdNotifyTest, WatchdogIsFedWhileAScheduledPassBlocks) {
  ASSERT_TRUE(notify_.bound());
  constexpr auto kWatchdog = 3s;
  StartService(p0_ - 5min, {{"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count())}});
  ASSERT_TRUE(notify_.WaitFor("READY=1", 60s)) << Show(notify_.Messages(), start_) << Log();
  ASSERT_TRUE(standin_->WaitForRequests(kUploadPath, 1, 1s));

  constexpr auto kHold = 8s;
  standin_->SetUploadAnswer({.delay_seconds = std::chrono::duration<double>(kHold).count()});
  SetFakeNow(p0_ - 2s);
  ASSERT_TRUE(standin_->WaitForRequests(kUploadPath, 2, 30s)) << "no 12:00 pass\n" << Log();
  const auto held = Steady::now();
  ASSERT_TRUE(notify_.WaitFor("STATUS=12:00 pass: 1 of 1 sites delivered", kHold + 30s))
      << Show(notify_.Messages(), start_) << Log();
  const auto answered = Steady::now();

  const auto messages = notify_.Messages();
  std::vector<Steady::time_point> pings;
  for (const auto& m : messages) {
    if (m.text == "WATCHDOG=1") pings.push_back(m.at);
  }
  ASSERT_FALSE(pings.empty()) << Show(messages, start_);
  // From the first ping (once the schedule ran) to the pass's end, no gap
  // that would let systemd's watchdog bite.
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i] - pings[i - 1], kWatchdog) << "ping " << i << "\n" << Show(messages, start_);
  }
  EXPECT_GT(pings.back(), answered - 2s) << "the pings stopped\n" << Show(messages, start_);
  const auto during = std::count_if(pings.begin(), pings.end(), [&](auto t) { return t > held && t < answered; });
  EXPECT_GE(during, std::chrono::duration_cast<std::chrono::seconds>(answered - held).count() / 2)
      << "too few pings while the pass was held\n" << Show(messages, start_);
  EXPECT_TRUE(service_->Running()) << Log();
  ExpectStopsOnSigterm();
}

}  // namespace
}  // namespace websrv
