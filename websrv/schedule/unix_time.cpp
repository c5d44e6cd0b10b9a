// Local texts of Unix seconds.
#include "websrv/schedule/unix_time.h"

#include "utils/utils_time.h"

namespace websrv {

std::string LocalDateTimeText(std::int64_t unix_seconds) {
  // The process's one local zone, as the rows and the schedule read it.
  return FormatDateTime(unix_seconds, LocalZone());
}

std::string ShortLocalTime(std::int64_t unix_seconds, std::int64_t today) {
  const std::string text = LocalDateTimeText(unix_seconds);  // YYYY-MM-DD hh:mm:ss
  const bool same_day = text.substr(0, 10) == LocalDateTimeText(today).substr(0, 10);
  return same_day ? text.substr(11, 5) : text.substr(0, 16);
}

}  // namespace websrv
