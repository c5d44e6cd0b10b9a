// The cron schedule: reading a six-field expression and finding the next
// matching instant on the wall clock of a time zone.
#include "websrv/schedule/cron_schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace websrv {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// How far Next() looks ahead. The longest gap of a satisfiable expression is
// eight years (29 February across a century that is not a leap year).
constexpr date::years kSearchHorizon{10};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldRule {
  const char* name;
  int min;
  int max;
  const std::string_view* names;  // names[i] stands for min + i; null: numbers only
  int name_count;
  bool day_field;  // "?" allowed
};

constexpr FieldRule kSecondField{"second", 0, 59, nullptr, 0, false};
constexpr FieldRule kMinuteField{"minute", 0, 59, nullptr, 0, false};
constexpr FieldRule kHourField{"hour", 0, 23, nullptr, 0, false};
constexpr FieldRule kDayField{"day of month", 1, 31, nullptr, 0, true};
constexpr FieldRule kMonthField{"month", 1, 12, kMonthNames.data(), 12, false};
// 7 is read as Sunday too; the caller folds it onto 0.
constexpr FieldRule kWeekdayField{"day of week", 0, 7, kWeekdayNames.data(), 7, true};

struct Field {
  std::uint64_t bits = 0;  // bit v set when value v matches
  bool star = false;       // the field was "*" or "?" alone
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::expected<int, std::string> ParseValue(std::string_view text, const FieldRule& rule) {
  if (text.empty()) return std::unexpected(std::string("missing value"));
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    auto out_of_range = [&](const std::string& shown) {
      return std::unexpected(shown + " is out of range " + std::to_string(rule.min) + "-" + std::to_string(rule.max));
    };
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return out_of_range(std::string(text));
    if (ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected("bad value \"" + std::string(text) + "\"");
    }
    if (v < rule.min || v > rule.max) return out_of_range(std::to_string(v));
    return v;
  }
  for (int i = 0; i < rule.name_count; ++i) {
    if (EqualsIgnoreCase(text, rule.names[i])) return rule.min + i;
  }
  return std::unexpected("bad value \"" + std::string(text) + "\"");
}

std::expected<Field, std::string> ParseField(std::string_view text, const FieldRule& rule) {
  Field field;
  if (text == "*" || (rule.day_field && text == "?")) field.star = true;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return std::unexpected(std::string("empty list item"));

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() || step < 1) {
        return std::unexpected("bad step \"" + std::string(step_text) + "\"");
      }
      stepped = true;
    }

    int lo = 0;
    int hi = 0;
    if (range == "*" || range == "?") {
      if (range == "?" && !rule.day_field) return std::unexpected(std::string("\"?\" is allowed only in the day fields"));
      lo = rule.min;
      hi = rule.max;
      if (rule.max == 7) hi = 6;  // "*" of weekdays is 0-6; 7 would only repeat Sunday
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = ParseValue(range.substr(0, dash), rule);
      if (!a) return std::unexpected(a.error());
      auto b = ParseValue(range.substr(dash + 1), rule);
      if (!b) return std::unexpected(b.error());
      if (*a > *b) {
        return std::unexpected("range " + std::string(range) + " runs backwards");
      }
      lo = *a;
      hi = *b;
    } else {
      auto a = ParseValue(range, rule);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      hi = stepped ? rule.max : *a;
    }
    for (int v = lo; v <= hi; v += step) field.bits |= std::uint64_t{1} << v;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return field;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> SplitFields(std::string_view expr) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && IsBlank(expr[i])) ++i;
    const std::size_t start = i;
    while (i < expr.size() && !IsBlank(expr[i])) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  return fields;
}

// The first set bit at or after `from`, or N when there is none.
template <std::size_t N>
long NextSet(const std::bitset<N>& bits, long from) {
  for (auto i = static_cast<std::size_t>(from); i < N; ++i) {
    if (bits[i]) return static_cast<long>(i);
  }
  return static_cast<long>(N);
}

template <std::size_t N>
std::bitset<N> ToBits(std::uint64_t bits) {
  return std::bitset<N>(bits & ((N == 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << N) - 1)));
}

date::local_seconds ToLocal(date::sys_seconds t, TimeZone zone) {
  return date::local_seconds{t.time_since_epoch() + zone.Info(t).offset};
}

// The instant at which wall-clock time `w` is run: its only instant, the
// earlier of two in an overlap, or the end of the gap that skips it. Also
// gives the wall-clock time up to which every later wall time maps into the
// same offset period as `w` (used to leap over the repeated stretch of an
// overlap).
struct Resolved {
  date::sys_seconds at;
  date::local_seconds period_end;
};

Resolved Resolve(date::local_seconds w, TimeZone zone) {
  const date::local_info info = zone.Info(w);
  date::sys_seconds at;
  if (info.result == date::local_info::nonexistent) {
    at = info.first.end;
  } else {
    at = date::sys_seconds{w.time_since_epoch()} - info.first.offset;
  }
  const date::sys_info period = zone.Info(at);
  date::local_seconds period_end = date::local_seconds::max();
  if (period.end < date::sys_seconds::max() - days(2)) {
    period_end = date::local_seconds{period.end.time_since_epoch()} + period.offset;
  }
  return {at, period_end};
}

}  // namespace

std::expected<CronSchedule, Error> CronSchedule::Parse(std::string_view expr) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(Error{"cron: bad expression \"" + std::string(expr) + "\": " + reason});
  };
  const std::vector<std::string_view> fields = SplitFields(expr);
  if (fields.size() != 6) {
    return fail("want 6 fields (second minute hour day-of-month month day-of-week), found " +
                std::to_string(fields.size()));
  }
  const FieldRule* rules[6] = {&kSecondField, &kMinuteField, &kHourField, &kDayField, &kMonthField, &kWeekdayField};
  Field parsed[6];
  for (int i = 0; i < 6; ++i) {
    auto field = ParseField(fields[i], *rules[i]);
    if (!field) return fail(std::string(rules[i]->name) + ": " + field.error());
    parsed[i] = *field;
  }
  CronSchedule s;
  s.seconds_ = ToBits<60>(parsed[0].bits);
  s.minutes_ = ToBits<60>(parsed[1].bits);
  s.hours_ = ToBits<24>(parsed[2].bits);
  s.days_ = ToBits<32>(parsed[3].bits);
  s.months_ = ToBits<13>(parsed[4].bits);
  std::uint64_t weekdays = parsed[5].bits;
  if (weekdays & (std::uint64_t{1} << 7)) weekdays |= 1;
  s.weekdays_ = ToBits<7>(weekdays);
  s.day_star_ = parsed[3].star;
  s.weekday_star_ = parsed[5].star;
  return s;
}

bool CronSchedule::DayMatches(date::year_month_day ymd) const {
  const bool day = days_[static_cast<unsigned>(ymd.day())];
  const bool weekday = weekdays_[date::weekday(date::sys_days(ymd)).c_encoding()];
  if (day_star_ || weekday_star_) return day && weekday;
  return day || weekday;
}

bool CronSchedule::Matches(date::local_seconds t) const {
  const auto day = date::floor<days>(t);
  const date::year_month_day ymd(date::sys_days(day.time_since_epoch()));
  const date::hh_mm_ss<seconds> hms(t - day);
  return months_[static_cast<unsigned>(ymd.month())] && DayMatches(ymd) && hours_[hms.hours().count()] &&
         minutes_[hms.minutes().count()] && seconds_[hms.seconds().count()];
}

std::optional<Clock::TimePoint> CronSchedule::Next(Clock::TimePoint after, TimeZone zone) const {
  const auto after_s = date::floor<seconds>(after);
  // Every wall time up to the one of `after` runs at or before `after`.
  date::local_seconds w = ToLocal(after_s, zone) + seconds(1);
  const date::year limit = date::year_month_day(date::floor<days>(w)).year() + kSearchHorizon;

  while (true) {
    // The first matching wall time at or after w, field by field from the month down.
    while (true) {
      const auto day = date::floor<days>(w);
      const date::year_month_day ymd(date::sys_days(day.time_since_epoch()));
      if (ymd.year() > limit) return std::nullopt;
      if (!months_[static_cast<unsigned>(ymd.month())]) {
        const date::year_month next_month = date::year_month(ymd.year(), ymd.month()) + date::months(1);
        w = date::local_days(next_month / 1);
        continue;
      }
      if (!DayMatches(ymd)) {
        w = day + days(1);
        continue;
      }
      // Within the day, each field moves straight to its next allowed value,
      // or carries into the field above when it has none left.
      const date::hh_mm_ss<seconds> hms(w - day);
      const auto h = NextSet(hours_, hms.hours().count());
      if (h != hms.hours().count()) {
        w = h < 24 ? day + hours(h) : day + days(1);
        continue;
      }
      const auto m = NextSet(minutes_, hms.minutes().count());
      if (m != hms.minutes().count()) {
        w = m < 60 ? date::floor<hours>(w) + minutes(m) : date::floor<hours>(w) + hours(1);
        continue;
      }
      const auto sec = NextSet(seconds_, hms.seconds().count());
      if (sec != hms.seconds().count()) {
        w = sec < 60 ? date::floor<minutes>(w) + seconds(sec) : date::floor<minutes>(w) + minutes(1);
        continue;
      }
      break;
    }
    const Resolved r = Resolve(w, zone);
    if (r.at > after) {
      if (r.at > date::floor<seconds>(Clock::TimePoint::max())) return std::nullopt;
      return std::chrono::time_point_cast<Clock::Duration>(r.at);
    }
    // `w` is repeated by a fall-back change and its first occurrence has
    // passed; the rest of the repeated stretch has too.
    w = std::max(w + seconds(1), r.period_end);
  }
}

}  // namespace websrv
