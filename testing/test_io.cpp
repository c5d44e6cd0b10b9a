// What a test process changes around itself for a while: temporary
// directories, captured output, the pinned time zone; whole-file reads and
// random names.
#include "testing/test_io.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "utils/stdlog.h"

namespace websrv::testing {
namespace {

namespace fs = std::filesystem;

// An empty TMPDIR counts as unset, since otherwise the paths built on it would begin at the root
// directory.
std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A temporary file, already unlinked; the descriptor reads and writes it.
int NewAnonymousFile() {
  std::string name = TempBase() + "/websrv-test-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp " << name << ": " << std::strerror(errno);
  } else {
    // The file stays alive through its descriptor, and its space is freed once the last descriptor
    // for it, duplicates included, is closed.
    unlink(name.c_str());
  }
  return fd;
}

}  // namespace

TempDir::TempDir(const std::string& base) {
  path_ = (base.empty() ? TempBase() : base) + "/websrv-test-XXXXXX";
  // A fatal assertion cannot be used in a constructor, so a failure is recorded and the test goes
  // on.
  if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << path_ << ": " << std::strerror(errno);
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports file system errors instead of throwing them; an
  // exception leaving a destructor would end the process.
  std::error_code ec;
  // A test may leave files without permissions behind; root removes them anyway.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string full = path_ + "/" + std::string(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The flush brings out errors of buffered data here; the stream's destructor would drop them
  // silently.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << full;
  return full;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadTail(const std::string& path, std::size_t max_bytes) {
  std::string all = ReadWholeFile(path);
  if (all.size() > max_bytes) all = all.substr(all.size() - max_bytes);
  return all;
}

std::string RandomHex(int n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
  std::scoped_lock lock(mu);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) out += kDigits[gen() % 16];
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(0, end));
    // The last line may lack its '\n'; end + 1 is then one past the size, and the min keeps the
    // prefix in range. "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a".
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return lines;
}

bool IsRunSummary(std::string_view line) {
  return line.find(".cpp:") != std::string_view::npos && line.find(": run:") != std::string_view::npos;
}

std::vector<std::string> LogLines(std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  std::erase_if(lines, [](const std::string& l) {
    return (l.find(".cpp:") != std::string::npos && l.find(": service: ") != std::string::npos) || IsRunSummary(l);
  });
  return lines;
}

int CountLinesWith(std::string_view text, std::string_view needle) {
  int n = 0;
  // The runs' summary entries repeat their problems; unless asked for, only
  // the design's own lines are counted.
  const bool summaries = needle.find("run:") != std::string_view::npos;
  for (const auto& line : SplitLines(text)) {
    if (!summaries && IsRunSummary(line)) continue;
    // A line counts once, however often it contains the needle.
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::string ReadWholeFd(int fd) {
  std::string text;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone. Descriptors made by dup share that offset, so reading in
    // mid-capture does not move the place of the next write.
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

CapturedStdout::CapturedStdout() {
  // Text buffered before the capture must go to the old output, so it is flushed before descriptor
  // 1 changes.
  std::fflush(stdout);
  fd_ = NewAnonymousFile();
  saved_ = dup(STDOUT_FILENO);
  dup2(fd_, STDOUT_FILENO);
}

std::string CapturedStdout::Text() const {
  std::fflush(stdout);
  return ReadWholeFd(fd_);
}

CapturedStdout::~CapturedStdout() {
  // What is still buffered belongs to the capture and must leave before descriptor 1 is restored.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  close(fd_);
}

CapturedStdLog::CapturedStdLog() {
  fd_ = NewAnonymousFile();
  saved_flags_ = stdlog::Flags();
  stdlog::SetOutput(fd_);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);
}

CapturedStdLog::~CapturedStdLog() {
  // The log is pointed away before fd_ is closed, so no later entry goes to a closed descriptor.
  // SetOutput takes no ownership, which leaves the close to this object.
  stdlog::SetOutput(STDERR_FILENO);
  stdlog::SetFlags(saved_flags_);
  close(fd_);
}

PinnedTimeZone::PinnedTimeZone(const char* zone) {
  // The value is copied because setenv may invalidate the pointer from getenv. An unset TZ leaves
  // saved_ empty, which the destructor keeps apart from a TZ set to an empty text.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

PinnedTimeZone::~PinnedTimeZone() {
  if (saved_) {
    setenv("TZ", saved_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace websrv::testing
