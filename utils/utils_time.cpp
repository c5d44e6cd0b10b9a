// Time values, time zones and the reading of date-and-time texts. Calendar
// arithmetic is done here on 64-bit day counts (proleptic Gregorian calendar)
// so that any second count converts without overflow; the zones are asked
// only for offsets.
#include "utils/utils_time.h"

#include <date/date.h>
#include <date/tz.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "utils/escape.h"

// date/ptz.h's time_zone::name() names hh_mm_ss with both namespace date and
// std::chrono in view, which C++20 makes ambiguous; a declaration in
// namespace Posix is found before either. ptz.h also defines a function
// without `inline`, so no other file of the program may include it.
namespace Posix {
template <class Duration>
using hh_mm_ss = date::hh_mm_ss<Duration>;
}  // namespace Posix
#include <date/ptz.h>

namespace websrv {

// The data of a zone made from a POSIX TZ rule.
class PosixTimeZone {
 public:
  PosixTimeZone(Posix::time_zone rule, std::string name) : rule_(std::move(rule)), name_(std::move(name)) {}
  const Posix::time_zone& rule() const { return rule_; }
  const std::string& name() const { return name_; }

 private:
  Posix::time_zone rule_;
  std::string name_;
};

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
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
constexpr std::int64_t kLookupMin = DaysFromCivil(-9999, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLookupMax = DaysFromCivil(9999, 12, 31) * kSecondsPerDay;

std::int64_t ClampForLookup(std::int64_t s) { return s < kLookupMin ? kLookupMin : s > kLookupMax ? kLookupMax : s; }

// The UTC offset for wall-clock `local` seconds in `zone`. A wall-clock time
// in a daylight-saving gap takes the offset in force before the gap (02:30 in
// a gap from 02:00 to 03:00 is read as 03:30 of the later offset); in an
// overlap it takes the offset before the change, the earlier instant. Both
// come from one rule: the offset that was in force before the transition,
// which keeps the result monotonic in the wall-clock time outside the gap.
std::int64_t OffsetForLocal(std::int64_t local, TimeZone zone, ZoneOffsetCache* cache) {
  const LocalSeconds at{std::chrono::seconds{local}};
  if (cache != nullptr) return cache->OffsetFor(zone, at).count();
  return zone.Info(at).first.offset.count();
}

date::sys_info UtcInfo() {
  date::sys_info info;
  info.begin = date::sys_days{date::year::min() / date::January / 1};
  info.end = date::sys_days{date::year::max() / date::December / 31};
  info.offset = std::chrono::seconds{0};
  info.save = std::chrono::minutes{0};
  info.abbrev = "UTC";
  return info;
}

// The fields of a date-and-time text.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

// The readers of the pattern letters (see Letter below). Each reads from `s`
// at `i`, moves `i` past what it read (never past the end) and gives false
// when the text does not fit.

bool IsDigitAt(std::string_view s, std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }

template <int N>
[[gnu::always_inline]] inline bool Fixed(std::string_view s, std::size_t& i, int& out) {
  if (s.size() - i < N) return false;
  int value = 0;
  for (int k = 0; k < N; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += N;
  out = value;
  return true;
}

// Two digits when two are there, else one.
bool Hour(std::string_view s, std::size_t& i, int& out) {
  if (!IsDigitAt(s, i)) return false;
  out = s[i++] - '0';
  if (IsDigitAt(s, i)) out = out * 10 + (s[i++] - '0');
  return true;
}

bool Spaces(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != ' ') return false;
  while (i < s.size() && s[i] == ' ') ++i;
  return true;
}

// A "." (or a "," when `comma`) followed by digits; the first nine give
// nanoseconds, the rest are consumed. More than `max_digits` digits, or none
// when `required`, fail.
bool Fraction(std::string_view s, std::size_t& i, size_t max_digits, bool required, bool comma, std::int32_t& nanos) {
  if (i >= s.size() || (s[i] != '.' && !(comma && s[i] == ',')) || !IsDigitAt(s, i + 1)) return !required;
  ++i;
  size_t digits = 0;
  std::int32_t value = 0;
  while (IsDigitAt(s, i)) {
    if (digits < 9) value = value * 10 + (s[i] - '0');
    ++digits;
    ++i;
  }
  if (digits > max_digits) return false;
  for (size_t k = digits; k < 9; ++k) value *= 10;
  nanos = value;
  return true;
}

// One letter of a form's pattern:
//   Y four-digit year, M two-digit month, D two-digit day, h one- or
//   two-digit hour, H two-digit hour, m two-digit minute, s two-digit second,
//   _ a run of spaces, F an optional fraction of any length, G a fraction of
//   one to nine digits (both after "." or ","), f an optional fraction of one
//   to nine digits after "."; any other character stands for itself.
template <char P>
[[gnu::always_inline]] inline bool Letter(std::string_view s, std::size_t& i, Fields& f) {
  if constexpr (P == 'Y') return Fixed<4>(s, i, f.year);
  else if constexpr (P == 'M') return Fixed<2>(s, i, f.month);
  else if constexpr (P == 'D') return Fixed<2>(s, i, f.day);
  else if constexpr (P == 'h') return Hour(s, i, f.hour);
  else if constexpr (P == 'H') return Fixed<2>(s, i, f.hour);
  else if constexpr (P == 'm') return Fixed<2>(s, i, f.minute);
  else if constexpr (P == 's') return Fixed<2>(s, i, f.second);
  else if constexpr (P == '_') return Spaces(s, i);
  else if constexpr (P == 'F') return Fraction(s, i, SIZE_MAX, false, true, f.nanos);  // never fails
  else if constexpr (P == 'G') return Fraction(s, i, 9, true, true, f.nanos);
  else if constexpr (P == 'f') return Fraction(s, i, 9, false, false, f.nanos);
  else return i < s.size() && s[i++] == P;
}

// A form's pattern as a template argument: each form is read by code made
// for it, with no pattern letter looked at while reading (the database layer
// reads a time text per row).
template <std::size_t N>
struct Pattern {
  constexpr Pattern(const char (&text)[N]) { std::copy_n(text, N, letters); }
  static constexpr std::size_t size() { return N - 1; }
  char letters[N] = {};
};

// Reads the whole of `s` as the form `P` into `f`.
template <Pattern P>
bool ReadForm(std::string_view s, Fields& f) {
  f = Fields{};
  std::size_t i = 0;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (Letter<P.letters[I]>(s, i, f) && ...);
  }(std::make_index_sequence<P.size()>{});
  return ok && i == s.size();
}

using Form = bool (*)(std::string_view, Fields&);

constexpr Form kForms[] = {
    &ReadForm<"Y-M-D_h:m:sF">,   // 2021-03-04 05:06:07
    &ReadForm<"Y-M-D_h:m:sG">,   // 2021-03-04 05:06:07.123
    &ReadForm<"Y/M/D_h:m:sF">,   // 2021/03/04 05:06:07
    &ReadForm<"Y-M-D/h:m:sF">,   // 2021-03-04/05:06:07
    &ReadForm<"Y-M-DTh:m:sFZ">,  // 2021-03-04T05:06:07Z
    &ReadForm<"YMDhmsF">,        // 20210304050607
    &ReadForm<"Y/M/D">,          // 2021/03/04
    &ReadForm<"Y-M-D">,          // 2021-03-04
    &ReadForm<"YMD">,            // 20210304
};

// The texts of MySQL's DATE, DATETIME and TIMESTAMP columns, the longer
// first: a result's time column is mostly DATETIME.
constexpr Form kSqlColumnForms[] = {
    &ReadForm<"Y-M-D H:m:sf">,  // 2021-03-04 05:06:07, 2021-03-04 05:06:07.250
    &ReadForm<"Y-M-D">,         // 2021-03-04
};

bool InRange(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 &&
         static_cast<unsigned>(f.day) <= DaysInMonth(f.year, static_cast<unsigned>(f.month)) && f.hour <= 23 &&
         f.minute <= 59 && f.second <= 59;
}

bool AllZero(const Fields& f) {
  return f.year == 0 && f.month == 0 && f.day == 0 && f.hour == 0 && f.minute == 0 && f.second == 0 && f.nanos == 0;
}

// Wall-clock seconds since 1970-01-01 of the fields. A month, day, hour,
// minute or second out of range carries over into the next unit.
std::int64_t LocalOfFields(const Fields& f) {
  // date's 32-bit calendar arithmetic, cheaper than DaysFromCivil's, covers
  // the four-digit years of the forms.
  const date::year_month ym = date::year{f.year} / date::January + date::months{f.month - 1};
  const date::local_days day = date::local_days(ym / 1) + date::days{f.day - 1};
  return std::int64_t{day.time_since_epoch().count()} * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
}

TimeZone UtcZone() {
  static const TimeZone utc = [] {
    const date::time_zone* z = FindZone("UTC");
    return TimeZone(z != nullptr ? z : FindZone("Etc/UTC"));
  }();
  return utc;
}

// The rule that a file of the tz format ("TZif", version 2 or later) ends
// with, for the times after its last transition: the text between the last
// two line ends.
std::optional<TimeZone> RuleOfZoneFile(const std::string& path) {
  constexpr std::streamsize kMaxBytes = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(kMaxBytes) + 1, '\0');
  in.read(data.data(), kMaxBytes + 1);
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > static_cast<size_t>(kMaxBytes) || data.size() < 6 || data.compare(0, 4, "TZif") != 0 ||
      data[4] < '2' || data.back() != '\n') {
    return std::nullopt;
  }
  const size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return TimeZone::FromPosixRule(std::string_view(data).substr(start + 1, data.size() - start - 2));
}

// The zone named by the part of `path` below a zoneinfo tree.
std::optional<TimeZone> ZoneBelowTree(std::string_view path) {
  constexpr std::string_view kTree = "/zoneinfo/";
  const size_t at = path.rfind(kTree);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kTree.size());
  // posix/ holds the same zones as the tree itself.
  if (name.starts_with("posix/")) name.remove_prefix(6);
  if (const date::time_zone* z = FindZone(name)) return z;
  return std::nullopt;
}

// The zone of the file at `path`: the zone of its name below a zoneinfo tree
// (also through a link such as /etc/localtime), else the rule that the file
// holds. None when it is no regular file that can be read (a FIFO or a
// terminal would hold up the start), as the C library then has no zone.
std::optional<TimeZone> ZoneOfFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
    return std::nullopt;
  }
  if (auto z = ZoneBelowTree(path)) return z;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    if (auto z = ZoneBelowTree(resolved)) return z;
  }
  return RuleOfZoneFile(path);
}

TimeZone SystemZone() {
  try {
    return date::current_zone();
  } catch (...) {
    // No link into a zoneinfo tree and no /etc/timezone: read the file.
  }
  return ZoneOfFile("/etc/localtime").value_or(UtcZone());
}

// The zone of a TZ value without its leading ":": a zone file (a path, or a
// name in the tz database) first, as glibc tries, then a POSIX rule.
std::optional<TimeZone> ZoneOfTzValue(std::string_view value) {
  if (value.front() == '/') return ZoneOfFile(std::string(value));
  std::string_view name = value;
  if (name.starts_with("posix/")) name.remove_prefix(6);
  if (const date::time_zone* z = FindZone(name)) return z;
  return TimeZone::FromPosixRule(value);
}

// Reads the digits at the front of `text` into `n` (at most three).
bool LeadingNumber(std::string_view& text, unsigned& n) {
  size_t digits = 0;
  n = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
    n = n * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits >= 1 && digits <= 3;
}

// Whether the date of a change ("M3.2.0", "J60", "59", each maybe with
// "/time") lies in range; Posix::time_zone takes any number.
bool ChangeDateInRange(std::string_view change) {
  change = change.substr(0, change.find('/'));
  unsigned a = 0, b = 0, c = 0;
  if (change.starts_with('M')) {
    change.remove_prefix(1);
    if (!LeadingNumber(change, a) || !change.starts_with('.')) return false;
    change.remove_prefix(1);
    if (!LeadingNumber(change, b) || !change.starts_with('.')) return false;
    change.remove_prefix(1);
    return LeadingNumber(change, c) && change.empty() && a >= 1 && a <= 12 && b >= 1 && b <= 5 && c <= 6;
  }
  if (change.starts_with('J')) {
    change.remove_prefix(1);
    return LeadingNumber(change, a) && change.empty() && a >= 1 && a <= 365;
  }
  return LeadingNumber(change, a) && change.empty() && a <= 365;
}

// Whether the offsets of a rule ("CST-8", "<+0530>-5:30", "EST5EDT4", the
// part before the changes) lie within a day: hours to 24, minutes and seconds
// to 59. glibc cuts larger ones down; Posix::time_zone takes them as written.
bool OffsetsInRange(std::string_view text) {
  text = text.substr(0, text.find(','));
  for (int part = 0; part < 2 && !text.empty(); ++part) {
    if (text.front() == '<') {
      const size_t close = text.find('>');
      if (close == std::string_view::npos) return false;
      text.remove_prefix(close + 1);
    } else {
      while (!text.empty() && std::isalpha(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    }
    if (text.empty()) break;  // a daylight-saving name without an offset
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    unsigned v = 0;
    if (!LeadingNumber(text, v) || v > 24) return false;
    for (int k = 0; k < 2 && text.starts_with(':'); ++k) {
      text.remove_prefix(1);
      if (!LeadingNumber(text, v) || v > 59) return false;
    }
  }
  return true;
}

// A POSIX rule as glibc reads it, where Posix::time_zone reads it otherwise:
// a daylight-saving name without rules (also with a lone "," after it) takes
// the US rules, and an offset beyond a day or a date of change out of range
// is no rule.
std::optional<Posix::time_zone> ParsePosixRule(std::string_view text) {
  if (!OffsetsInRange(text)) return std::nullopt;
  auto parse = [](std::string_view t) -> std::optional<Posix::time_zone> {
    const size_t comma = t.find(',');
    if (comma != std::string_view::npos) {
      const std::string_view changes = t.substr(comma + 1);
      const size_t second = changes.find(',');
      if (second == std::string_view::npos || !ChangeDateInRange(changes.substr(0, second)) ||
          !ChangeDateInRange(changes.substr(second + 1))) {
        return std::nullopt;
      }
    }
    try {
      Posix::time_zone zone(t);
      // A rule with changes whose offsets are not whole minutes, or whose
      // daylight-saving time lies behind standard time or more than three
      // hours ahead of it, is not read the same way in both directions
      // (wall clock to instant and back); no zone in use has such a rule as
      // its TZ value, so it is no rule here.
      const date::sys_days from = date::year{2022} / 1 / 1;
      for (int hour = 0; hour < 366 * 24 && t.find(',') != std::string_view::npos; ++hour) {
        const date::sys_info info = zone.get_info(from + std::chrono::hours{hour});
        if (info.offset % std::chrono::minutes{1} != std::chrono::seconds{0} ||
            info.save < std::chrono::minutes{0} || info.save > std::chrono::hours{3}) {
          return std::nullopt;
        }
      }
      return zone;
    } catch (...) {
      return std::nullopt;
    }
  };
  std::string_view base = text;
  if (base.find(',') == base.size() - 1) base.remove_suffix(1);
  if (base.find(',') != std::string_view::npos) return parse(base);
  // Only a rule with a daylight-saving name reads with the rules added.
  if (auto with_rules = parse(std::string(base) + ",M3.2.0,M11.1.0")) return with_rules;
  return parse(base);
}

// The resolved local zones, one per value of TZ.
struct LocalZoneCache {
  std::mutex mu;
  std::optional<ResolvedZone> unset;                          // guarded by mu
  std::map<std::string, ResolvedZone, std::less<>> by_value;  // guarded by mu
};

LocalZoneCache& LocalZones() {
  static LocalZoneCache cache;
  return cache;
}

// The entry for the present TZ. Entries are never removed, and changed only
// by SettleLocalZone before any thread starts, so the reference stays valid.
const ResolvedZone& PresentLocalZone() {
  LocalZoneCache& cache = LocalZones();
  const char* tz = std::getenv("TZ");
  std::scoped_lock lock(cache.mu);
  if (tz == nullptr) {
    if (!cache.unset) cache.unset = ResolveTz(nullptr);
    return *cache.unset;
  }
  auto it = cache.by_value.find(std::string_view(tz));
  if (it == cache.by_value.end()) it = cache.by_value.emplace(tz, ResolveTz(tz)).first;
  return it->second;
}

void AppendPadded(std::string& out, std::int64_t v, int width) {
  // Digits by hand: the state file and every log line write dates.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // The magnitude as unsigned, so that the lowest value has one too.
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  while (end - p < width && p > buf + 1) *--p = '0';
  if (v < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

}  // namespace

ZonedTime ZeroTime() { return ZonedTime{DaysFromCivil(1, 1, 1) * kSecondsPerDay, 0, nullptr}; }

std::int64_t UnixMillisWrapping(const ZonedTime& t) {
  // Unsigned arithmetic wraps without undefined behaviour; the conversion
  // back to signed is modular.
  const std::uint64_t ns = static_cast<std::uint64_t>(t.seconds) * 1000000000u + static_cast<std::uint64_t>(t.nanos);
  return static_cast<std::int64_t>(ns) / 1000000;
}

std::optional<TimeZone> TimeZone::FromPosixRule(std::string_view rule) {
  // Printable ASCII only: the parser classifies bytes with <cctype>.
  if (rule.empty() || rule.size() > 256) return std::nullopt;
  for (char c : rule) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<PosixTimeZone>, std::less<>> made;  // guarded by mu
  std::scoped_lock lock(mu);
  auto it = made.find(rule);
  if (it == made.end()) {
    auto parsed = ParsePosixRule(rule);
    if (!parsed) return std::nullopt;
    it = made.emplace(std::string(rule), std::make_unique<PosixTimeZone>(std::move(*parsed), std::string(rule))).first;
  }
  TimeZone zone;
  zone.posix_ = it->second.get();
  return zone;
}

std::string TimeZone::Name() const {
  if (iana_ != nullptr) return std::string(iana_->name());
  if (posix_ != nullptr) return posix_->name();
  return "UTC";
}

date::sys_info TimeZone::Info(std::chrono::sys_seconds t) const {
  const date::sys_seconds at{std::chrono::seconds{ClampForLookup(t.time_since_epoch().count())}};
  try {
    if (iana_ != nullptr) return iana_->get_info(at);
    if (posix_ != nullptr) return posix_->rule().get_info(at);
  } catch (...) {
    // Zone data that cannot be read: UTC, as for the default zone.
  }
  return UtcInfo();
}

date::local_info TimeZone::Info(LocalSeconds t) const {
  const date::local_seconds at{std::chrono::seconds{ClampForLookup(t.time_since_epoch().count())}};
  try {
    if (iana_ != nullptr) return iana_->get_info(at);
    if (posix_ != nullptr) return posix_->rule().get_info(at);
  } catch (...) {
    // As above.
  }
  return date::local_info{date::local_info::unique, UtcInfo(), {}};
}

const date::time_zone* FindZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

ResolvedZone ResolveTz(const char* tz) {
  if (tz == nullptr) return ResolvedZone{SystemZone(), std::nullopt, true};
  ResolvedZone resolved{UtcZone(), std::string(tz), true};
  std::string_view value = tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty()) return resolved;  // "" and ":" are UTC
  if (auto zone = ZoneOfTzValue(value)) {
    resolved.zone = *zone;
  } else {
    resolved.known = false;
  }
  return resolved;
}

ResolvedZone LocalZoneDetails() { return PresentLocalZone(); }

TimeZone LocalZone() { return PresentLocalZone().zone; }

std::optional<std::string> SettleLocalZone() {
  const ResolvedZone local = LocalZoneDetails();
  if (local.known) return std::nullopt;
  // glibc would use UTC for most such values but reads some ("CST-8x") as
  // far as they go; "UTC0" is UTC for it whatever its files hold. The new
  // value keeps the zone and source of the old one.
  constexpr const char* kUtcRule = "UTC0";
  {
    LocalZoneCache& cache = LocalZones();
    std::scoped_lock lock(cache.mu);
    cache.by_value.insert_or_assign(kUtcRule, local);
  }
  ::setenv("TZ", kUtcRule, 1);
  ::tzset();
  return "TZ=\"" + stdlog::Escape(local.tz.value_or("")) + "\" names no time zone; using " + local.zone.Name();
}

ZoneShift ZoneAt(std::int64_t seconds, TimeZone zone) {
  const date::sys_info info = zone.Info(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  return ZoneShift{static_cast<std::int32_t>(info.offset.count()), info.abbrev};
}

CivilTime CivilAt(std::int64_t seconds, TimeZone zone) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(ZoneAt(seconds, zone).offset), &local)) {
    local = seconds;
  }
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t sod = local % kSecondsPerDay;
  if (sod < 0) sod += kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  return CivilTime{c.year,
                   static_cast<int>(c.month),
                   static_cast<int>(c.day),
                   static_cast<int>(sod / 3600),
                   static_cast<int>(sod / 60 % 60),
                   static_cast<int>(sod % 60)};
}

std::string FormatDateTime(std::int64_t seconds, TimeZone zone) {
  const CivilTime c = CivilAt(seconds, zone);
  std::string out;
  out.reserve(19);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += ' ';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  return out;
}

std::chrono::seconds ZoneOffsetCache::OffsetFor(TimeZone zone, LocalSeconds local) {
  if (zone_ == zone && local >= from_ && local < to_) return offset_;
  const date::local_info info = zone.Info(local);  // a gap takes the offset before it
  if (info.result == date::local_info::unique) {
    // A day's margin at each end keeps the local times that a change of
    // offset makes ambiguous or skips out of the span.
    const date::days margin{1};
    zone_ = zone;
    from_ = LocalSeconds((info.first.begin + margin).time_since_epoch() + info.first.offset);
    to_ = LocalSeconds((info.first.end - margin).time_since_epoch() + info.first.offset);
    offset_ = info.first.offset;
  }
  return info.first.offset;
}

std::optional<ZonedTime> ReadTimeText(std::string_view text, TimeZone zone, TimeTextForms forms,
                                      ZoneOffsetCache* cache) {
  const bool sql = forms == TimeTextForms::kSqlColumn;
  const std::span<const Form> patterns = sql ? std::span<const Form>(kSqlColumnForms) : std::span<const Form>(kForms);
  Fields f;
  for (Form form : patterns) {
    if (!form(text, f)) continue;
    if (sql) {
      // The server's zero date stands for no time at all, in any zone.
      if (AllZero(f)) return ZeroTime();
    } else if (!InRange(f)) {
      continue;  // a field out of range fails the form like a wrong character does
    }
    const std::int64_t local = LocalOfFields(f);
    return ZonedTime{local - OffsetForLocal(local, zone, cache), f.nanos, zone};
  }
  return std::nullopt;
}

ZonedTime TryStrToTime(std::string_view text, TimeZone zone, const ZonedTime& def) {
  return ReadTimeText(text, zone, TimeTextForms::kAny).value_or(def);
}

}  // namespace websrv
