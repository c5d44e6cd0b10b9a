// Fingerprints of 15-minute buckets of a station's rows.
#include "websrv/run/late_rows.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <variant>

#include "db-utils/sqlValues.h"
#include "websrv/run/site_databases.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

// Seconds from 0000-01-01 00:00:00 (the server's TO_SECONDS origin) to
// 1970-01-01 00:00:00.
constexpr std::int64_t kToSecondsAt1970 = 62167219200;
// The wall seconds of 0000-01-01 00:00:00 and 9999-12-31 23:59:59.
constexpr std::int64_t kFirstWall = -kToSecondsAt1970;
constexpr std::int64_t kLastWall = 253402300799;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// `n` digits at `text[pos]` as a number; none when any is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A cell of the aggregate's result as text: the server's bytes (a number is
// sent as its decimal digits), or a whole number a driver gave as such.
std::optional<std::string> CellText(const SqlValue& v) {
  if (const auto* b = std::get_if<SqlBytes>(&v.value)) return b->data;
  if (const auto* t = std::get_if<SqlText>(&v.value)) return t->data;
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return std::to_string(*i);
  return std::nullopt;
}

std::optional<std::int64_t> SignedWhole(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// Decimal digits as an unsigned 64-bit number. With `wrap` a larger number
// is taken modulo 2^64 (the server sums exactly, the client modulo 2^64);
// without it, a larger number is refused.
std::optional<std::uint64_t> UnsignedDigits(std::string_view text, bool wrap) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (!wrap && (v > (UINT64_MAX - d) / 10)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool ValidBucket(std::int64_t b) { return b % kBucketSeconds == 0 && b >= kFirstWall && b <= kLastWall; }

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) c = kCrcTable[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<std::int64_t> WallSecondsOfText(std::string_view text) {
  // "YYYY-MM-DD hh:mm:ss" and, optionally, "." with 1 to 6 digits.
  if (text.size() < 19) return std::nullopt;
  if (text.size() > 19) {
    if (text.size() > 26 || text.size() < 21 || text[19] != '.') return std::nullopt;
    if (!Digits(text, 20, text.size() - 20)) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::int64_t BucketOf(std::int64_t wall_seconds) { return FloorDiv(wall_seconds, kBucketSeconds) * kBucketSeconds; }

std::string WallText(std::int64_t wall_seconds) {
  using namespace std::chrono;
  const std::int64_t days = FloorDiv(wall_seconds, 86400);
  const std::int64_t rest = wall_seconds - days * 86400;
  const year_month_day date{sys_days(std::chrono::days(days))};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return out;
}

bool StationPrints::Add(std::string_view time_text) {
  const auto wall = WallSecondsOfText(time_text);
  if (!wall) return false;
  Add(*wall, time_text);
  return true;
}

void StationPrints::Add(std::int64_t wall_seconds, std::string_view time_text) {
  BucketPrint& p = buckets[BucketOf(wall_seconds)];
  ++p.count;
  p.digest += Crc32(time_text);
}

void StationPrints::DropBefore(std::int64_t wall_seconds) {
  buckets.erase(buckets.begin(), buckets.lower_bound(wall_seconds));
}

std::string AggregateQueryText(std::string_view station, std::int64_t from_wall, std::int64_t to_wall) {
  return AggregateQueryText(station, std::vector<PrintRange>{{from_wall, to_wall}});
}

namespace {

// The bucket aggregate over `ranges`: b and n, and d with `digests`.
std::string BucketQueryText(std::string_view station, const std::vector<PrintRange>& ranges, bool digests) {
  // The bucket is counted from the first range's start, so that `div`
  // (which truncates) floors: every row is at or after it. TO_SECONDS reads
  // the wall clock of the value (a TIMESTAMP in the session's zone), as the
  // cast to text writes it.
  const std::int64_t from_wall = ranges.empty() ? 0 : ranges.front().from;
  const std::string origin = std::to_string(kToSecondsAt1970 + from_wall);
  std::string text = "select (to_seconds(time) - " + origin + ") div " + std::to_string(kBucketSeconds) + " * " +
                     std::to_string(kBucketSeconds) + " + " + std::to_string(from_wall) +
                     " as b, count(*) as n" + (digests ? ", sum(crc32(cast(time as char))) as d" : "") + " from ";
  text += station;
  text += "_24h_pro where ";
  const bool one = ranges.size() == 1;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) text += " or ";
    if (!one) text += '(';
    text += "time>='" + WallText(ranges[i].from) + "' and time<'" + WallText(ranges[i].until) + "'";
    if (!one) text += ')';
  }
  text += " group by b order by b";
  return text;
}

}  // namespace

std::string AggregateQueryText(std::string_view station, const std::vector<PrintRange>& ranges) {
  return BucketQueryText(station, ranges, /*digests=*/true);
}

std::string RangeCountQueryText(std::string_view station, const PrintRange& range) {
  std::string text = "select count(*) as n from ";
  text += station;
  text += "_24h_pro where time>='" + WallText(range.from) + "' and time<'" + WallText(range.until) + "'";
  return text;
}

std::expected<std::int64_t, Error> ReadRangeCount(StationRows& rows) {
  if (rows.Columns().size() != 1) {
    return std::unexpected(Error{"the count query gave " + std::to_string(rows.Columns().size()) + " columns, not 1 (n)"});
  }
  std::vector<SqlValue> row;
  std::optional<std::int64_t> n;
  while (rows.Next(row)) {
    if (n) return std::unexpected(Error{"the count query gave more than one row"});
    const auto cell = row.size() == 1 ? CellText(row[0]) : std::nullopt;
    n = cell ? SignedWhole(*cell) : std::nullopt;
    if (!n || *n < 0) return std::unexpected(Error{"column n of row 1: is not a whole number"});
  }
  if (auto err = rows.Err()) return std::unexpected(Error{*err});
  if (!n) return std::unexpected(Error{"the count query gave no row"});
  return *n;
}

std::string BucketCountQueryText(std::string_view station, const PrintRange& range) {
  return BucketQueryText(station, {range}, /*digests=*/false);
}

std::expected<StationPrints, Error> ReadServerPrints(StationRows& rows) {
  StationPrints prints;
  std::vector<SqlValue> row;
  std::int64_t index = 0;
  auto bad = [&](std::string_view column, std::string_view why) {
    return std::unexpected(
        Error{"column " + std::string(column) + " of row " + std::to_string(index) + ": " + std::string(why)});
  };
  const std::size_t columns = rows.Columns().size();
  if (columns != 3 && columns != 2) {
    return std::unexpected(Error{"the bucket query gave " + std::to_string(columns) + " columns, not 3 (b, n, d)"});
  }
  while (rows.Next(row)) {
    ++index;
    if (row.size() != columns) {
      return std::unexpected(Error{"row " + std::to_string(index) + " has not " + std::to_string(columns) + " cells"});
    }
    static constexpr const char* kNames[] = {"b", "n", "d"};
    std::optional<std::string> cells[3] = {std::nullopt, std::nullopt, std::string("0")};
    for (std::size_t i = 0; i < columns; ++i) {
      if (std::holds_alternative<std::monostate>(row[i].value)) return bad(kNames[i], "NULL");
      cells[i] = CellText(row[i]);
      if (!cells[i]) return bad(kNames[i], "is not a whole number");
    }
    const auto bucket = SignedWhole(*cells[0]);
    if (!bucket) return bad("b", "is not a whole number");
    if (!ValidBucket(*bucket)) return bad("b", "is not a bucket (a multiple of 900 in the years 0000 to 9999)");
    const auto count = SignedWhole(*cells[1]);
    if (!count) return bad("n", "is not a whole number");
    if (*count < 1) return bad("n", "is below 1");
    const auto digest = UnsignedDigits(*cells[2], /*wrap=*/true);
    if (!digest) return bad("d", "is not a whole number");
    auto [it, inserted] = prints.buckets.try_emplace(*bucket, BucketPrint{*count, *digest});
    if (!inserted) return bad("b", "repeats a bucket of an earlier row");
  }
  if (auto err = rows.Err()) return std::unexpected(Error{*err});
  return prints;
}

PrintsDiff Compare(const StationPrints& delivered, const StationPrints& server, std::int64_t from_wall,
                   std::int64_t to_wall) {
  PrintsDiff diff;
  auto d = delivered.buckets.lower_bound(from_wall);
  auto s = server.buckets.lower_bound(from_wall);
  const auto d_end = delivered.buckets.lower_bound(to_wall);
  const auto s_end = server.buckets.lower_bound(to_wall);
  // A merge of the two sorted ranges.
  while (d != d_end || s != s_end) {
    BucketChange c;
    if (s == s_end || (d != d_end && d->first < s->first)) {
      c = {d->first, d->second, {}};
      ++d;
    } else if (d == d_end || s->first < d->first) {
      c = {s->first, {}, s->second};
      ++s;
    } else {
      c = {d->first, d->second, s->second};
      ++d;
      ++s;
    }
    if (c.server.count < c.delivered.count) {
      diff.fell.push_back(c);
    } else if (c.server != c.delivered) {
      diff.changed.push_back(c);
    }
  }
  return diff;
}

std::string PrintsToJson(const StationPrints& prints) {
  // Written after every run: one buffer, no number texts of their own.
  std::string out;
  out.reserve(2 + prints.buckets.size() * 40);
  auto number = [&out](auto v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  out += '[';
  for (const auto& [bucket, p] : prints.buckets) {
    if (out.size() > 1) out += ',';
    out += '[';
    number(bucket);
    out += ',';
    number(p.count);
    out += ",\"";
    number(p.digest);
    out += "\"]";
  }
  out += ']';
  return out;
}

std::expected<StationPrints, Error> PrintsFromJsonValue(const SuperValue& array) {
  auto bad = [](const std::string& why) { return std::unexpected(Error{why, ErrorKind::kParse}); };
  if (!array.IsArray()) return bad("the bucket prints must be an array of [bucket,count,\"digest\"]");
  StationPrints prints;
  for (std::int64_t i = 0; i < array.Length(); ++i) {
    const SuperValue e = array.ValueByIndex(i);
    const std::string where = "element " + std::to_string(i) + ": ";
    if (!e.IsArray() || e.Length() != 3) return bad(where + "must be an array [bucket,count,\"digest\"]");
    const auto bucket = e.ValueByIndex(0).ExactInteger();
    if (!bucket || !ValidBucket(*bucket)) {
      return bad(where + "the bucket must be a whole number that is a multiple of 900 (years 0000 to 9999)");
    }
    // A count beyond 2^53 is no count of rows (and sums of them would
    // overflow): refused like any other value out of range.
    constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;
    const auto count = e.ValueByIndex(1).ExactInteger();
    if (!count || *count < 0 || *count > kMaxCount) {
      return bad(where + "the count must be a whole number from 0 to " + std::to_string(kMaxCount));
    }
    const SuperValue d = e.ValueByIndex(2);
    std::optional<std::uint64_t> digest;
    if (d.IsString()) {
      const std::string text = d.ValueText();
      if (text.size() == 1 || (!text.empty() && text[0] != '0')) digest = UnsignedDigits(text, /*wrap=*/false);
    }
    if (!digest) {
      return bad(where + "the digest must be a string of decimal digits from \"0\" to \"18446744073709551615\"");
    }
    if (!prints.buckets.try_emplace(*bucket, BucketPrint{*count, *digest}).second) {
      return bad(where + "the bucket " + std::to_string(*bucket) + " is there twice");
    }
  }
  return prints;
}

std::expected<StationPrints, Error> PrintsFromJson(std::string_view text) {
  auto parsed = ParseJsonText(text);
  if (!parsed) return std::unexpected(Error{"bucket prints: " + parsed.error().message, ErrorKind::kParse});
  auto prints = PrintsFromJsonValue(*parsed);
  if (!prints) return std::unexpected(Error{"bucket prints: " + prints.error().message, ErrorKind::kParse});
  return prints;
}

}  // namespace websrv
