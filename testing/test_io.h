// What a test process changes around itself for a while: temporary
// directories, standard output or the standard log captured, the time zone
// pinned; whole-file reads, and random names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace websrv::testing {

// A fresh directory under `base`, by default TMPDIR (else /tmp), removed
// with its content when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name (created or truncated); the full path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole content of `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The last `max_bytes` bytes of `path` (all of a shorter file); empty when it
// cannot be read.
std::string ReadTail(const std::string& path, std::size_t max_bytes);

// `n` random hexadecimal digits, different in every process and call: for
// names that other tests' must not meet, and for passwords. Thread-safe.
std::string RandomHex(int n);

// The lines of `text` without their line ends.
std::vector<std::string> SplitLines(std::string_view text);

// Whether a log line is a run's summary entry ("run:...").
bool IsRunSummary(std::string_view line);

// The lines of a log text without the service's own start and stop entries
// ("service: ...") and the runs' summaries ("run:..."), which the tests of
// the design's lines do not count.
std::vector<std::string> LogLines(std::string_view text);

// How many lines of `text` contain `needle`; the runs' summary entries count
// only when `needle` asks for them ("run:").
int CountLinesWith(std::string_view text, std::string_view needle);

// The whole content of the open file `fd`, read from its start.
std::string ReadWholeFd(int fd);

// Points file descriptor 1 at a temporary file for the life of the object
// (dup/dup2), so that what the site runs print can be read back. The file
// has no name: nothing is left behind, even by a test that crashes.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  // What was written so far, stdio's buffer included.
  std::string Text() const;

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// Points the standard log at a temporary file (without a name, as above)
// for the life of the object, with the header flags of the service's log
// file (date, time, file and line).
class CapturedStdLog {
 public:
  CapturedStdLog();
  ~CapturedStdLog();
  CapturedStdLog(const CapturedStdLog&) = delete;
  CapturedStdLog& operator=(const CapturedStdLog&) = delete;
  std::string Text() const { return ReadWholeFd(fd_); }

 private:
  int fd_ = -1;
  int saved_flags_ = 0;
};

// Pins the process's time zone to `zone` (TZ and tzset) for the life of the
// object.
class PinnedTimeZone {
 public:
  explicit PinnedTimeZone(const char* zone);
  ~PinnedTimeZone();
  PinnedTimeZone(const PinnedTimeZone&) = delete;
  PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace websrv::testing
