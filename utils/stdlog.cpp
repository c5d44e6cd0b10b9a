// The standard log. One mutex serialises the writes so that each entry
// reaches the destination whole; the header (and an entry's copy for the
// journal) is built before the lock is taken so that slow time-zone work
// never holds up other writers.
#include "utils/stdlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "utils/utf8.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"

namespace websrv::stdlog {
namespace {

class StdLog {
 public:
  void SetOutput(int fd) { Replace(fd, /*owned=*/false, {}); }
  void SetOutputFile(int fd, std::string path) { Replace(fd, /*owned=*/true, std::move(path)); }

  std::expected<void, Error> ReopenOutputFile() {
    std::string path;
    std::uint64_t generation = 0;
    {
      std::scoped_lock lock(mu_);
      if (!owned_) return std::unexpected(Error{"the log writes to no file of its own"});
      path = path_;
      generation = generation_;
    }
    // Opened outside the lock: a slow file system holds up no writer.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      return std::unexpected(
          Error{"cannot reopen the log file \"" + path + "\": " + std::strerror(err), ErrorKind::kIO});
    }
    int old = -1;
    {
      std::scoped_lock lock(mu_);
      if (generation != generation_) {
        // The output was replaced meanwhile: that one stays.
        ::close(fd);
        return {};
      }
      old = fd_;
      fd_ = fd;
      ++generation_;
    }
    // No writer holds the old file any more: each writes under the lock.
    ::close(old);
    return {};
  }

  void SetFlags(int flags) {
    std::scoped_lock lock(mu_);
    flags_ = flags;
  }
  int Flags() {
    std::scoped_lock lock(mu_);
    return flags_;
  }

  void SetJournal(int fd) {
    std::scoped_lock lock(mu_);
    journal_fd_ = fd;
    journaling_.store(fd >= 0, std::memory_order_relaxed);
  }
  // Whether entries are copied to a journal; a hint for the writers, who
  // make the copy's text only then.
  bool Journaling() const { return journaling_.load(std::memory_order_relaxed); }

  // One entry at a time, so entries of concurrent threads never mix; its
  // copy for the journal (`journal_line`, empty: none) right after it.
  void Write(std::span<const std::string_view> parts, std::string_view journal_line = {}) {
    std::scoped_lock lock(mu_);
    WriteAll(fd_, parts);
    if (!journal_line.empty() && journal_fd_ >= 0 && journal_fd_ != fd_) WriteAll(journal_fd_, {journal_line});
  }
  void WriteWithFile(std::span<const std::string_view> head, int file, std::size_t size) {
    std::scoped_lock lock(mu_);
    WriteAll(fd_, head);
    // A failed write is ignored, as for every entry; the line still ends.
    (void)CopyFileBytes(file, 0, size, fd_);
    WriteAll(fd_, {"\n"});
  }

 private:
  void Replace(int fd, bool owned, std::string path) {
    int old = -1;
    {
      std::scoped_lock lock(mu_);
      if (owned_ && fd_ != fd) old = fd_;
      fd_ = fd;
      owned_ = owned;
      path_ = std::move(path);
      ++generation_;
    }
    if (old >= 0) ::close(old);
  }

  std::mutex mu_;
  int fd_ = 2;                   // guarded by mu_
  bool owned_ = false;           // guarded by mu_; fd_ is a file of path_ that the log closes
  std::string path_;             // guarded by mu_
  std::uint64_t generation_ = 0;  // guarded by mu_; counts the changes of fd_
  int flags_ = kStdFlags;        // guarded by mu_
  int journal_fd_ = -1;          // guarded by mu_; -1: no copies
  std::atomic<bool> journaling_ = false;  // journal_fd_ >= 0, readable without the lock
};

StdLog& Log() {
  static StdLog log;
  return log;
}

void AppendNumber(std::string& out, long value, int width) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

std::string_view ShortFile(const char* file) {
  if (file == nullptr || *file == '\0') return "???";
  std::string_view f(file);
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// The priority of an outcome entry by its kind; none for the other entries,
// which the journal does not get.
std::optional<Priority> KindPriority(std::string_view entry) {
  if (entry.starts_with("mistake:")) return Priority::kErr;
  if (entry.starts_with("run:") || entry.starts_with("service:")) return Priority::kInfo;
  return std::nullopt;
}

// The copy of an outcome entry for the journal, "<3>mistake:...\n"; empty
// when the entry is none or no journal takes copies.
std::string JournalLine(std::span<const std::string_view> parts, std::optional<Priority> given) {
  if (!Log().Journaling()) return {};
  // The kind from the entry's first bytes, so that a large entry of another
  // kind (a batch text) is never copied here.
  std::string head;
  for (std::string_view part : parts) {
    if (head.size() >= 8) break;
    head += part.substr(0, 8 - head.size());
  }
  const std::optional<Priority> kind = KindPriority(head);
  if (!kind) return {};
  std::string entry;
  for (std::string_view part : parts) entry += part;
  while (!entry.empty() && entry.back() == '\n') entry.pop_back();
  return "<" + std::to_string(static_cast<int>(given.value_or(*kind))) + ">" + Escape(entry) + "\n";
}

void Emit(std::span<const std::string_view> parts, std::optional<Priority> given, const std::source_location& where) {
  const std::string header = Header(Flags(), where);
  const std::string journal_line = JournalLine(parts, given);
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 2);
  all.push_back(header);
  std::string_view last;
  for (std::string_view part : parts) {
    all.push_back(part);
    if (!part.empty()) last = part;
  }
  if (last.empty() || last.back() != '\n') all.push_back("\n");
  Log().Write(all, journal_line);
}

}  // namespace

void SetOutput(int fd) { Log().SetOutput(fd); }
void SetJournal(int fd) { Log().SetJournal(fd); }

bool JournalStreamNames(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Two runs of decimal digits and nothing else: from_chars alone would take
  // a sign or stop before trailing text.
  auto number = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  std::uint64_t device = 0, inode = 0;
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}
void SetOutputFile(int fd, std::string path) { Log().SetOutputFile(fd, std::move(path)); }
std::expected<void, Error> ReopenOutputFile() { return Log().ReopenOutputFile(); }
void SetFlags(int flags) { Log().SetFlags(flags); }
int Flags() { return Log().Flags(); }

std::string HeaderAt(int flags, std::int64_t unix_seconds, const std::source_location& where) {
  std::string out;
  if (flags & (kDate | kTime)) {
    // The process's local zone, as the query window and the schedule use it.
    const CivilTime t = CivilAt(unix_seconds, LocalZone());
    if (flags & kDate) {
      AppendNumber(out, static_cast<long>(t.year), 4);
      out += '/';
      AppendNumber(out, t.month, 2);
      out += '/';
      AppendNumber(out, t.day, 2);
      out += ' ';
    }
    if (flags & kTime) {
      AppendNumber(out, t.hour, 2);
      out += ':';
      AppendNumber(out, t.minute, 2);
      out += ':';
      AppendNumber(out, t.second, 2);
      out += ' ';
    }
  }
  if (flags & kShortFile) {
    out += ShortFile(where.file_name());
    out += ':';
    AppendNumber(out, static_cast<long>(where.line()), 1);
    out += ": ";
  }
  return out;
}

std::string Header(int flags, const std::source_location& where) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return HeaderAt(flags, secs, where);
}

void Output(std::string_view message, std::source_location where) {
  Emit(std::span<const std::string_view>(&message, 1), std::nullopt, where);
}

void OutputAt(Priority priority, std::string_view message, std::source_location where) {
  Emit(std::span<const std::string_view>(&message, 1), priority, where);
}

void OutputParts(std::initializer_list<std::string_view> parts, std::source_location where) {
  Emit(std::span<const std::string_view>(parts.begin(), parts.size()), std::nullopt, where);
}

void OutputFile(std::string_view message, int fd, std::size_t size, std::source_location where) {
  const std::string header = Header(Flags(), where);
  const std::string_view head[] = {header, message};
  Log().WriteWithFile(head, fd, size);
}

}  // namespace websrv::stdlog
