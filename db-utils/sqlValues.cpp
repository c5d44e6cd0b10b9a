// Column values and their text and time conversions.
#include "db-utils/sqlValues.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace websrv {
namespace {

// The shortest decimal digits that read back as `v`, laid out as the "%v"
// verb does: exponent notation when the decimal exponent is below -4 or at
// least 6 ("1.234567e+06", "1e-05"), plain notation otherwise ("123456",
// "0.0001"); "NaN", "+Inf", "-Inf" for the non-numbers.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.234567e+06"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += tail;
    return out;
  }
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FormatTimeValue(const ZonedTime& t) {
  // Keep the fraction inside one second even for a hand-made value.
  std::int64_t seconds = t.seconds + t.nanos / 1000000000;
  std::int32_t nanos = t.nanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  std::string out = FormatDateTime(seconds, t.zone);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  const ZoneShift shift = ZoneAt(seconds, t.zone);
  const int abs_offset = shift.offset < 0 ? -shift.offset : shift.offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02d%02d ", shift.offset < 0 ? '-' : '+', abs_offset / 3600,
                abs_offset / 60 % 60);
  out += zone;
  out += shift.abbrev;
  return out;
}

std::string SqlValue::AsString(std::string_view def) const {
  struct Visitor {
    std::string_view def;
    std::string operator()(std::monostate) const { return std::string(def); }
    std::string operator()(const SqlBytes& b) const {
      // A BIT(1) column arrives as one byte 0 or 1.
      if (b.data.size() == 1 && b.data[0] == '\0') return "false";
      if (b.data.size() == 1 && b.data[0] == '\1') return "true";
      return b.data;
    }
    std::string operator()(const SqlText& t) const { return t.data; }
    std::string operator()(const ZonedTime& t) const { return FormatTimeValue(t); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloat(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{def}, value);
}

ZonedTime SqlValue::AsDateTime(const ZonedTime& def) const {
  if (const auto* t = std::get_if<ZonedTime>(&value)) return *t;
  if (const auto* text = std::get_if<SqlText>(&value)) return TryStrToTime(text->data, LocalZone(), def);
  return def;
}

}  // namespace websrv
