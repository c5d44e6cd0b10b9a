// Time values and the reading of date-and-time texts. Calendar arithmetic is
// done here on 64-bit day counts (proleptic Gregorian calendar) so that any
// second count converts without overflow; date/tz is asked only for offsets.
#include "utils/utils_time.h"

#include <date/tz.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

namespace websrv {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Zone lookups are limited to years -9999..9999: far outside, the offset of
// the nearest end serves, and date/tz never sees a count it might overflow.
const std::int64_t kLookupMin = DaysFromCivil(-9999, 1, 1) * kSecondsPerDay;
const std::int64_t kLookupMax = DaysFromCivil(9999, 12, 31) * kSecondsPerDay;

std::int64_t ClampForLookup(std::int64_t s) { return s < kLookupMin ? kLookupMin : s > kLookupMax ? kLookupMax : s; }

// The UTC offset for wall-clock `local` seconds in `zone`. A wall-clock time
// in a daylight-saving gap takes the offset in force before the gap (02:30 in
// a gap from 02:00 to 03:00 is read as 03:30 of the later offset); in an
// overlap it takes the offset before the change, the earlier instant. Both
// come from one rule: the offset that was in force before the transition,
// which keeps the result monotonic in the wall-clock time outside the gap.
std::int64_t OffsetForLocal(std::int64_t local, const date::time_zone* zone) {
  if (zone == nullptr) return 0;
  try {
    auto info = zone->get_info(date::local_seconds{std::chrono::seconds{ClampForLookup(local)}});
    return info.first.offset.count();
  } catch (...) {
    return 0;
  }
}

// Reads one of the date-and-time forms. Pattern letters:
//   Y four-digit year, M two-digit month, D two-digit day, h one- or
//   two-digit hour, m two-digit minute, s two-digit second, _ a run of
//   spaces, F an optional fraction of any length, G a fraction of one to nine
//   digits; any other character stands for itself.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

class FormReader {
 public:
  explicit FormReader(std::string_view text) : s_(text) {}

  bool Read(std::string_view pattern, Fields& f) {
    i_ = 0;
    f = Fields{};
    for (char p : pattern) {
      bool ok = true;
      switch (p) {
        case 'Y': ok = Fixed(4, f.year); break;
        case 'M': ok = Fixed(2, f.month); break;
        case 'D': ok = Fixed(2, f.day); break;
        case 'h': ok = Hour(f.hour); break;
        case 'm': ok = Fixed(2, f.minute); break;
        case 's': ok = Fixed(2, f.second); break;
        case '_': ok = Spaces(); break;
        case 'F': Fraction(SIZE_MAX, false, f.nanos); break;
        case 'G': ok = Fraction(9, true, f.nanos); break;
        default: ok = i_ < s_.size() && s_[i_++] == p; break;
      }
      if (!ok) return false;
    }
    return i_ == s_.size();
  }

 private:
  bool IsDigit(size_t at) const { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; }

  bool Fixed(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!IsDigit(i_)) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }

  // Two digits when two are there, else one.
  bool Hour(int& out) {
    if (!IsDigit(i_)) return false;
    out = s_[i_++] - '0';
    if (IsDigit(i_)) out = out * 10 + (s_[i_++] - '0');
    return true;
  }

  bool Spaces() {
    if (i_ >= s_.size() || s_[i_] != ' ') return false;
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    return true;
  }

  // A "." or "," followed by digits; the first nine give nanoseconds, the
  // rest are consumed. More than `max_digits` digits, or none when
  // `required`, fail.
  bool Fraction(size_t max_digits, bool required, std::int32_t& nanos) {
    if (i_ >= s_.size() || (s_[i_] != '.' && s_[i_] != ',') || !IsDigit(i_ + 1)) return !required;
    ++i_;
    size_t digits = 0;
    std::int32_t value = 0;
    while (IsDigit(i_)) {
      if (digits < 9) value = value * 10 + (s_[i_] - '0');
      ++digits;
      ++i_;
    }
    if (digits > max_digits) return false;
    for (size_t k = digits; k < 9; ++k) value *= 10;
    nanos = value;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::string_view kForms[] = {
    "Y-M-D_h:m:sF",   // 2021-03-04 05:06:07
    "Y-M-D_h:m:sG",   // 2021-03-04 05:06:07.123
    "Y/M/D_h:m:sF",   // 2021/03/04 05:06:07
    "Y-M-D/h:m:sF",   // 2021-03-04/05:06:07
    "Y-M-DTh:m:sFZ",  // 2021-03-04T05:06:07Z
    "YMDhmsF",        // 20210304050607
    "Y/M/D",          // 2021/03/04
    "Y-M-D",          // 2021-03-04
    "YMD",            // 20210304
};

bool InRange(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 &&
         static_cast<unsigned>(f.day) <= DaysInMonth(f.year, static_cast<unsigned>(f.month)) && f.hour <= 23 &&
         f.minute <= 59 && f.second <= 59;
}

const date::time_zone* UtcZone() {
  static const date::time_zone* utc = [] {
    const date::time_zone* z = FindZone("UTC");
    return z != nullptr ? z : FindZone("Etc/UTC");
  }();
  return utc;
}

// The zone that TZ names, as glibc reads it: a leading ":" is dropped, an
// absolute path inside a zoneinfo tree names the zone below it, and an empty
// or unknown name is UTC.
const date::time_zone* ZoneFromTz(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  if (tz.empty()) return UtcZone();
  std::string name(tz);
  if (name.front() == '/') {
    constexpr std::string_view kTree = "/zoneinfo/";
    size_t at = name.rfind(kTree);
    if (at == std::string::npos) {
      // A link such as /etc/localtime points into the tree.
      char resolved[PATH_MAX];
      if (::realpath(name.c_str(), resolved) == nullptr) return UtcZone();
      name = resolved;
      at = name.rfind(kTree);
      if (at == std::string::npos) return UtcZone();
    }
    name.erase(0, at + kTree.size());
  }
  const date::time_zone* z = FindZone(name);
  return z != nullptr ? z : UtcZone();
}

const date::time_zone* SystemZone() {
  try {
    return date::current_zone();
  } catch (...) {
    return UtcZone();
  }
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  char buf[32];
  int n = v < 0 ? std::snprintf(buf, sizeof buf, "-%0*lld", width, -static_cast<long long>(v))
                : std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

ZonedTime ZeroTime() { return ZonedTime{DaysFromCivil(1, 1, 1) * kSecondsPerDay, 0, nullptr}; }

std::int64_t UnixMillisWrapping(const ZonedTime& t) {
  // Unsigned arithmetic wraps without undefined behaviour; the conversion
  // back to signed is modular.
  const std::uint64_t ns = static_cast<std::uint64_t>(t.seconds) * 1000000000u + static_cast<std::uint64_t>(t.nanos);
  return static_cast<std::int64_t>(ns) / 1000000;
}

const date::time_zone* LocalZone() {
  static std::mutex mu;
  static std::map<std::string, const date::time_zone*> cache;  // guarded by mu; key "" = TZ unset
  const char* tz = std::getenv("TZ");
  std::string key = tz == nullptr ? std::string() : "=" + std::string(tz);
  std::scoped_lock lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const date::time_zone* z = tz == nullptr ? SystemZone() : ZoneFromTz(tz);
  cache.emplace(std::move(key), z);
  return z;
}

const date::time_zone* FindZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

ZoneShift ZoneAt(std::int64_t seconds, const date::time_zone* zone) {
  ZoneShift shift;
  if (zone == nullptr) return shift;
  try {
    auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{ClampForLookup(seconds)}});
    shift.offset = static_cast<std::int32_t>(info.offset.count());
    shift.abbrev = info.abbrev;
  } catch (...) {
    shift = ZoneShift{};
  }
  return shift;
}

std::string FormatDateTime(std::int64_t seconds, const date::time_zone* zone) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(ZoneAt(seconds, zone).offset), &local)) {
    local = seconds;
  }
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t sod = local % kSecondsPerDay;
  if (sod < 0) sod += kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(19);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += ' ';
  AppendPadded(out, sod / 3600, 2);
  out += ':';
  AppendPadded(out, sod / 60 % 60, 2);
  out += ':';
  AppendPadded(out, sod % 60, 2);
  return out;
}

ZonedTime TryStrToTime(std::string_view text, const date::time_zone* zone, const ZonedTime& def) {
  if (text.empty()) return def;
  FormReader reader(text);
  Fields f;
  for (std::string_view form : kForms) {
    // A field out of range fails the form like a wrong character does.
    if (!reader.Read(form, f) || !InRange(f)) continue;
    const std::int64_t local =
        DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * kSecondsPerDay +
        f.hour * 3600 + f.minute * 60 + f.second;
    return ZonedTime{local - OffsetForLocal(local, zone), f.nanos, zone};
  }
  return def;
}

}  // namespace websrv
