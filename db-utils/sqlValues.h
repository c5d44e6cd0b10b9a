// Column values: one value of a fetched row exactly as the MySQL client
// delivered it, converted on demand to text or to a point in time, each with
// a default chosen by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "utils/utils_time.h"

namespace websrv {

// A value as the MySQL text protocol delivers it: the bytes the server sent.
struct SqlBytes {
  std::string data;
  friend bool operator==(const SqlBytes&, const SqlBytes&) = default;
};

// A text value (not produced by the text protocol; kept for other drivers).
struct SqlText {
  std::string data;
  friend bool operator==(const SqlText&, const SqlText&) = default;
};

// monostate is SQL NULL.
using SqlAny = std::variant<std::monostate, SqlBytes, SqlText, ZonedTime, std::int64_t, double, bool>;

class SqlValue {
 public:
  SqlAny value;

  // NULL: `def`. One byte 0/1: "false"/"true". Other bytes: as they stand.
  // Text: as it stands. Other kinds: their general text form ("%v").
  std::string AsString(std::string_view def) const;

  // NULL: `def`. Time value: itself, zone included. Text: TryStrToTime in the
  // local zone with `def`. Anything else (bytes included): `def`.
  ZonedTime AsDateTime(const ZonedTime& def) const;
};

// The general text form ("%v") of a time value:
// "2022-04-01 08:00:00.25 +0800 CST" (fraction only when not zero).
std::string FormatTimeValue(const ZonedTime& t);

}  // namespace websrv
