// The metrics file as Debian's prometheus-node-exporter reads it: the real
// websrv makes its start-up pass against a private MariaDB and the platform
// stand-in with status.metricsFile in a textfile directory, the real node
// exporter serves that directory on a free loopback port, and a scrape of
// /metrics shows websrv's series and no textfile error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/mariadb_test.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ReadWholeFile;

// Has to be the full path: it also becomes argv[0] for execv, which does not search PATH.
constexpr char kExporter[] = "/usr/bin/prometheus-node-exporter";

// GET http://127.0.0.1:<port><path>: the body of a 200 answer; none when
// nothing answers, or not with 200, within `timeout`. The answer is capped.
std::optional<std::string> HttpGet(int port, const std::string& path, std::chrono::milliseconds timeout) {
  // 8 MiB, tested before each read, so the answer may pass it by less than one buffer.
  constexpr size_t kMaxAnswer = 8 << 20;
  // Non-blocking, so that connecting and reading wait only in poll, where the deadline applies.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One deadline for the whole exchange: time spent connecting is no longer there for reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // True once poll reports anything on the socket, errors included; the call that follows finds
  // out which. The test for left > 0 matters because poll takes a negative time-out as waiting
  // without end.
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s, events, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  std::string answer;
  // A non-blocking connect normally returns EINPROGRESS, which only means that the handshake has
  // begun.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS;
  int err = 0;
  socklen_t len = sizeof err;
  // A writable socket says that the attempt is over, not that it worked; SO_ERROR holds the
  // outcome, such as a refused connection while the exporter is still starting.
  ok = ok && wait(POLLOUT) && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  // With HTTP/1.0 the end of the answer is the closing of the connection, so neither a length nor
  // chunks have to be decoded.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // The request is small enough to go out in one call; a partial send counts as failure.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test.
  ok = ok && ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // Ends when the peer closes, on an error, at the deadline or at the cap; the status check below
  // then judges what has arrived.
  while (ok && answer.size() < kMaxAnswer && wait(POLLIN)) {
    char buf[16384];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  const size_t body = answer.find("\r\n\r\n");
  // "HTTP/1.x" is eight characters long, so the status must start at index 8; a " 200 " found
  // first anywhere else does not count.
  if (!answer.starts_with("HTTP/1.") || answer.find(" 200 ") != 8 || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

// The node exporter with only its textfile collector, on a free loopback
// port; killed when the object goes (and by the kernel when the test dies).
class NodeExporter {
 public:
  // The argument list is built before the fork, leaving the child only system calls to make. The
  // child never returns from here: it becomes the exporter or ends with _exit(127), which skips
  // the exit handlers of the test process.
  NodeExporter(const std::string& textfile_dir, const std::string& log) : port_(testing::UnusedPort()) {
    std::vector<std::string> args = {kExporter,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--collector.disable-defaults",
                                     "--collector.textfile",
                                     "--collector.textfile.directory=" + textfile_dir};
    // Holds pointers into `args`, which must stay alive and unchanged until execv; the null at the
    // end is the terminator execv requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Standard output and error both go to the log, which the test prints when the exporter does
      // not answer.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~NodeExporter() {
    // Skipped when fork failed and left -1, because kill(-1) would signal every process the user
    // may reach. The waitpid after the kill keeps no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// The value of the series `name` with exactly `labels` ("" for none) in a
// scrape; none when it is not there.
std::optional<double> Sample(const std::string& scrape, const std::string& name, const std::string& labels) {
  // The closing space, or brace and space, makes the match exact: "websrv_rows_read_total" does
  // not match a longer name. Labels have to be given in the order the scrape prints them.
  const std::string head = labels.empty() ? name + " " : name + "{" + labels + "} ";
  for (const auto& line : testing::SplitLines(scrape)) {
    if (line.starts_with(head)) return std::stod(line.substr(head.size()));
  }
  return std::nullopt;
}

// The shared MariaDB server with a database of the test's own.
class NodeExporterTest : public testing::MariaDbTest {
 protected:
  NodeExporterTest() : MariaDbTest("prom") {}
};

TEST_F(NodeExporterTest, ScrapeShowsTheMetricsFileOfWebsrv) {
  ASSERT_EQ(::access(kExporter, X_OK), 0) << kExporter << " is missing (scripts/install-deps installs it)";
  const auto first = std::chrono::system_clock::now() - 30min;
  auto made = server_->Execute(testing::StationTablesSql(db_, {"JY03", "JY05"}) +
                               testing::StationRowsSql(db_, "JY03", first, 40) + ";" +
                               testing::StationRowsSql(db_, "JY05", first, 25));
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_NO_FATAL_FAILURE(StartStandIn());

  testing::TempDir dir;
  testing::TempDir textfiles;
  const std::string metrics = textfiles.path() + "/websrv.prom";
  dir.Write("datasource.config.json", R"({"datasource":[{"id":"prom","connstring":")" +
                                          server_->Dsn(db_, "parseTime=true&loc=Local") + "\"}]}");
  dir.Write("websrv.config.json",
            R"({"status":{"metricsFile":")" + metrics + R"("},)"
            R"("sites":[{"datasource":"prom","stations":["JY03","JY05"],"platformDatabase":"PRproject",)"
            R"("platformHost":"PRprojectHost"}]})");
  auto service = testing::ServiceProcess::Start(
      dir.path(), {.args = {"-log", "service.log"},
                   .env = {{"TZ", "UTC"},
                           {"DATA_PLATFORM_API_BASE", standin_->base_url()},
                           {"DATA_PLATFORM_APP_ID", "123456789012345678"},
                           {"DATA_PLATFORM_APP_SECRET", "c0ffeec0ffeec0ffeec0ffeec0ffee00"},
                           {"DATA_PLATFORM_CA_FILE", standin_->ca_file()}},
                   .uid = std::nullopt});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->WaitFor([&] { return std::filesystem::exists(metrics); }, 60s))
      << "no metrics file\n" << ReadWholeFile(dir.path() + "/service.log") << service->Stderr();

  NodeExporter exporter(textfiles.path(), dir.path() + "/exporter.log");
  std::optional<std::string> scrape;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(scrape = HttpGet(exporter.port(), "/metrics", 2s)) && std::chrono::steady_clock::now() < deadline) {
    testing::SleepMillis(50);
  }
  ASSERT_TRUE(scrape) << "the node exporter did not answer\n" << ReadWholeFile(dir.path() + "/exporter.log");

  EXPECT_EQ(Sample(*scrape, "node_textfile_scrape_error", ""), 0.0)
      << ReadWholeFile(metrics) << "\n" << ReadWholeFile(dir.path() + "/exporter.log");
  EXPECT_TRUE(Sample(*scrape, "node_textfile_mtime_seconds", "file=\"" + metrics + "\"") ||
              Sample(*scrape, "node_textfile_mtime_seconds", "file=\"websrv.prom\""))
      << "the exporter did not read websrv.prom";
  EXPECT_EQ(Sample(*scrape, "websrv_site_runs_total", R"(outcome="delivered",site="prom")"), 1.0) << *scrape;
  EXPECT_EQ(Sample(*scrape, "websrv_rows_read_total", R"(site="prom")"), 65.0);
  EXPECT_EQ(Sample(*scrape, "websrv_records_uploaded_total", R"(site="prom")"), 3.0 * 65);
  for (const char* station : {"JY03", "JY05"}) {
    const auto covered = Sample(*scrape, "websrv_covered_until_seconds",
                                std::string(R"(platform_database="PRproject",site="prom",station=")") + station + "\"");
    ASSERT_TRUE(covered) << station << "\n" << *scrape;
    EXPECT_GT(*covered, std::chrono::duration<double>((first).time_since_epoch()).count()) << station;
  }
  EXPECT_THAT(*scrape, HasSubstr("# TYPE websrv_site_runs_total counter"));
}

}  // namespace
}  // namespace websrv
