// Local texts of Unix seconds.
#include "websrv/schedule/unix_time.h"

#include <cstdio>

#include "utils/utils_time.h"

namespace websrv {

std::string LocalDateTimeText(std::int64_t unix_seconds) {
  // The process's one local zone, as the rows and the schedule read it.
  return FormatDateTime(unix_seconds, LocalZone());
}

std::string LocalRfc3339Text(std::int64_t unix_seconds) {
  const TimeZone zone = LocalZone();
  std::string text = FormatDateTime(unix_seconds, zone);
  text[10] = 'T';
  const std::int32_t offset = ZoneAt(unix_seconds, zone).offset;
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text + buf;
}

std::string ShortLocalTime(std::int64_t unix_seconds, std::int64_t today) {
  const std::string text = LocalDateTimeText(unix_seconds);  // YYYY-MM-DD hh:mm:ss
  const bool same_day = text.substr(0, 10) == LocalDateTimeText(today).substr(0, 10);
  return same_day ? text.substr(11, 5) : text.substr(0, 16);
}

}  // namespace websrv
