// The Retry-After header: delta-seconds and the three forms of an HTTP date,
// read strictly.
#include "websrv/platform/retry_after.h"

#include <array>
#include <cstddef>

namespace websrv {
namespace {

using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a text piece by piece; any mismatch leaves it failed for good.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && s_.empty(); }

  void Literal(std::string_view text) {
    if (ok_ && s_.starts_with(text)) {
      s_.remove_prefix(text.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `count` digits.
  int Digits(size_t count) {
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!ok_ || s_.empty() || s_.front() < '0' || s_.front() > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (s_.front() - '0');
      s_.remove_prefix(1);
    }
    return value;
  }

  // One of `names` (case-sensitive, as the grammar has it); its index.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      // The longest first would matter only for names that start alike;
      // these do not.
      if (s_.starts_with(names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // hh:mm:ss in seconds; a leap second (60) counts as 59.
  int Time() {
    const int h = Digits(2);
    Literal(":");
    const int m = Digits(2);
    Literal(":");
    const int sec = Digits(2);
    if (h > 23 || m > 59 || sec > 60) ok_ = false;
    return h * 3600 + m * 60 + (sec == 60 ? 59 : sec);
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<sys_seconds> MakeTime(int year, int month, int day, int seconds_of_day) {
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::seconds(seconds_of_day);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> ImfFixdate(std::string_view s) {
  Reader r(s);
  r.Name(kDays);
  r.Literal(", ");
  const int day = r.Digits(2);
  r.Literal(" ");
  const int month = r.Name(kMonths) + 1;
  r.Literal(" ");
  const int year = r.Digits(4);
  r.Literal(" ");
  const int time = r.Time();
  r.Literal(" GMT");
  if (!r.AtEnd()) return std::nullopt;
  return MakeTime(year, month, day, time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<sys_seconds> Rfc850Date(std::string_view s, std::chrono::sys_seconds now) {
  Reader r(s);
  r.Name(kLongDays);
  r.Literal(", ");
  const int day = r.Digits(2);
  r.Literal("-");
  const int month = r.Name(kMonths) + 1;
  r.Literal("-");
  const int yy = r.Digits(2);
  r.Literal(" ");
  const int time = r.Time();
  r.Literal(" GMT");
  if (!r.AtEnd()) return std::nullopt;
  const int this_year =
      static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  int year = this_year - this_year % 100 + yy;
  if (year > this_year + 50) year -= 100;
  return MakeTime(year, month, day, time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> AsctimeDate(std::string_view s) {
  Reader r(s);
  r.Name(kDays);
  r.Literal(" ");
  const int month = r.Name(kMonths) + 1;
  r.Literal(" ");
  int day = 0;
  if (s.size() > 8 && s[8] == ' ') {
    r.Literal(" ");
    day = r.Digits(1);
  } else {
    day = r.Digits(2);
  }
  r.Literal(" ");
  const int time = r.Time();
  r.Literal(" ");
  const int year = r.Digits(4);
  if (!r.AtEnd()) return std::nullopt;
  return MakeTime(year, month, day, time);
}

}  // namespace

std::optional<sys_seconds> ReadHttpDate(std::string_view value, std::chrono::sys_seconds now) {
  value = TrimBlanks(value);
  if (auto t = ImfFixdate(value)) return t;
  if (auto t = Rfc850Date(value, now)) return t;
  return AsctimeDate(value);
}

std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::chrono::sys_seconds now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Saturates instead of overflowing: a longer wait is no different.
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMaxRetryAfterSeconds) return kMaxRetryAfterSeconds;
    }
    return seconds;
  }
  auto when = ReadHttpDate(value, now);
  if (!when) return std::nullopt;
  const std::int64_t wait = (*when - now).count();
  if (wait <= 0) return 0;
  return wait > kMaxRetryAfterSeconds ? kMaxRetryAfterSeconds : wait;
}

}  // namespace websrv
