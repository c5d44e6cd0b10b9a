// Fingerprints of a station's rows per 15-minute bucket, to find rows that
// arrived late: stations that were cut off write their earlier epochs hours
// later, with their own earlier times, into a stretch that was already read.
// websrv keeps, per station, the prints of what it delivered; the server's
// table gives the prints of what it holds now (one aggregate query); a bucket
// whose prints differ is sent again.
//
// Both sides print the same thing: the wall-clock text of the `time` column
// exactly as the server writes it in a result set ("2026-12-16 10:03:27", or
// "2026-12-16 10:03:27.500" for DATETIME(3), a TIMESTAMP in the session's
// zone). A row's bucket is the wall clock of that text's minutes floored to
// 15 minutes, in "wall seconds": seconds since 1970-01-01 00:00:00 reading the
// wall clock as if it were UTC, with no zone at all. A bucket's print is its
// row count and the sum (modulo 2^64) of the CRC-32 of each row's text, the
// CRC-32 being zlib's, the same as the server's CRC32().
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"

namespace websrv {

class StationRows;

// The length of a bucket, seconds.
inline constexpr std::int64_t kBucketSeconds = 900;

// The CRC-32 of `bytes` (the polynomial of zlib, Ethernet and the server's
// CRC32(); "123456789" gives 0xCBF43926).
std::uint32_t Crc32(std::string_view bytes);

// The wall seconds of a time text "YYYY-MM-DD hh:mm:ss" with an optional
// fraction ".f" of 1 to 6 digits, which is dropped (the seconds are
// floored). None for any other text: a missing or extra character, a field
// out of range, a day the month does not have, and so "0000-00-00 00:00:00",
// the server's zero date, which no bounded query returns.
std::optional<std::int64_t> WallSecondsOfText(std::string_view text);

// The bucket of a wall-second count: floored to kBucketSeconds (also before
// 1970).
std::int64_t BucketOf(std::int64_t wall_seconds);

// "YYYY-MM-DD hh:mm:ss" of wall seconds (years 0000 to 9999).
std::string WallText(std::int64_t wall_seconds);

// The print of one bucket.
struct BucketPrint {
  std::int64_t count = 0;    // rows
  std::uint64_t digest = 0;  // sum of the rows' Crc32, modulo 2^64
  friend bool operator==(const BucketPrint&, const BucketPrint&) = default;
};

// A stretch of wall-clock time in wall seconds: [from, until).
struct PrintRange {
  std::int64_t from = 0;
  std::int64_t until = 0;
  friend bool operator==(const PrintRange&, const PrintRange&) = default;
};

// The prints of one station's rows, by bucket (wall seconds).
struct StationPrints {
  std::map<std::int64_t, BucketPrint> buckets;

  // Counts the row whose time text is `time_text` into its bucket. False,
  // and nothing counted, when the text is no time (WallSecondsOfText).
  bool Add(std::string_view time_text);
  // The same for a text whose wall seconds the caller has read already.
  void Add(std::int64_t wall_seconds, std::string_view time_text);
  // Forgets the buckets before `wall_seconds` (those past the horizon).
  void DropBefore(std::int64_t wall_seconds);

  friend bool operator==(const StationPrints&, const StationPrints&) = default;
};

// The server's prints of `station`'s table for the rows with a wall-clock
// time in [from_wall, to_wall) (both multiples of kBucketSeconds), one row
// per bucket that holds rows, by bucket: the columns b (the bucket, wall
// seconds), n (rows) and d (the sum of CRC32 of the time text). The bounds
// are written "YYYY-MM-DD hh:mm:ss"; a TIMESTAMP column is compared and
// printed in the session's zone, as the row query reads it.
std::string AggregateQueryText(std::string_view station, std::int64_t from_wall, std::int64_t to_wall);
// The same over several ranges of whole buckets (ascending, apart, at least
// one), in one query: "where (time>='A' and time<'B') or (time>='C' and ...)",
// which the server reads as a union of ranges of its index on time, or in one
// scan where there is none.
std::string AggregateQueryText(std::string_view station, const std::vector<PrintRange>& ranges);

// The daily sweep's texts. The rows of `station` in `range` (whole
// buckets), counted and nothing else: one column n, one row; the cheapest
// question a server answers about a stretch of a table, with or without an
// index on time. And their counts per bucket (columns b, n), asked only when
// that count differs from the rows delivered there.
std::string RangeCountQueryText(std::string_view station, const PrintRange& range);
std::expected<std::int64_t, Error> ReadRangeCount(StationRows& rows);
std::string BucketCountQueryText(std::string_view station, const PrintRange& range);

// Reads the result of AggregateQueryText (columns b, n, d, in this order), or
// of BucketCountQueryText (b, n: the digests are 0), to its end. Errors: "column b of row 3: NULL" or "... is not a whole number"
// (the cell is not quoted), a bucket not on a 15-minute boundary, a bucket
// twice, a count below 1, and the rows' own error (the client's message).
std::expected<StationPrints, Error> ReadServerPrints(StationRows& rows);

// One bucket whose prints differ, with both sides (a side without the bucket
// counts as count 0, digest 0).
struct BucketChange {
  std::int64_t bucket = 0;
  BucketPrint delivered;
  BucketPrint server;
  friend bool operator==(const BucketChange&, const BucketChange&) = default;
};

struct PrintsDiff {
  // The server holds at least as many rows as were delivered and the prints
  // differ: rows came late (or changed); the bucket is to be sent again.
  std::vector<BucketChange> changed;
  // The server holds fewer rows than were delivered: rows were deleted
  // (e.g. the table was trimmed). Nothing to send; the caller decides what
  // it notes.
  std::vector<BucketChange> fell;
};

// Compares the buckets in [from_wall, to_wall) of the two sides, by bucket
// in ascending order. Buckets outside the range are not looked at.
PrintsDiff Compare(const StationPrints& delivered, const StationPrints& server, std::int64_t from_wall,
                   std::int64_t to_wall);

// The compact JSON text of `prints`: [[bucket,count,"digest"],...] in bucket
// order, the digest as a decimal string (it may exceed the signed 64-bit
// range of a JSON whole number that the document reader keeps exactly).
std::string PrintsToJson(const StationPrints& prints);

// Reads the text of PrintsToJson. Only that form: an array of
// three-element arrays, bucket and count as plain whole numbers (a bucket
// a multiple of kBucketSeconds in the years 0000 to 9999, a count from 0),
// the digest as a string of decimal digits up to 18446744073709551615
// without a leading zero, each bucket once. Errors start "bucket prints: ",
// name the element (counted from 0) and never quote the text: "bucket
// prints: element 2: the bucket must be a whole number that is a multiple of
// 900 (years 0000 to 9999)"; "bucket prints: not JSON (line 1, column 9: ...)".
std::expected<StationPrints, Error> PrintsFromJson(std::string_view text);
// The same for the array as a value of a document already read (a member of
// the state file's station entry); the errors without "bucket prints: ".
std::expected<StationPrints, Error> PrintsFromJsonValue(const SuperValue& array);

}  // namespace websrv
