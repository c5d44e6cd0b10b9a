// The leveled logger of the library parts. Each call writes one standard-log
// entry: the source tag of the calling statement "[file:0057]", the level tag
// ("[debug]", "[info]", "[warn]", "[err]") and the printf-style message, with
// nothing between them. There is no level threshold.
//
// Usage:  AppLogger().Infof("加载数据源:%d,配置文件[%s]", count, path);
// %s takes a text (std::string, std::string_view, const char*), %d an integer,
// %% a percent sign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace websrv {

// A format text together with the position of the statement that logs it.
// Converting from a string literal at the call site captures that position.
struct LogFormat {
  LogFormat(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  LogFormat(std::string_view text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// One value for a format: a text or an integer.
class LogArg {
 public:
  LogArg(std::string_view v) : v_(v) {}
  LogArg(const std::string& v) : v_(std::string_view(v)) {}
  LogArg(const char* v) : v_(std::string_view(v ? v : "")) {}
  LogArg(int v) : v_(static_cast<std::int64_t>(v)) {}
  LogArg(long v) : v_(static_cast<std::int64_t>(v)) {}
  LogArg(long long v) : v_(static_cast<std::int64_t>(v)) {}
  LogArg(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  LogArg(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  LogArg(unsigned long long v) : v_(static_cast<std::int64_t>(v)) {}
  const std::variant<std::string_view, std::int64_t>& value() const { return v_; }

 private:
  std::variant<std::string_view, std::int64_t> v_;
};

enum class LogLevel { kDebug, kInfo, kWarn, kErr };

class ILogger {
 public:
  virtual ~ILogger() = default;
  template <class... A>
  void Debugf(LogFormat format, const A&... args) { Write(LogLevel::kDebug, format, {LogArg(args)...}); }
  template <class... A>
  void Errf(LogFormat format, const A&... args) { Write(LogLevel::kErr, format, {LogArg(args)...}); }
  template <class... A>
  void Infof(LogFormat format, const A&... args) { Write(LogLevel::kInfo, format, {LogArg(args)...}); }
  template <class... A>
  void Warnf(LogFormat format, const A&... args) { Write(LogLevel::kWarn, format, {LogArg(args)...}); }

  // Formats and writes one entry.
  virtual void Write(LogLevel level, const LogFormat& format, std::initializer_list<LogArg> args) = 0;
};

// Hands every entry to the standard log.
class DefaultLogger : public ILogger {
 public:
  void Write(LogLevel level, const LogFormat& format, std::initializer_list<LogArg> args) override;
};

// The process-wide logger; a DefaultLogger, ready before main runs.
ILogger& AppLogger();

// "[%s:%.4d]" of a source position, the file reduced to its last "/"-element;
// empty when `file` is null (position unknown).
std::string SourceTag(const char* file, unsigned line);

// Expands a printf-style format with %s, %d and %%.
std::string FormatLog(std::string_view format, std::initializer_list<LogArg> args);

}  // namespace websrv
