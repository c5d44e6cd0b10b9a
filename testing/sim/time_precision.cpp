// The precision of the stations' time columns: see time_precision.h.
#include "testing/sim/time_precision.h"

#include <cstddef>
#include <cstdio>

#include "utils/utils_time.h"
#include "websrv/schedule/unix_time.h"

namespace websrv::sim {

std::string TimePrecision::Text(const std::string& station, std::int64_t t) const {
  std::string text = LocalDateTimeText(t);
  const int p = Of(station);
  if (p == 0) return text;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06d", Nanos(station, t) / 1000);
  return text + std::string(frac, static_cast<size_t>(p) + 1);
}

std::optional<std::pair<std::int64_t, std::int32_t>> QueryBound(std::string_view text) {
  const ZonedTime zero = ZeroTime();
  if (text.size() < 19) return std::nullopt;
  const ZonedTime t = TryStrToTime(text.substr(0, 19), LocalZone(), zero);
  if (t == zero) return std::nullopt;
  std::int32_t nanos = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() > 26 || text.size() == 20) return std::nullopt;
    std::int32_t scale = 100'000'000;
    for (size_t i = 20; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      nanos += (text[i] - '0') * scale;
    }
  }
  return std::pair{t.seconds, nanos};
}

}  // namespace websrv::sim
