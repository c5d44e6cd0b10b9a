// Helpers of the robustness and soak tests.
#include "testing/robust_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "date/tz.h"
#include "testing/process.h"
#include "utils/stdlog.h"

namespace websrv::testing {
namespace {

namespace fs = std::filesystem;

// Formats in UTC whatever the test's TZ is, and drops fractions of a second: the epoch gives
// "1970-01-01 00:00:00".
std::string UtcText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes form encoding: "a+b%41" becomes "a bA", since 4 * 16 + 1 is 65. A "%" without two hex
// digits after it, as in "5%" or "%zz", is copied unchanged rather than rejected.
std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

ProcessFigures MeasureProcess() {
  ProcessFigures f;
  std::error_code ec;
  // The listing itself holds a descriptor open, so the count includes it. That adds the same
  // amount to each measurement and cancels out when two are compared. The error_code overloads end
  // the loop on a failure instead of throwing.
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  std::istringstream status(ReadWholeFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
  }
  return f;
}

// Returns one statement per station in a single string, so whatever runs it must accept several
// statements at once. No stations give an empty string.
std::string StationTablesSql(std::string_view db, const std::vector<std::string>& stations) {
  std::string sql;
  for (const auto& s : stations) {
    sql += "CREATE TABLE `" + std::string(db) + "`.`" + s +
           "_24h_pro` (time DATETIME PRIMARY KEY, RoverE DOUBLE, RoverN DOUBLE, RoverU DOUBLE);";
  }
  return sql;
}

// Builds one multi-row INSERT. The values follow from the row index, so a test can predict them:
// row 2 is first + 2 s with 2.25, -2.5 and 2.125. `rows` must be at least 1, because otherwise
// nothing follows VALUES.
std::string StationRowsSql(std::string_view db, std::string_view station, std::chrono::system_clock::time_point first,
                           int rows) {
  std::string sql = "INSERT INTO `" + std::string(db) + "`.`" + std::string(station) + "_24h_pro` VALUES ";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) sql += ",";
    sql += "('" + UtcText(first + std::chrono::seconds(i)) + "'," + std::to_string(i) + ".25,-" +
           std::to_string(i) + ".5," + std::to_string(i) + ".125)";
  }
  return sql;
}

// The port in `addr` stays 0, which makes the kernel pick a free one at bind; getsockname then
// reads back which. The port isn't reserved after the close.
int UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

std::optional<std::string> FormField(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    // Splits at "&" and "=" before decoding, so encoded separators stay inside a value: in
    // "a=1&b=x%26y", field "b" is "x&y". The first field with a matching name wins.
    size_t amp = body.find('&');
    std::string_view field = body.substr(0, amp);
    size_t eq = field.find('=');
    if (FormDecode(field.substr(0, eq)) == key) {
      // A field without "=" counts as present with an empty value, unlike a missing field, which
      // gives nullopt.
      return eq == std::string_view::npos ? std::string() : FormDecode(field.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Matches the exact bytes, so a record counts only when "sjbh" is its first key and no blanks
// stand around it.
int CountRecords(std::string_view batch) {
  int n = 0;
  for (size_t pos = batch.find("{\"sjbh\":"); pos != std::string_view::npos; pos = batch.find("{\"sjbh\":", pos + 1)) {
    ++n;
  }
  return n;
}

std::vector<Upload> Uploads(const PlatformStandIn& standin) {
  std::vector<Upload> out;
  for (const auto& r : standin.requests(true)) {
    if (r.path != "/get_data/batch_add_data_by_outside") continue;
    Upload u;
    // A missing field and an empty one both end up as "" here.
    u.dataHost = FormField(r.body, "dataHost").value_or("");
    u.batch = FormField(r.body, "data").value_or("");
    auto cookies = r.HeaderValues("Cookie");
    if (!cookies.empty()) u.cookie = cookies.front();
    out.push_back(std::move(u));
  }
  return out;
}

void ExpectNoSecrets(std::string_view text, const std::vector<std::string>& secrets, std::string_view where) {
  // A part of a secret gives it away too (an excerpt of a parse error
  // once showed 31 of the 32 characters of one): any 8 bytes in a row count.
  constexpr size_t kPiece = 8;
  for (const auto& secret : secrets) {
    // An empty string is found in every text, so an empty secret would fail each check.
    if (secret.empty()) continue;
    // A secret shorter than 8 bytes is searched for whole. One of 10 bytes is tried at offsets 0,
    // 1 and 2.
    const size_t piece = std::min(kPiece, secret.size());
    for (size_t at = 0; at + piece <= secret.size(); ++at) {
      const std::string_view part = std::string_view(secret).substr(at, piece);
      if (text.find(part) != std::string_view::npos) {
        ADD_FAILURE() << "a secret shows in " << where << " (\"" << part << "\" of it)";
        break;
      }
    }
  }
}

void SleepMillis(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void StayClearOfPassTimes(const char* zone, std::chrono::seconds room) {
  using std::chrono::seconds;
  constexpr seconds kAfterPass(5);
  constexpr seconds kHalfDay = std::chrono::hours(12);
  const date::time_zone* tz = date::locate_zone(zone);
  bool told = false;
  for (;;) {
    const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    const auto local = date::make_zoned(tz, now).get_local_time();
    // Seconds since the last local 00:00 or 12:00: 15:00 local gives 3 hours. The local time is
    // worked out anew on each round, so a change of the zone's offset is picked up.
    const seconds into_half_day = (local - date::floor<date::days>(local)) % kHalfDay;
    seconds wait{0};
    if (into_half_day < kAfterPass) {
      wait = kAfterPass - into_half_day;
    } else if (into_half_day > kHalfDay - room) {
      // Waits past the coming pass, not just up to it. With a room of 60 s at 11:59:30, 30 s
      // remain, so the wait is 35 s and ends at 12:00:05.
      wait = kHalfDay - into_half_day + kAfterPass;
    }
    if (wait == seconds(0)) return;
    if (!told) {
      std::printf("waiting %llds until the run is clear of the pass at 00:00 or 12:00 %s\n",
                  static_cast<long long>(wait.count()), zone);
      std::fflush(stdout);
      told = true;
    }
    // Read again after a second at most: the wall clock may be stepped.
    std::this_thread::sleep_for(std::min<seconds>(wait, seconds(1)));
  }
}

// An unset and an empty variable are treated alike: both give "./bin/websrv".
std::string ServiceBinary() {
  const char* dir = std::getenv("WEBSRV_BINARY_DIR");
  return std::string(dir && *dir ? dir : ".") + "/bin/websrv";
}

std::optional<ServiceProcess> ServiceProcess::Start(const std::string& dir, const Options& options) {
  const std::string program = dir + "/websrv";
  std::error_code ec;
  fs::remove(program, ec);
  if (options.uid) {
    // Another user cannot follow a link into a build below a directory that
    // only its owner may enter (/root, a mktemp -d directory); the binary
    // needs only system libraries, so a copy runs anywhere.
    fs::copy_file(ServiceBinary(), program, ec);
    if (!ec) fs::permissions(program, fs::perms(0755), ec);
    if (ec) {
      ADD_FAILURE() << "copy " << ServiceBinary() << " to " << program << ": " << ec.message();
      return std::nullopt;
    }
  } else {
    fs::create_symlink(ServiceBinary(), program, ec);
    if (ec) {
      ADD_FAILURE() << "symlink " << program << ": " << ec.message();
      return std::nullopt;
    }
  }
  std::vector<std::string> args = {program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto pid = StartProcess({.args = std::move(args),
                           .env = options.env,
                           .out_path = dir + "/stdout.txt",
                           .err_path = dir + "/stderr.txt",
                           .dir = dir,
                           .uid = options.uid});
  if (!pid) {
    ADD_FAILURE() << pid.error().message;
    return std::nullopt;
  }
  return ServiceProcess(dir, *pid);
}

ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(other.pid_), status_(other.status_) {
  // Keeps the moved-from object's destructor from killing the process that now belongs to this
  // one.
  other.pid_ = -1;
}

ServiceProcess::~ServiceProcess() { Kill(); }

bool ServiceProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. Once it is reaped its pid may be
  // reused, so pid_ is cleared to keep Kill from hitting a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

void ServiceProcess::Kill() {
  // Makes repeated calls harmless and keeps -1 away from kill(), where it would address every
  // process the test may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is gone, so its output files are final when Kill returns, and status()
  // then holds the result.
  waitpid(pid_, &status, 0);
  status_ = status;
  pid_ = -1;
}

}  // namespace websrv::testing
