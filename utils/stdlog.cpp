// The standard log. One mutex serialises the writes so that each entry
// reaches the destination whole; the header is built before the lock is
// taken so that slow time-zone work never holds up other writers.
#include "utils/stdlog.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

#include "utils/utils_file.h"
#include "utils/utils_time.h"

namespace websrv::stdlog {
namespace {

class StdLog {
 public:
  void SetOutput(int fd) {
    std::scoped_lock lock(mu_);
    fd_ = fd;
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

 private:
  std::mutex mu_;
  int fd_ = 2;              // guarded by mu_
  int flags_ = kStdFlags;   // guarded by mu_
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

std::string Escape(std::string_view text) {
  auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  size_t at = 0;
  while (at < text.size() && !is_control(text[at])) ++at;
  if (at == text.size()) return std::string(text);
  std::string out(text.substr(0, at));
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (!is_control(c)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(c);
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace websrv::stdlog
