// The standard log. One mutex serialises the writes so that each entry
// reaches the destination whole; the header is built before the lock is
// taken so that slow time-zone work never holds up other writers.
#include "utils/stdlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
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

  // One entry at a time, so entries of concurrent threads never mix.
  void Write(std::span<const std::string_view> parts) {
    std::scoped_lock lock(mu_);
    WriteAll(fd_, parts);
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

}  // namespace

void SetOutput(int fd) { Log().SetOutput(fd); }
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

void Output(std::string_view message, std::source_location where) { OutputParts({message}, where); }

void OutputParts(std::initializer_list<std::string_view> parts, std::source_location where) {
  const std::string header = Header(Flags(), where);
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 2);
  all.push_back(header);
  std::string_view last;
  for (std::string_view part : parts) {
    all.push_back(part);
    if (!part.empty()) last = part;
  }
  if (last.empty() || last.back() != '\n') all.push_back("\n");
  Log().Write(all);
}

void OutputFile(std::string_view message, int fd, std::size_t size, std::source_location where) {
  const std::string header = Header(Flags(), where);
  const std::string_view head[] = {header, message};
  Log().WriteWithFile(head, fd, size);
}

namespace {

// The length of the character at s[i] that Escape writes as an escape, with
// its code point in *code; 0 for a character kept as it is. C1 controls are
// C2 80 to C2 9F in UTF-8, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; each
// is a whole sequence, so no byte of another character is taken with it.
size_t EscapedAt(std::string_view s, size_t i, unsigned* code) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x20 || c == 0x7F) {
    *code = c;
    return 1;
  }
  if (c == 0xC2 && i + 1 < s.size() && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) {
    *code = b(i + 1);
    return 2;
  }
  if (c == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
    *code = 0x2000u + 0x28u + (b(i + 2) - 0xA8u);
    return 3;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned code) {
  if (code == '\n') {
    out += "\\n";
  } else if (code == '\r') {
    out += "\\r";
  } else if (code == '\t') {
    out += "\\t";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  }
}

// One character of a text as Escape writes it: the bytes it takes in the
// text and in the escaped text, and its code when it is escaped.
struct ShownChar {
  size_t in = 1, out = 1;
  bool escaped = false;
  unsigned code = 0;
};

ShownChar CharAt(std::string_view s, size_t i) {
  ShownChar c;
  if (const size_t n = EscapedAt(s, i, &c.code); n != 0) {
    c.in = n;
    c.out = c.code == '\n' || c.code == '\r' || c.code == '\t' ? 2 : 6;
    c.escaped = true;
  } else if (const size_t len = Utf8SequenceAt(s, i); len != 0) {
    c.in = c.out = len;
  }
  return c;
}

}  // namespace

std::string Escape(std::string_view text) {
  unsigned code = 0;
  size_t at = 0;
  while (at < text.size() && EscapedAt(text, at, &code) == 0) ++at;
  if (at == text.size()) return std::string(text);
  std::string out(text.substr(0, at));
  while (at < text.size()) {
    const size_t n = EscapedAt(text, at, &code);
    if (n == 0) {
      out += text[at++];
      continue;
    }
    at += n;
    AppendEscape(out, code);
  }
  return out;
}

std::string EscapeCapped(std::string_view text, std::size_t max_bytes) {
  // Character by character: each is kept whole (a UTF-8 sequence, a byte
  // that starts none, an escape), or the cut comes before it.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const ShownChar c = CharAt(text, at);
    if (out.size() + c.out > max_bytes) break;
    if (c.escaped) {
      AppendEscape(out, c.code);
    } else {
      out.append(text.substr(at, c.in));
    }
    at += c.in;
  }
  if (at == text.size()) return out;
  // What is left out is counted as it would have been written.
  size_t left = 0;
  while (at < text.size()) {
    const ShownChar c = CharAt(text, at);
    left += c.out;
    at += c.in;
  }
  return out + "… (" + std::to_string(left) + (left == 1 ? " byte more)" : " bytes more)");
}

}  // namespace websrv::stdlog
